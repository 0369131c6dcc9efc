/*
 * Turns start and stop requests into directives for the camera and keeps a status of the last
 * request. A request first goes through the service's own queue, which guards the status, and from
 * there to the main thread, where the directive is built and published. Queued blocks hold only
 * weak references to the shared state, so they cannot keep it alive once the service is destroyed.
 */
#include "DeskModeService.h"

#include "DeskModePreference.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"

namespace {

const platform::Logger& logger()
{
    static const platform::Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("deskmode"));
    return log;
}

} // namespace

bool DeskModeService::publishToCamera(const DeskModeDirective& d)
{
    return WidgetConfigPublisher::publishSpotlight(d.enabled, d.surface_id, d.width, d.height, d.face_overlay,
                                                   d.face_corner, d.face_size);
}

// An empty function selects publishToCamera; passing another one redirects the directives.
DeskModeService::DeskModeService(Publish publish)
    : m_state(std::make_shared<State>(State{publish ? std::move(publish) : Publish(publishToCamera), {}})),
      m_queue(QStringLiteral("com.kestrelon.app.DeskModeService"))
{
}

DeskModeService::~DeskModeService()
{
    // Blocks still queued find the service gone and do nothing.
    m_queue.sync([this] { m_state.reset(); });
}

// The frame size is fixed at 1920x1080, while the face-cam fields come from the preferences on
// each call. The surface id keeps the default of its type.
DeskModeDirective DeskModeService::enabledDirective()
{
    DeskModeDirective d;
    d.enabled = true;
    d.width = 1920;
    d.height = 1080;
    d.face_overlay = DeskModePreference::faceCamOverlay();
    d.face_corner = DeskModePreference::rawValue(DeskModePreference::faceCamCorner());
    d.face_size = DeskModePreference::rawValue(DeskModePreference::faceCamSize());
    return d;
}

// Uses fixed face-cam values instead of the stored ones, so switching off gives the same directive
// whatever the user chose.
DeskModeDirective DeskModeService::disabledDirective()
{
    DeskModeDirective d;
    d.enabled = false;
    d.face_overlay = false;
    d.face_corner = QStringLiteral("bottomRight");
    d.face_size = QStringLiteral("medium");
    return d;
}

void DeskModeService::start()
{
    enqueue(true);
}

void DeskModeService::stop()
{
    enqueue(false);
}

void DeskModeService::enqueue(bool enabled)
{
    m_queue.async([weak = std::weak_ptr<State>(m_state), enabled] {
        const std::shared_ptr<State> state = weak.lock();
        if (!state)
            return;
        logger().notice(QStringLiteral("publishing Desk Mode directive: enabled=%1")
                            .arg(enabled ? QStringLiteral("true") : QStringLiteral("false")));
        // The face-cam settings are read when the main thread runs this; the result is not
        // looked at: the publisher logs its own failures.
        platform::MainQueue::async([weak, enabled] {
            // Locked a second time because the service may be destroyed while this block waits for
            // the main thread; nothing is published then.
            if (const std::shared_ptr<State> alive = weak.lock())
                alive->publish(enabled ? enabledDirective() : disabledDirective());
        });
        const auto lifecycle = enabled ? DeskModeStatus::Lifecycle::enabled : DeskModeStatus::Lifecycle::idle;
        // Repeating a request publishes again but posts only when the lifecycle changes. The
        // status is set without waiting for the main thread, so enabled means requested, not that
        // the camera has received the directive.
        if (state->status.lifecycle != lifecycle) {
            state->status = DeskModeStatus{lifecycle, {}};
            platform::NotificationCenter::defaultCenter().post(kestrelonDeskModeStatusChanged);
        }
    });
}

DeskModeStatus DeskModeService::status() const
{
    DeskModeStatus status;
    // Read on the queue that writes it, which is why the status needs no mutex.
    m_queue.sync([&] {
        if (m_state)
            status = m_state->status;
    });
    return status;
}
