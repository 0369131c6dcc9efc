#include "MeetingApplications.h"

#include "screen/ShareableContent.h"

namespace {

using K = MeetingApplication::Kind;

std::vector<MeetingApplication> build()
{
    const auto app = [](const char* identity, K kind, std::initializer_list<const char*> processes,
                        std::initializer_list<const char*> classes) {
        MeetingApplication a;
        a.identity = QString::fromUtf8(identity);
        a.kind = kind;
        for (const char* p : processes)
            a.processNames.push_back(QString::fromUtf8(p));
        for (const char* c : classes)
            a.windowClasses.push_back(QString::fromUtf8(c));
        return a;
    };
    return {
        // Calling clients.
        app("zoom", K::callClient, {"zoom", "zoom.real", "ZoomLauncher", "ZoomWebviewHost"}, {"zoom"}),
        app("teams-for-linux", K::callClient, {"teams-for-linux"}, {"teams-for-linux"}),
        app("teams", K::callClient, {"teams"}, {"Microsoft Teams - Preview", "microsoft teams - preview"}),
        app("webex", K::callClient, {"CiscoCollabHost", "webex"}, {"CiscoCollabHost", "webex"}),
        app("slack", K::callClient, {"slack"}, {"slack"}),
        app("discord", K::callClient, {"Discord", "discord"}, {"discord"}),
        app("skype", K::callClient, {"skypeforlinux"}, {"skype"}),
        app("element", K::callClient, {"element-desktop"}, {"element"}),
        // Camera programs.
        app("cheese", K::other, {"cheese"}, {"cheese"}),
        app("snapshot", K::other, {"snapshot"}, {"org.gnome.Snapshot"}),
        app("guvcview", K::other, {"guvcview"}, {"guvcview"}),
        // Browsers: meetings on the web.
        app("google-chrome", K::browser, {"chrome", "google-chrome"}, {"google-chrome"}),
        app("chromium", K::browser, {"chromium", "chromium-browser"}, {"chromium", "chromium-browser"}),
        app("firefox", K::browser, {"firefox", "firefox-esr", "firefox-bin"}, {"firefox", "firefox-esr"}),
        app("microsoft-edge", K::browser, {"msedge", "microsoft-edge"}, {"microsoft-edge"}),
        app("brave-browser", K::browser, {"brave", "brave-browser"}, {"brave-browser"}),
        app("opera", K::browser, {"opera"}, {"opera"}),
        app("vivaldi", K::browser, {"vivaldi-bin", "vivaldi"}, {"vivaldi-stable", "vivaldi"}),
        app("epiphany", K::browser, {"epiphany"}, {"epiphany", "org.gnome.Epiphany"}),
        // Mail, calendar, notes, office and viewers used during calls.
        app("thunderbird", K::other, {"thunderbird", "thunderbird-bin"}, {"thunderbird"}),
        app("evolution", K::other, {"evolution"}, {"evolution"}),
        app("geary", K::other, {"geary"}, {"geary", "org.gnome.Geary"}),
        app("gnome-calendar", K::other, {"gnome-calendar"}, {"gnome-calendar", "org.gnome.Calendar"}),
        app("obsidian", K::other, {"obsidian"}, {"obsidian"}),
        app("notion", K::other, {"notion-app", "notion"}, {"notion"}),
        app("joplin", K::other, {"joplin"}, {"joplin"}),
        app("libreoffice", K::other, {"soffice.bin"},
            {"libreoffice", "soffice", "libreoffice-writer", "libreoffice-calc", "libreoffice-impress"}),
        app("onlyoffice", K::other, {"DesktopEditors"}, {"DesktopEditors"}),
        app("evince", K::other, {"evince"}, {"evince", "org.gnome.Evince"}),
        app("okular", K::other, {"okular"}, {"okular"}),
        app("eog", K::other, {"eog"}, {"eog"}),
        // This application (recognised by its process, see classify()).
        app("com.kestrelon.app", K::self, {}, {}),
    };
}

} // namespace

namespace MeetingApplications {

const std::vector<MeetingApplication>& table()
{
    static const std::vector<MeetingApplication> applications = build();
    return applications;
}

const MeetingApplication* byIdentity(const QString& identity)
{
    for (const MeetingApplication& a : table())
        if (a.identity == identity)
            return &a;
    return nullptr;
}

const MeetingApplication* classify(const platform::ShareableWindow& window, qint64 selfPID)
{
    if (window.owningApplication) {
        if (window.owningApplication->processID == selfPID)
            return byIdentity(selfIdentity);
        const QString& process = window.owningApplication->applicationName;
        for (const MeetingApplication& a : table())
            for (const QString& name : a.processNames)
                if (name == process)
                    return &a;
    }
    for (const MeetingApplication& a : table())
        for (const QString& c : a.windowClasses)
            if ((!window.className.isEmpty() && c.compare(window.className, Qt::CaseInsensitive) == 0) ||
                (!window.classInstance.isEmpty() &&
                 c.compare(window.classInstance, Qt::CaseInsensitive) == 0))
                return &a;
    return nullptr;
}

} // namespace MeetingApplications

FrontmostClassification classifyFrontmost(const std::optional<platform::ShareableWindow>& active,
                                          qint64 selfPID)
{
    FrontmostClassification c;
    if (!active)
        return c;
    if (const MeetingApplication* app = MeetingApplications::classify(*active, selfPID)) {
        c.meetingApp = true;
        c.self = app->identity == MeetingApplications::selfIdentity;
        c.identity = app->identity;
    }
    return c;
}
