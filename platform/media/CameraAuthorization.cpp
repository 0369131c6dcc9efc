/*
 * Judges camera access by trying to open the video device nodes, and answers access requests from
 * that same check on the calling thread.
 */
#include "CameraAuthorization.h"

#include "CameraCaptureSession.h"

#include <QDir>
#include <QFile>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

CameraAuthorizationStatus cameraAuthorizationStatus()
{
    const CameraSourceKind kind = selectedCameraSource();
    if (kind != CameraSourceKind::System || videoCameraStandIn())
        return CameraAuthorizationStatus::Authorized;
    // Device nodes are special files, which entryList() includes only with QDir::System.
    const QStringList nodes =
        QDir(QStringLiteral("/dev")).entryList({QStringLiteral("video*")}, QDir::System, QDir::Name);
    if (nodes.isEmpty())
        return CameraAuthorizationStatus::Authorized;
    for (const QString& node : nodes) {
        // O_NONBLOCK keeps the open from waiting on the device. One node that opens settles the
        // answer, so a refusal on another does not matter.
        const int fd = ::open(QFile::encodeName(QStringLiteral("/dev/") + node).constData(),
                              O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return CameraAuthorizationStatus::Authorized;
        }
    }
    return CameraAuthorizationStatus::Denied;
}

void requestCameraAccess(const std::function<void(bool granted)>& answer)
{
    answer(cameraAuthorizationStatus() == CameraAuthorizationStatus::Authorized);
}

} // namespace platform
