#pragma once

#include <QRectF>
#include <QString>
#include <memory>
#include <optional>

namespace platform {
class ScreenBackend;
struct ShareableWindow;
} // namespace platform

struct MeetingWindowDetectionResult
{
    bool present = false;
    QString title; // as listed, not trimmed; "" when nothing matched. Never logged.
    bool available = false;
    std::optional<QRectF> bounds; // bottom-left screen coordinates
    QString application;          // identity of the owning program ("zoom", "firefox", ...)
    QString service;              // "Zoom", "Microsoft Teams", "Webex", "Google Meet", ...

    static MeetingWindowDetectionResult unavailable() { return {}; }
};

// Is a meeting window of a calling client, or a meeting page in a browser, listed by the X
// server? Stateless: every call asks for a fresh window list. Without an X server (a Wayland
// session without Xwayland) the result is unavailable.
class MeetingWindowDetector
{
public:
    explicit MeetingWindowDetector(std::shared_ptr<platform::ScreenBackend> screen, qint64 selfPID = -1);

    MeetingWindowDetectionResult detect() const;

    // The service whose meeting the title shows for that application, or none. Browser titles are
    // judged without the browser's own " - Google Chrome" style suffix.
    static std::optional<QString> meetingService(const QString& applicationIdentity, const QString& title);
    static bool isMeetingWindowTitle(const QString& applicationIdentity, const QString& title)
    {
        return meetingService(applicationIdentity, title).has_value();
    }
    // A top-left screen frame flipped against the primary display's height.
    static QRectF bounds(const QRect& frame, int primaryHeight);

private:
    std::shared_ptr<platform::ScreenBackend> m_screen;
    qint64 m_selfPID;
};
