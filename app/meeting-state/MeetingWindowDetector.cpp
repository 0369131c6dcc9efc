/*
 * Judges from window titles whether a meeting is open and reports the first window that matches.
 * detect() reads one window list, keeps the windows of the watched programs and hands each title
 * to meetingService(), which picks a title rule by application identity. Browser titles first lose
 * the browser's own suffix, then pass through the same Teams and Zoom rules as the native clients.
 * The result separates "no meeting" (available, not present) from "could not tell" (unavailable).
 */
#include "MeetingWindowDetector.h"

#include "MeetingApplications.h"
#include "screen/ScreenBackend.h"

#include <QCoreApplication>
#include <set>

namespace {

const QString kTeams = QStringLiteral("Microsoft Teams");
const QString kZoom = QStringLiteral("Zoom");
const QString kWebex = QStringLiteral("Webex");

// Compared as whole strings with exact case: "Chat" is excluded, "Chat about budget" is not.
const std::set<QString>& teamsNonMeetingTitles()
{
    static const std::set<QString> titles = {
        QStringLiteral("Chat"),  QStringLiteral("Activity"), QStringLiteral("Teams"),
        QStringLiteral("Calls"), QStringLiteral("Calendar"), QStringLiteral("Files"),
        QStringLiteral("Apps"),  QStringLiteral("Help"),     QStringLiteral("Settings")};
    return titles;
}

const std::set<QString>& webexNonMeetingTitles()
{
    static const std::set<QString> titles = {QStringLiteral("Webex"), QStringLiteral("Webex App"),
                                             QStringLiteral("Meetings")};
    return titles;
}

// Trims spaces and tabs only (not newlines).
QString trimBlanks(const QString& s)
{
    qsizetype start = 0, end = s.size();
    while (start < end && (s.at(start) == u' ' || s.at(start) == u'\t'))
        ++start;
    while (end > start && (s.at(end - 1) == u' ' || s.at(end - 1) == u'\t'))
        --end;
    return s.mid(start, end - start);
}

// The first segment decides. "Weekly sync | Sales | Microsoft Teams" yields "Weekly sync" and
// counts as a meeting; "Chat | Weekly sync | Microsoft Teams" yields "Chat" and does not.
bool teamsRule(const QString& trimmed)
{
    const QString suffix = QStringLiteral(" | Microsoft Teams");
    if (!trimmed.endsWith(suffix))
        return false;
    const QString rest = trimBlanks(trimmed.left(trimmed.size() - suffix.size()));
    if (rest.isEmpty())
        return false;
    const QString first = trimBlanks(rest.split(QStringLiteral(" | ")).value(0, rest));
    return !teamsNonMeetingTitles().count(first);
}

// A prefix test, so text after "Zoom Meeting" does not matter, but other Zoom window titles fail.
bool zoomRule(const QString& trimmed)
{
    return trimmed.startsWith(QStringLiteral("Zoom Meeting"));
}

// The page title inside a browser's window title.
QString pageTitle(const QString& trimmed)
{
    // Edge is listed with and without a zero-width space because endsWith() compares exactly. The
    // first hit returns, so one suffix is removed at most: "Notes - Brave - Firefox" becomes
    // "Notes - Brave".
    static const char* const browsers[] = {
        "Google Chrome",  "Chromium", "Mozilla Firefox", "Firefox", "Microsoft\u200b Edge",
        "Microsoft Edge", "Brave",    "Opera",           "Vivaldi", "Web"};
    for (const char* browser : browsers) {
        for (const char* dash : {" - ", " \u2014 ", " \u2013 "}) {
            const QString suffix = QString::fromUtf8(dash) + QString::fromUtf8(browser);
            if (trimmed.endsWith(suffix))
                return trimmed.left(trimmed.size() - suffix.size()).trimmed();
        }
    }
    // An unrecognised suffix leaves the title whole, and the caller still judges it.
    return trimmed;
}

std::optional<QString> browserService(const QString& trimmed)
{
    // Stripping has to come first: "Meet - Google Chrome" becomes "Meet" and matches nothing,
    // while unstripped it would read as a Meet call named "Google Chrome".
    const QString page = pageTitle(trimmed);
    for (const char* prefix : {"Meet - ", "Meet \u2013 ", "Meet: "}) {
        const QString p = QString::fromUtf8(prefix);
        if (page.startsWith(p) && !page.mid(p.size()).trimmed().isEmpty())
            return QStringLiteral("Google Meet");
    }
    if (teamsRule(page))
        return kTeams;
    if (zoomRule(page))
        return kZoom;
    // Here the service name comes last and a room name must precede it, as in "Standup | Jitsi
    // Meet".
    for (const auto& [suffix, service] :
         {std::pair{" | Jitsi Meet", "Jitsi Meet"}, std::pair{" | Whereby", "Whereby"}}) {
        const QString s = QString::fromUtf8(suffix);
        if (page.endsWith(s) && !page.left(page.size() - s.size()).trimmed().isEmpty())
            return QString::fromUtf8(service);
    }
    return std::nullopt;
}

} // namespace

