/*
 * Connects a surface listener to a frame buffer and ends the process on request. The listener's
 * callbacks keep references to the frame buffer and the logger, so both must outlive the returned
 * listener, which the caller owns. All callbacks are set before listen() is called, so none is
 * missing when the first connection arrives.
 */
#include "CaptureServiceSupport.h"

#include "CaptureFrameBuffer.h"
#include "core/Logger.h"

#include <cstdio>
#include <unistd.h>

void exitCaptureService(int status)
{
    // _exit() skips the flushing that a normal exit does, so buffered stderr text would be lost
    // without this.
    std::fflush(stderr);
    ::_exit(status);
}

std::unique_ptr<platform::SurfaceServiceListener>
listenForSurfaceFetches(const platform::SurfaceProtocol& protocol, platform::SerialQueue& queue,
                        const platform::SurfaceServiceListener::Options& options,
                        const CaptureFrameBuffer& frameBuffer, const platform::Logger& log,
                        std::function<void()> onInvalidated)
{
    auto listener = std::make_unique<platform::SurfaceServiceListener>(protocol, queue, options);
    listener->onAccepted = [&log](const platform::PeerCredentials& peer) {
        log.notice(QStringLiteral("accepting a connection from the camera extension, pid=%1").arg(peer.pid));
    };
    listener->onInvalidated = [&log, onInvalidated = std::move(onInvalidated)] {
        log.notice(QStringLiteral("the camera extension disconnected; shutting down"));
        onInvalidated();
    };
    listener->onFetchSurface = [&frameBuffer, &log](const platform::SurfaceRequest& request) {
        const platform::SharedSurface* surface = frameBuffer.surface();
        if (surface)
            log.notice(QStringLiteral("fetchSurface: sending the shared surface to the camera extension"));
        else
            log.notice(QStringLiteral("fetchSurface: surface not yet allocated; sending none"));
        // The request is answered even when the surface is null, so the caller learns that there
        // is none yet.
        request.reply(surface);
    };
    QString error;
    if (!listener->listen(&error)) {
        // Another instance holds the name, or the sockets folder is not ours: nobody can reach us.
        log.error(QStringLiteral("cannot listen as service %1: %2")
                      .arg(QLatin1String(protocol.serviceName), error));
        // The listener is destroyed on this return; callers test for null to detect the failure.
        return nullptr;
    }
    log.notice(QStringLiteral("listening as service: %1").arg(QLatin1String(protocol.serviceName)));
    return listener;
}
