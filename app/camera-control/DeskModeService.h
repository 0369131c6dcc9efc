#pragma once

#include "WidgetConfigPublisher.h"
#include "core/SerialQueue.h"

#include <QString>
#include <functional>
#include <memory>

// Posted from the service's queue when its lifecycle changes.
inline const QString kestrelonDeskModeStatusChanged = QStringLiteral("kestrelonDeskModeStatusChanged");

struct DeskModeStatus
{
    enum class Lifecycle { idle, enabled, error };
    Lifecycle lifecycle = Lifecycle::idle;
    QString errorMessage; // with error only

    bool operator==(const DeskModeStatus&) const = default;
};

// Tells the camera extension to show the desk-mode capture service's picture, or to stop.
// What is captured travels in the sentinel file, not here. The directive is made and handed to
// publish on the main thread, in call order; the status lives on the service's own queue.
class DeskModeService
{
public:
    // Where directives go: publishToCamera by default.
    using Publish = std::function<bool(const DeskModeDirective&)>;
    // Writes the camera property; waits for the camera's answer.
    static bool publishToCamera(const DeskModeDirective& directive);

    explicit DeskModeService(Publish publish = {});
    ~DeskModeService();

    DeskModeService(const DeskModeService&) = delete;
    DeskModeService& operator=(const DeskModeService&) = delete;

    // Publishes the enabled directive with the face-cam settings stored when the main thread
    // runs it; again on every call, so a settings change can be re-published.
    void start();
    void stop();

    DeskModeStatus status() const; // waits for the queue

    // 1920 × 1080 with the stored face-cam settings.
    static DeskModeDirective enabledDirective();
    // 0 × 0, no face overlay, "bottomRight", "medium".
    static DeskModeDirective disabledDirective();

private:
    struct State
    {
        Publish publish;
        DeskModeStatus status;
    };
    void enqueue(bool enabled);

    std::shared_ptr<State> m_state;
    mutable platform::SerialQueue m_queue; // last: drained before the rest goes
};
