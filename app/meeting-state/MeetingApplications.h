#pragma once

#include <QString>
#include <optional>
#include <vector>

namespace platform {
struct ShareableWindow;
}

// The Linux programs that count as meeting applications, recognised by process name or WM_CLASS
// in place of bundle identifiers. Browsers, mail, calendar, notes, office and viewers count too:
// switching to them during a call keeps the meeting in the foreground.
struct MeetingApplication
{
    enum class Kind { callClient, browser, other, self };
    QString identity; // "zoom", "google-chrome", ...; "com.kestrelon.app" for this application
    Kind kind = Kind::other;
    std::vector<QString> processNames;  // exact, case-sensitive
    std::vector<QString> windowClasses; // WM_CLASS instance or class, case-insensitive
};

namespace MeetingApplications {

inline const QString selfIdentity = QStringLiteral("com.kestrelon.app");

const std::vector<MeetingApplication>& table();
const MeetingApplication* byIdentity(const QString& identity);

// The application behind a window: by owning process first, then by WM_CLASS. A window of
// selfPID is this application. None for anything outside the table.
const MeetingApplication* classify(const platform::ShareableWindow& window, qint64 selfPID);

} // namespace MeetingApplications

// The frontmost application's two flags, plus its identity (empty outside the table).
struct FrontmostClassification
{
    bool meetingApp = false;
    bool self = false;
    QString identity;
};

FrontmostClassification classifyFrontmost(const std::optional<platform::ShareableWindow>& active,
                                          qint64 selfPID);