// A negative selfPID, the default, selects this process's own id.
MeetingWindowDetector::MeetingWindowDetector(std::shared_ptr<platform::ScreenBackend> screen, qint64 selfPID)
    : m_screen(std::move(screen)), m_selfPID(selfPID < 0 ? QCoreApplication::applicationPid() : selfPID)
{
}

// Each native client is judged by its own rule alone and returns there; browser rules are never
// tried for it. A blank title matches nothing, which matters for Webex, whose rule would otherwise
// accept it.
std::optional<QString> MeetingWindowDetector::meetingService(const QString& application, const QString& title)
{
    const QString trimmed = title.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    if (application == QLatin1String("teams") || application == QLatin1String("teams-for-linux"))
        return teamsRule(trimmed) ? std::optional<QString>(kTeams) : std::nullopt;
    if (application == QLatin1String("zoom"))
        return zoomRule(trimmed) ? std::optional<QString>(kZoom) : std::nullopt;
    // The reverse of the other rules: every title counts as a meeting unless it is on the
    // exclusion list.
    if (application == QLatin1String("webex"))
        return webexNonMeetingTitles().count(trimmed) ? std::nullopt : std::optional<QString>(kWebex);
    const MeetingApplication* app = MeetingApplications::byIdentity(application);
    if (app && app->kind == MeetingApplication::Kind::browser)
        return browserService(trimmed);
    return std::nullopt;
}

// With a primary height of 1080, a frame at y 100 and 300 high gets y 1080 - 100 - 300 = 680, its
// bottom edge measured upwards. The value goes negative for a window reaching below the primary
// display.
QRectF MeetingWindowDetector::bounds(const QRect& frame, int primaryHeight)
{
    return QRectF(frame.x(), primaryHeight - frame.y() - frame.height(), frame.width(), frame.height());
}

MeetingWindowDetectionResult MeetingWindowDetector::detect() const
{
    if (!m_screen)
        return MeetingWindowDetectionResult::unavailable();
    platform::ShareableContentOptions options;
    options.onScreenWindowsOnly = false; // a meeting window off screen still counts
    const auto content = m_screen->shareableContent(options);
    if (!content)
        return MeetingWindowDetectionResult::unavailable();
    // The answer when the list was read but shows no meeting; an empty list counts as such an
    // answer too.
    MeetingWindowDetectionResult none;
    none.available = true;
    if (content->windows.empty())
        return none;

    // Falls back to the first display when the main one is not listed. Without displays it stays
    // unset, and a match is reported without bounds.
    std::optional<int> primaryHeight;
    const quint32 mainID = m_screen->mainDisplayID();
    if (const platform::ShareableDisplay* d = content->display(mainID))
        primaryHeight = d->height();
    else if (!content->displays.empty())
        primaryHeight = content->displays.front().height();

    bool watchedSeen = false, titleSeen = false;
    std::optional<MeetingWindowDetectionResult> match;
    for (const platform::ShareableWindow& w : content->windows) {
        const MeetingApplication* app = MeetingApplications::classify(w, m_selfPID);
        // Other programs are skipped before the flags below are touched, so their titles cannot
        // influence the final verdict.
        if (!app ||
            (app->kind != MeetingApplication::Kind::browser && app->identity != QLatin1String("zoom") &&
             app->identity != QLatin1String("teams") && app->identity != QLatin1String("teams-for-linux") &&
             app->identity != QLatin1String("webex")))
            continue;
        watchedSeen = true;
        const QString title = w.title.value_or(QString());
        if (!title.isEmpty())
            titleSeen = true;
        // The first match in list order wins; later ones do not replace it.
        if (match)
            continue;
        if (const auto service = meetingService(app->identity, title)) {
            MeetingWindowDetectionResult r;
            r.present = true;
            r.title = title;
            r.available = true;
            r.application = app->identity;
            r.service = *service;
            if (primaryHeight && w.frame.isValid())
                r.bounds = bounds(w.frame, *primaryHeight);
            match = r;
        }
    }
    if (match)
        return *match;
    // Watched windows without a single title give nothing to judge, so this must not pass for "no
    // meeting". Two untitled browser windows give unavailable; if one is titled "News", the result
    // is none.
    if (watchedSeen && !titleSeen)
        return MeetingWindowDetectionResult::unavailable();
    return none;
}
