#include "AppDelegate.h"
#include "BrandPalette.h"
#include "panels/FrontWindow.h"

#include "AIPromptWindowController.h"
#include "ActionItemsServices.h"
#include "AgentConfigListener.h"
#include "AgentControl.h"
#include "AppEnvironment.h"
#include "AppHotkey.h"
#include "AppMenu.h"
#include "BackgroundPreference.h"
#include "BriefingPreference.h"
#include "BriefingWindowController.h"
#include "BugReportClient.h"
#include "BugReportWindowController.h"
#include "CalendarMonitor.h"
#include "CalendarProvider.h"
#include "CalloutWindowController.h"
#include "CoachWindowController.h"
#include "CrashReporter.h"
#include "CrashReportingConfig.h"
#include "DeskModeHUDButton.h"
#include "DeskModePreference.h"
#include "DeskModeService.h"
#include "DiagnosticChecks.h"
#include "ExtensionStatusController.h"
#include "FeatureCounterStore.h"
#include "HUDController.h"
#include "HUDIntroWindowController.h"
#include "HUDOpeners.h"
#include "HUDWidgetVisibility.h"
#include "HostHealthReporter.h"
#include "LearningStore.h"
#include "LinkOpening.h"
#include "LiveCaptionsStripController.h"
#include "LocalModelWarmUp.h"
#include "LoginItemPreference.h"
#include "MLSupervisor.h"
#include "MeetingAgendaCanvasView.h"
#include "MeetingPreference.h"
#include "MeetingStateMonitor.h"
#include "MeetingWindowDetector.h"
#include "PiPDirective.h"
#include "PiPPreference.h"
#include "PiPWindowPickerController.h"
#include "PreferenceNotifications.h"
#include "PreviewWindowController.h"
#include "PromptTemplateService.h"
#include "QuestionDetector.h"
#include "QuestionQueueWindowController.h"
#include "ResolutionPreference.h"
#include "SentimentAnalyzer.h"
#include "SentimentWindowController.h"
#include "SharedProtocol.h"
#include "SingleInstance.h"
#include "SpeechMetricsService.h"
#include "SystemAudioSelfTest.h"
#include "TeleprompterWindow.h"
#include "TokenStore.h"
#include "TranscriptionService.h"
#include "WhisperRefinement.h"
#include "WidgetActivityStore.h"
#include "WidgetConfigPublisher.h"
#include "WrapUpWindowController.h"
#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"
#include "core/UserDefaults.h"
#include "panels/Placement.h"
#include "panels/ScreenFrames.h"
#include "screen/ScreenBackend.h"
#include "services/LaunchAgent.h"
#include "text/TextView.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QUrl>
#include <QUrlQuery>
#include <array>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AppDelegate"));
// The delegate whose actions the diagnostic checks reach.
const AppDelegate* g_checksDelegate = nullptr;

constexpr std::chrono::milliseconds kHandOverTimeout(5000);

struct KeyRename
{
    const char* legacy;
    const char* current;
};

constexpr std::array<KeyRename, 17> kLegacyKeys{{
    {"qorb.hud.movable.origin.x", "kestrelon.hud.movable.origin.x"},
    {"qorb.hud.movable.origin.y", "kestrelon.hud.movable.origin.y"},
    {"qorb.aiPromptWindow.originX", "kestrelon.aiPromptWindow.originX"},
    {"qorb.aiPromptWindow.originY", "kestrelon.aiPromptWindow.originY"},
    {"qorb.aiPromptWindow.width", "kestrelon.aiPromptWindow.width"},
    {"qorb.aiPromptWindow.height", "kestrelon.aiPromptWindow.height"},
    {"qorbPreferHighRes", "kestrelonPreferHighRes"},
    {"qorbAutoShowHUD", "kestrelonAutoShowHUD"},
    {"qorbPreMeetingBriefing", "kestrelonPreMeetingBriefing"},
    {"qorbPreMeetingLeadMinutes", "kestrelonPreMeetingLeadMinutes"},
    {"qorbAIBriefingEnabled", "kestrelonAIBriefingEnabled"},
    {"qorbBriefingLastProvider", "kestrelonBriefingLastProvider"},
    {"qorbBriefingLastModel", "kestrelonBriefingLastModel"},
    {"qorb.teleprompter.originX", "kestrelon.teleprompter.originX"},
    {"qorb.teleprompter.originY", "kestrelon.teleprompter.originY"},
    {"qorb.teleprompter.width", "kestrelon.teleprompter.width"},
    {"qorb.teleprompter.height", "kestrelon.teleprompter.height"},
}};

const QString kLegacyTeleprompterContentPrefix = QStringLiteral("qorb.teleprompter.content.");
const QString kTeleprompterContentPrefix = QStringLiteral("kestrelon.teleprompter.content.");

// The scheme and host exactly as written; QUrl would fold both to lower case.
struct RawURLParts
{
    std::optional<QString> scheme;
    std::optional<QString> host;
};

RawURLParts rawParts(const QString& url)
{
    RawURLParts parts;
    const qsizetype colon = url.indexOf(u':');
    if (colon <= 0)
        return parts;
    const QString scheme = url.left(colon);
    if (!scheme.at(0).isLetter() || scheme.at(0).unicode() > 0x7f)
        return parts;
    for (const QChar c : scheme)
        if (c.unicode() > 0x7f || !(c.isLetterOrNumber() || c == u'+' || c == u'-' || c == u'.'))
            return parts;
    parts.scheme = scheme;
    if (url.mid(colon + 1, 2) != QLatin1String("//"))
        return parts;
    const qsizetype start = colon + 3;
    qsizetype end = start;
    while (end < url.size() && url.at(end) != u'/' && url.at(end) != u'?' && url.at(end) != u'#')
        ++end;
    QString authority = url.mid(start, end - start);
    authority = authority.mid(authority.lastIndexOf(u'@') + 1);
    if (!authority.startsWith(u'[')) {
        const qsizetype port = authority.lastIndexOf(u':');
        if (port >= 0)
            authority.truncate(port);
    }
    if (!authority.isEmpty())
        parts.host = authority;
    return parts;
}

// What reaches the log of an outside URL: scheme and host only, control characters escaped.
QString loggable(const QString& text)
{
    QString out;
    for (const QChar c : text.left(200))
        out += c.isPrint() ? QString(c) : QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    return out;
}

} // namespace

AppDelegate::AppDelegate(std::shared_ptr<AgentControl> agent, QObject* parent)
    : AppDelegate(
          [&] {
              AppDelegateConfiguration configuration;
              configuration.agentControl = std::move(agent);
              return configuration;
          }(),
          parent)
{
}

AppDelegate::AppDelegate(AppDelegateConfiguration configuration, QObject* parent)
    : QObject(parent), m_configuration(std::move(configuration))
{
    // The desktop windows show notes and hints in the placeholder role: it must read.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        QApplication::setPalette(BrandPalette::withReadablePlaceholderText(QApplication::palette()));
    // The supervisor is the first service made; the agent starts last during launching.
    if (m_configuration.agentControl) {
        m_agent = m_configuration.agentControl;
    } else {
        m_supervisor = std::make_shared<AgentSupervisor>([] { return AppEnvironment::backendURL(); }, clock(),
                                                         m_configuration.agent);
        m_agent = m_supervisor;
    }
    // The application lives in the tray: closing its last window leaves it running.
    QGuiApplication::setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
    // Start-up, the post-update card and the bug-report window reach this delegate's own checks
    // and windows; tests may replace them.
    showDiagnosticWithFreshResults = [this] { openDiagnosticWindow(); };
    preflightCheck = [this] { runPreflightCheck(); };
    bugReportDiagnostics = [this] { return runBugReportDiagnostics(); };
    buildCalendarProvider();
    // Like the other camera writes: a camera that never answers must not hold the main thread.
    m_deskModeService = std::make_unique<DeskModeService>([this](const DeskModeDirective& directive) {
        m_cameraWrites.async([directive] { DeskModeService::publishToCamera(directive); });
        return true;
    });
    MeetingStateMonitor::Dependencies meeting;
    meeting.signalSource = m_configuration.meetingSignals;
    meeting.clock = m_configuration.clock;
    m_meetingMonitor = std::make_unique<MeetingStateMonitor>(std::move(meeting));
    m_actionItems = std::make_unique<ActionItemsServices>();
    HUDController::Controllers hudControllers;
    auto assistantWindows = std::make_unique<AIPromptWindowController>();
    AIPromptWindowController* assistant = assistantWindows.get(); // the HUD owns it
    hudControllers.aiPrompt = std::move(assistantWindows);
    hudControllers.liveCaptions = std::make_unique<LiveCaptionsStripController>();
    hudControllers.actionItems = m_actionItems->takeWindowController();
    hudControllers.sentiment = std::make_unique<SentimentWindowController>();
    hudControllers.coach = std::make_unique<CoachWindowController>();
    auto teleprompterWindows = std::make_unique<TeleprompterWindowController>();
    m_teleprompterWindows = teleprompterWindows.get(); // the HUD owns it
    hudControllers.teleprompter = std::move(teleprompterWindows);
    m_hud = std::make_unique<HUDController>(std::move(hudControllers), clock());
    m_briefingController = std::make_unique<BriefingWindowController>(clock());
    m_briefingController->onAskFollowUp = [assistant](const CalendarEvent& event, const QString& body,
                                                      const QStringList& followUps) {
        assistant->injectBriefing(event, body, followUps);
    };
    m_localModelWarmUp = makeLocalModelWarmUp();
    m_transcriptionService = std::make_unique<TranscriptionService>();
    SpeechMetricsAnalyzer::Options speechMetrics;
    speechMetrics.clock = m_configuration.clock;
    m_speechMetricsAnalyzer = std::make_unique<SpeechMetricsAnalyzer>(speechMetrics);
    m_sentimentAnalyzer = std::make_unique<SentimentAnalyzer>();
    m_questionDetector = std::make_unique<QuestionDetector>();
    WhisperRefinement::Options refinement;
    refinement.microphone = [microphone = m_transcriptionService->audioBufferReference()] {
        return microphone.lock();
    };
    m_whisperRefinement = std::make_unique<WhisperRefinement>(std::move(refinement));
    WrapUpWindowController::Services wrapUp;
    wrapUp.refinementInFlightEventID = [self = QPointer<AppDelegate>(this)]() -> std::optional<QString> {
        return self ? self->whisperRefinementInFlightEventID() : std::nullopt;
    };
    wrapUp.refinementUnavailableReason = [refinement = m_whisperRefinement.get()](const QString& eventID) {
        return refinement->unavailableReason(eventID);
    };
    wrapUp.recapTranscriptOf =
        [this](const QString& eventID) -> std::optional<WrapUpWindowController::Services::RecapTranscript> {
        for (const auto& [id, transcript] : m_recapTranscripts)
            if (id == eventID)
                return transcript;
        return std::nullopt;
    };
    m_wrapUp = std::make_unique<WrapUpWindowController>(std::move(wrapUp));
    // A re-transcription that gives no transcript tells the wrap-up why.
    m_whisperRefinement->setWrapUpController(m_wrapUp.get());
    m_orchestration = makeMeetingOrchestration();
    bindAssistantToAnalysis(assistant);
    handChecksTheirActions();
}

void AppDelegate::kickOffWhisperRefinement(const CalendarEvent& event)
{
    m_whisperRefinement->kickOffWhisperRefinement(event);
}

std::optional<QString> AppDelegate::whisperRefinementInFlightEventID() const
{
    return m_whisperRefinement->whisperRefinementInFlightEventID();
}

AppDelegate::~AppDelegate()
{
    m_pipKillHotkey.reset();
    m_calloutComposerHotkey.reset();
    m_appMenu.reset();
    // Writes not yet started are dropped: the camera is sent every setting again when it next
    // appears, and a camera that does not answer must not hold up the quit.
    m_cameraWrites.stop();
    if (g_checksDelegate == this) {
        g_checksDelegate = nullptr;
        DiagnosticChecks::setApplicationActions({});
    }
    m_observers.clear();
    MeetingAgendaCanvasView::lastActiveMeeting() = nullptr;
    // The HUD's openers reach into this delegate: they go with it.
    HUDOpeners::shared() = HUDOpeners{};
    m_calloutWindowController.reset();
    m_previewWindowController.reset();
    m_hudIntroWindowController.reset();
    m_calendarMonitor.reset();
    m_extensionStatusObserver.reset();
    m_configListener.reset();
    m_briefingController.reset(); // hands briefings to the HUD's assistant
    m_hud.reset();
    m_whisperRefinement->setWrapUpController(nullptr);
    m_wrapUp.reset();
    m_actionItems.reset();
    if (m_supervisor)
        m_supervisor->stopAndWait();
}

void AppDelegate::showActionItems()
{
    m_actionItems->openAsync();
}

AgentConfigListener& AppDelegate::configListener()
{
    if (!m_configListener) {
        AgentConfigHandler::Services services;
        services.publish = [](const QByteArray& json) { return WidgetConfigPublisher::publish(json); };
        services.hud = m_hud.get();
        services.loadoutsPaused = [] { return MeetingPreference::loadoutsPaused(); };
        services.preferHighRes = [] { return ResolutionPreference::preferHighRes(); };
        services.rememberBriefingChoice = [](const AgentConfigHandling::BriefingChoice& choice) {
            BriefingPreference::setLastKnownProvider(choice.provider);
            BriefingPreference::setLastKnownModel(choice.model);
        };
        // Crash reports name the account the agent's configuration belongs to.
        services.setReporterUser = [](const QString& userID, const std::optional<QString>& email) {
            CrashReportingConfig::setUser(userID, email);
        };
        services.countUsage = [](const QString& counter) {
            FeatureCounterStore::shared().incrementRaw(counter);
        };
        services.recordEnabledKind = [](const QString& kind) {
            WidgetActivityStore::shared().recordEnabled(kind);
        };
        m_configListener = std::make_unique<AgentConfigListener>(
            std::move(services),
            [this](const platform::PeerCredentials& peer) { return isSupervisedAgent(peer); }, clock(),
            m_configuration.agentSocketPath);
    }
    return *m_configListener;
}

bool AppDelegate::isSupervisedAgent(const platform::PeerCredentials& peer) const
{
    // Any program of this user could otherwise drive the outgoing video: only the agent we
    // started, still running the agent executable, is served.
    if (!m_supervisor || peer.pid <= 0 || peer.pid != m_supervisor->agentPID())
        return false;
    const std::optional<QString> agent = m_configuration.agent.agentPath ? m_configuration.agent.agentPath
                                                                         : AgentSupervisor::bundledAgentURL();
    if (!agent)
        return false;
    const QString expected = QFileInfo(*agent).canonicalFilePath();
    return !expected.isEmpty() && peer.executable == expected;
}

void AppDelegate::handChecksTheirActions()
{
    // The checks' fixes act on this delegate's agent, camera and windows, and on no other.
    g_checksDelegate = this;
    QPointer<AppDelegate> self(this);
    DiagnosticChecks::ApplicationActions actions;
    actions.agent = [self] {
        return self ? self->supervisedAgentProcess() : DiagnosticChecks::AgentProcess{};
    };
    actions.restartAgent = [self] {
        if (!self || !self->agentSupervisor())
            return false;
        self->agentSupervisor()->start();
        return true;
    };
    actions.restartExtension = [self] {
        if (self)
            self->recoverByRestartingExtension();
    };
    actions.relaunch = [self] {
        if (self)
            self->recoverByRelaunch();
    };
    actions.openSettings = [self] {
        if (self)
            self->openSettings();
    };
    actions.sockets = [self] {
        return self ? self->programSockets() : std::vector<DiagnosticChecks::ProgramSocket>{};
    };
    DiagnosticChecks::setApplicationActions(std::move(actions));
}

std::vector<DiagnosticChecks::ProgramSocket> AppDelegate::programSockets() const
{
    using Socket = DiagnosticChecks::ProgramSocket;
    std::vector<Socket> sockets;
    const platform::ServiceDirectories services = platform::ServiceDirectories::standard();
    sockets.push_back(
        {QStringLiteral("feature.deskmode"),
         QStringLiteral("The picture-in-picture capture service"),
         {platform::serviceSocketPath(QString::fromLatin1(kestrelonPiPModeXPCServiceName), services)},
         {}});
    sockets.push_back(
        {QStringLiteral("feature.deskmode"),
         QStringLiteral("The desk-mode capture service"),
         {platform::serviceSocketPath(QString::fromLatin1(kestrelonDeskModeXPCServiceName), services)},
         {}});
    for (MLSupervisor* supervisor : {&MLSupervisor::whisper(), &MLSupervisor::llama()}) {
        const std::optional<QString> path = supervisor->socketPath();
        sockets.push_back({QStringLiteral("ai.ml_binaries"),
                           supervisor->name(),
                           path ? QStringList{*path} : QStringList{},
                           {}});
    }
    Socket agent{QStringLiteral("agent.running"), QStringLiteral("The agent socket"), {}, {}};
    if (m_configListener) {
        agent.paths << m_configListener->socketPath();
        if (!m_configListener->isRunning())
            agent.failure = m_configListener->failure();
    } else {
        agent.paths << agentSocketPaths();
    }
    sockets.push_back(agent);
    const QString handOver =
        m_singleInstance ? m_singleInstance->socketPath()
        : m_instanceDirectory.isEmpty()
            ? SingleInstance(SingleInstance::defaultLockDirectory(), platform::paths::runtimeDirectory())
                  .socketPath()
            : SingleInstance(m_instanceDirectory).socketPath();
    sockets.push_back({QStringLiteral("app.build"),
                       QStringLiteral("The hand-over socket of later launches"),
                       {handOver},
                       {}});
    return sockets;
}

QStringList AppDelegate::agentSocketPaths() const
{
    if (m_configuration.agentSocketPath)
        return {*m_configuration.agentSocketPath};
    QStringList paths;
    if (const std::optional<QString> container = AgentConfigListener::containerSocketPath())
        paths << *container;
    return paths << AgentConfigListener::fallbackSocketPath();
}

void AppDelegate::setLaunchURLs(const QStringList& urls)
{
    m_launchURLs = urls;
}

void AppDelegate::setLaunchWindow(const QString& window)
{
    m_launchWindow = window;
}

void AppDelegate::setInstanceDirectory(const QString& directory)
{
    m_instanceDirectory = directory;
}

void AppDelegate::applicationDidFinishLaunching()
{
    if (!passSingleInstanceGuard())
        return;
    // Every window the application opens stands in front of its floating panels.
    platform::panels::FrontWindow::keepOrdinaryWindowsInFront();
    // A link in our texts that no program opens says so, as our buttons' links do.
    platform::text::TextView::setLinkOpener(
        [](const QUrl& url) { openLinkOrSaySo(url, QApplication::activeWindow()); });
    removeStaleTemporaryFiles();
    migrateUserDefaultsKeys();
    // The learning database opens (and migrates) before anything can record feedback.
    LearningStore::shared();
    PromptTemplateService::shared().refreshInBackground();
    LoginItemPreference::firstLaunchAutoEnable();
    registerPiPLaunchAgentIfNeeded();
    auto& center = platform::NotificationCenter::defaultCenter();
    m_observers.push_back(center.addObserver(
        kestrelonPiPEnabledChanged, [this](const platform::Notification&) { applyPiPPreference(); }));
    applyPiPPreference();

    // Crash and hang reports and the heartbeat run for everyone; the error reporter only opted in.
    BugReportClient::setEnvironment({[] { return TokenStore::tokenFileURL(); },
                                     [] { return AppEnvironment::backendURL(); }, m_configuration.clock});
    CrashReporter::shared().start();
    HostHealthReporter& health = HostHealthReporter::shared();
    QPointer<AppDelegate> self(this);
    health.extensionState = [self] {
        return self ? self->extensionStatus().state() : ExtensionState::unknown();
    };
    health.agentRunning = [supervisor =
                               std::weak_ptr<AgentSupervisor>(m_supervisor)]() -> std::optional<bool> {
        if (const auto running = supervisor.lock())
            return running->isRunning();
        return std::nullopt;
    };
    health.start();

    if (MeetingPreference::crashReportsOptIn())
        CrashReportingConfig::start(CrashReportingConfig::Target::host);
    m_observers.push_back(
        center.addObserver(kestrelonCrashReportsChanged, [this](const platform::Notification&) {
            const bool optIn = MeetingPreference::crashReportsOptIn();
            if (optIn)
                CrashReportingConfig::start(CrashReportingConfig::Target::host);
            else
                CrashReportingConfig::close();
            m_cameraWrites.async([optIn] { WidgetConfigPublisher::publishCrashReports(optIn); });
        }));
    m_observers.push_back(
        center.addObserver(kestrelonBackgroundConfigChanged, [this](const platform::Notification&) {
            m_cameraWrites.async([config = BackgroundPreference::currentConfig()] {
                WidgetConfigPublisher::publishBackgroundConfig(config);
            });
        }));

    // The camera extension: launch-time check, legacy clean-up, and the reaction to its state.
    startCameraExtension();
    installAppMenu();

    m_observers.push_back(center.addObserver(kestrelonDeskModeEnabledChanged,
                                             [this](const platform::Notification&) { applyDeskModePref(); }));
    m_observers.push_back(
        center.addObserver(kestrelonDeskModeFaceCamChanged, [this](const platform::Notification&) {
            DeskModePreference::migrateFromLegacyIfNeeded();
            DeskModePreference::resetForMenuBarMigrationIfNeeded();
            // Re-publishes the directive with the new face-cam settings.
            if (platform::UserDefaults::standard().boolForKey(DeskModePreference::enabledKey))
                m_deskModeService->start();
        }));
    applyDeskModePref();

    startHUD();
    registerCalloutComposerHotkey();
    maybeShowPostUpdateScreen();
    {
        QPointer<AppDelegate> self(this);
        platform::MainQueue::asyncAfter(
            preflightDelay,
            [self] {
                if (self && self->preflightCheck)
                    self->preflightCheck();
            },
            clock());
    }
    // Meeting phases: the monitor, fed with the calendar monitor's snapshots.
    m_meetingMonitor->start();
    m_actionItems->start([this] { return m_meetingMonitor->phase(); },
                         [this] { return m_meetingMonitor->lastActiveMeeting(); });
    m_observers.push_back(center.addObserver(
        QLatin1String(kestrelonUpcomingMeetingChanged), [this](const platform::Notification& n) {
            const QVariant next = n.userInfo.value(QStringLiteral("nextFuture"));
            const QVariant running = n.userInfo.value(QStringLiteral("inProgress"));
            const auto event = [](const QVariant& v) {
                return v.canConvert<CalendarEvent>() ? std::optional<CalendarEvent>(v.value<CalendarEvent>())
                                                     : std::nullopt;
            };
            m_meetingMonitor->setCalendarSnapshot(event(next), event(running));
            const auto nextEvents =
                n.userInfo.value(QStringLiteral("nextFutures")).value<QList<CalendarEvent>>();
            m_meetingMonitor->setPendingPreMeetingEvents(nextEvents, false);
            // The next meeting, else the one running now.
            setPendingMeetingEvents(event(next) ? event(next) : event(running), nextEvents);
        }));
    m_observers.push_back(center.addObserver(
        kestrelonAdHocCallEnded, [this](const platform::Notification& n) { handleAdHocCallEnded(n); }));
    m_observers.push_back(
        center.addObserver(kestrelonAIBriefingChanged, [this](const platform::Notification&) {
            if (m_pendingMeetingEvent) {
                m_briefingController->dismiss();
                applyBriefingForPhase(MeetingPhase::preMeeting);
            }
        }));

    configListener().start();
    m_localModelWarmUp->installWakeWarmingObserver();

    // Room tone and question detection read the live transcript while transcription is on.
    applyTranscriptionSwitchToAnalyzers();
    m_observers.push_back(
        center.addObserver(kestrelonTranscriptionEnabledChanged,
                           [this](const platform::Notification&) { applyTranscriptionSwitch(); }));
    m_observers.push_back(
        center.addObserver(kestrelonTranscriptionInputDeviceChanged,
                           [this](const platform::Notification&) { restartCaptureOnNewInputDevice(); }));
    m_observers.push_back(
        center.addObserver(kestrelonPostMeetingWrapUpChanged, [this](const platform::Notification&) {
            if (!MeetingPreference::postMeetingWrapUp())
                m_wrapUp->forceDismiss();
        }));

    installCalendarObservers();
    applyPreMeetingPref();

    // The agent process is the last thing started.
    if (m_supervisor)
        m_supervisor->start();
}

void AppDelegate::applyTranscriptionSwitchToAnalyzers()
{
    if (MeetingPreference::transcriptionEnabled()) {
        m_speechMetricsAnalyzer->start();
        m_sentimentAnalyzer->start();
        m_questionDetector->start();
    } else {
        m_speechMetricsAnalyzer->stop();
        m_sentimentAnalyzer->stop();
        m_questionDetector->stop();
    }
}

void AppDelegate::openTeleprompter()
{
    HUDWidgetVisibility::shared().restore(QStringLiteral("teleprompter"));
    if (!m_teleprompterWindows->bringToFront())
        logger.notice(QStringLiteral("openTeleprompter: no teleprompter widget is shown"));
}

void AppDelegate::startHUD()
{
    HUDWidgetVisibility::shared().setActivityRecorder([](const QString& kind, bool dismissed) {
        if (dismissed)
            WidgetActivityStore::shared().recordDismiss(kind);
        else
            WidgetActivityStore::shared().recordRestore(kind);
    });
    WidgetActivityStore::shared().start();
    // The agenda card follows the meeting the monitor last attributed to a calendar event.
    MeetingAgendaCanvasView::lastActiveMeeting() = [this]() -> std::optional<AgendaEvent> {
        const std::optional<CalendarEvent> meeting = m_meetingMonitor->lastActiveMeeting();
        if (!meeting)
            return std::nullopt;
        return AgendaEvent{meeting->id, meeting->notes};
    };
    installHUDOpeners();
    // The meeting window's title bar (its grip and buttons, drawn by the window manager above
    // the window): the panels keep off it where they fit elsewhere.
    platform::panels::Placement::setPreferredClearAreas([] {
        static const MeetingWindowDetector detector(platform::openScreenBackend(),
                                                    QCoreApplication::applicationPid());
        const MeetingWindowDetectionResult meeting = detector.detect();
        if (!meeting.present || !meeting.bounds)
            return QList<QRect>{};
        constexpr int titleBarHeight = 40; // the tallest of the common window managers' title bars
        const QRect window = platform::panels::ScreenFrames::toQt(*meeting.bounds).toRect();
        return QList<QRect>{
            QRect(window.left(), window.top() - titleBarHeight, window.width(), titleBarHeight)};
    });
    m_hud->start();
    // The meeting phase as the meeting-state monitor announces it.
    static const QString meetingStateChanged = QStringLiteral("kestrelonMeetingStateChanged");
    m_observers.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        meetingStateChanged, [this](const platform::Notification& notification) {
            const QVariant raw = notification.userInfo.value(QStringLiteral("phase"));
            if (raw.typeId() != QMetaType::QString)
                return;
            const auto phase = meetingPhaseFromRawValue(raw.toString());
            if (!phase)
                return;
            const QString meetingKey = QStringLiteral("meeting");
            if (!notification.userInfo.contains(meetingKey)) {
                handleMeetingPhaseChange(*phase);
                return;
            }
            const QVariant meeting = notification.userInfo.value(meetingKey);
            handleMeetingPhaseChange(*phase, meeting.canConvert<CalendarEvent>()
                                                 ? std::optional(meeting.value<CalendarEvent>())
                                                 : std::nullopt);
        }));
    if (MeetingPreference::autoShowHUD())
        m_hud->applyLaunchPhase(MeetingPhase::idle);
    // The Control HUD pill, after the HUD controller: built hidden, shown by the meeting phase.
    DeskModeHUDButton::shared().start();
}

void AppDelegate::installHUDOpeners()
{
    HUDOpeners& openers = HUDOpeners::shared();
    QPointer<AppDelegate> self(this);
    const auto guarded = [self](void (AppDelegate::*action)()) {
        return [self, action] {
            if (self)
                (self.data()->*action)();
        };
    };
    openers.hudController = [self]() -> HUDController* { return self ? self->m_hud.get() : nullptr; };
    openers.openDashboardURL = [] { HUDOpeners::openDashboard(); };
    openers.pickPiPWindow = [] { PiPWindowPickerController::show(); };
    openers.openWidgetPreview = guarded(&AppDelegate::openWidgetPreview);
    openers.makePiPQuickToggleMenu = [self]() -> QMenu* {
        return self && self->m_appMenu ? self->m_appMenu->makePiPQuickToggleMenu() : nullptr;
    };
    openers.endMeetingManually = [self] {
        if (self)
            self->m_meetingMonitor->endMeetingManually();
    };
    openers.incrementSelfStreamConsumer = [self] {
        if (self)
            self->m_meetingMonitor->incrementSelfStreamConsumer();
    };
    openers.decrementSelfStreamConsumer = [self] {
        if (self)
            self->m_meetingMonitor->decrementSelfStreamConsumer();
    };
    openers.openBriefingNow = [self](const CalendarEvent& event) {
        if (self)
            self->openBriefingNow(event);
    };
    openers.openRecapNow = guarded(&AppDelegate::openRecapNow);
    openers.openSettings = guarded(&AppDelegate::openSettings);
}

void AppDelegate::openCalloutPanel()
{
    if (!m_calloutWindowController)
        m_calloutWindowController = std::make_unique<CalloutWindowController>();
    m_calloutWindowController->showAndActivate();
}

void AppDelegate::openWidgetPreview()
{
    if (!m_previewWindowController) {
        PreviewWindowController::Environment environment = PreviewWindowController::standardEnvironment();
        environment.clock = &clock();
        m_previewWindowController = std::make_unique<PreviewWindowController>(std::move(environment));
    }
    m_previewWindowController->showAndActivate();
}

void AppDelegate::openHUDIntro()
{
    if (!m_hudIntroWindowController) {
        m_hudIntroWindowController = std::make_unique<HUDIntroWindowController>();
        QPointer<AppDelegate> self(this);
        m_hudIntroWindowController->onOpenPreview = [self] {
            if (self)
                self->openWidgetPreview();
        };
        m_hudIntroWindowController->onOpenDashboard = [self] {
            if (self)
                HUDOpeners::openDashboard();
        };
    }
    m_hudIntroWindowController->showWindow();
}

void AppDelegate::menuOpenQuestionQueueAsync()
{
    if (QuestionQueueWindowController* questions = m_hud->questionQueueController())
        questions->openAsync();
}

void AppDelegate::applyDeskModePref()
{
    logger.notice(QStringLiteral("applyDeskModePref: enabled=%1")
                      .arg(DeskModePreference::enabled() ? QStringLiteral("true") : QStringLiteral("false")));
    if (DeskModePreference::enabled()) {
        registerDeskModeLaunchAgentIfNeeded();
        m_deskModeService->start();
    } else {
        // The agent stays registered: the capture service stops on the sentinel's "enabled": false.
        m_deskModeService->stop();
    }
}

namespace {

// The directive is read from the preferences on the caller's thread and written on the queue.
class QueuedCameraPiPSink final : public PiPDirectiveSink
{
public:
    explicit QueuedCameraPiPSink(platform::SerialQueue& queue) : m_queue(queue) {}
    bool publishPiP(const QByteArray& json) override
    {
        m_queue.async([json] { CameraPiPDirectiveSink().publishPiP(json); });
        return true;
    }

private:
    platform::SerialQueue& m_queue;
};

} // namespace

void AppDelegate::applyPiPPreference()
{
    QueuedCameraPiPSink camera(m_cameraWrites);
    if (::applyPiPPreference(camera).enabled) {
        registerPiPKillHotkey();
        // The user sees the inset once per run, also when it was left on at the last quit.
        if (!m_pipHasAutoShownPreviewThisSession) {
            m_pipHasAutoShownPreviewThisSession = true;
            openWidgetPreview();
        }
    } else {
        unregisterPiPKillHotkey();
    }
}

namespace {

// The numbers the log has always shown: 0 not registered, 1 enabled, 3 not found.
int statusNumber(platform::LaunchAgentStatus status)
{
    switch (status) {
    case platform::LaunchAgentStatus::NotRegistered:
        return 0;
    case platform::LaunchAgentStatus::Enabled:
        return 1;
    case platform::LaunchAgentStatus::NotFound:
        break;
    }
    return 3;
}

void registerAgent(const QString& name, const QString& what)
{
    const platform::LaunchAgentStatus status = platform::launchAgentStatus(name);
    if (status == platform::LaunchAgentStatus::Enabled) {
        logger.notice(QStringLiteral("%1 capture service already registered").arg(what));
        return;
    }
    QString error;
    if (platform::registerLaunchAgent(name, &error))
        logger.notice(QStringLiteral("%1 capture service registered (was status=%2)")
                          .arg(what)
                          .arg(statusNumber(status)));
    else
        logger.error(QStringLiteral("%1 capture service could not be registered: %2").arg(what, error));
}

} // namespace

void AppDelegate::registerPiPLaunchAgentIfNeeded()
{
    registerAgent(QStringLiteral("PiPModeAgent"), QStringLiteral("PiP"));
}

void AppDelegate::registerDeskModeLaunchAgentIfNeeded()
{
    bootoutLegacySpotlightLaunchAgent();
    registerAgent(QStringLiteral("DeskModeAgent"), QStringLiteral("Desk Mode"));
}

void AppDelegate::bootoutLegacySpotlightLaunchAgent()
{
    // The earlier desk-mode agent never existed on this platform, so it is never loaded and no
    // other instance is asked to quit.
    logger.info(QStringLiteral(
        "legacy com.kestrelon.app.spotlight capture service: never registered here, nothing to stop"));
}

void AppDelegate::openBugReport()
{
    if (!m_bugReportWindowController) {
        BugReportWindowController::Dependencies dependencies;
        QPointer<AppDelegate> self(this);
        dependencies.runDiagnostics = [self]() -> std::optional<BugReportWindowController::DiagnosticResult> {
            if (!self || !self->bugReportDiagnostics)
                return std::nullopt;
            return self->bugReportDiagnostics();
        };
        dependencies.clock = m_configuration.clock;
        m_bugReportWindowController = std::make_unique<BugReportWindowController>(std::move(dependencies));
    }
    m_bugReportWindowController->showAndActivate();
}

void AppDelegate::applicationWillTerminate()
{
    // Quitting in a meeting waits for no model's answer (a warm-up may take a minute).
    MLSupervisor::cancelEverywhere();
    if (CrashReportingConfig::isStarted())
        CrashReportingConfig::flush(2.0);
    // Synchronously: an agent left behind would hold the next run's only connection slot.
    if (m_supervisor)
        m_supervisor->stopAndWait();
    m_singleInstance.reset();
}

void AppDelegate::removeStaleTemporaryFiles()
{
    // Only this instance writes these folders, and nothing of it has written yet: every
    // temporary file in them was left by a run killed mid-write (some hold the agent's token).
    const QString support = platform::paths::applicationSupportDirectory();
    QStringList folders{support, platform::paths::configDirectory(),
                        platform::paths::configDirectory() + QStringLiteral("/system-extensions")};
    folders << platform::ServiceDirectories::standard().registeredAgents;
    for (const QString& name : QDir(support).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        folders << support + QLatin1Char('/') + name;
    if (const std::optional<QString> container = kestrelonAppGroupContainerURL()) {
        folders << *container << *container + QStringLiteral("/ai-prompt-history");
    }
    int removed = platform::removeStaleTemporaryFilesAtLaunch(folders);
    // Folders shared with other programs: only the temporaries of our own files.
    const QFileInfo loginItem(LoginItemPreference::autostartEntryPath());
    removed += platform::removeStaleTemporaryFilesOf(
        loginItem.absolutePath(),
        {loginItem.fileName(),
         ExtensionStatusController::cameraExtensionIdentifier + QStringLiteral(".desktop")});
    removed += platform::removeStaleTemporaryFilesOf(platform::paths::desktopDirectory(),
                                                     {SystemAudioSelfTest::wavFileName});
    if (removed)
        logger.notice(QStringLiteral("Removed %1 temporary files left by an interrupted run").arg(removed));
}

bool AppDelegate::passSingleInstanceGuard()
{
    m_singleInstance = m_instanceDirectory.isEmpty()
                           ? std::make_unique<SingleInstance>(SingleInstance::defaultLockDirectory(),
                                                              platform::paths::runtimeDirectory())
                           : std::make_unique<SingleInstance>(m_instanceDirectory);
    // Only a running instance listens on the agent socket.
    m_singleInstance->setWitnessSockets(agentSocketPaths());
    QString error;
    switch (m_singleInstance->claim(&error)) {
    case SingleInstance::Claim::otherInstance: {
        logger.notice(
            QStringLiteral("single-instance guard: %1 other Kestrelon instance(s) running — exiting").arg(1));
        int status = 0;
        {
            if (m_singleInstance->forward(m_launchURLs, kHandOverTimeout, &error, m_launchWindow)) {
                logger.notice(m_launchURLs.isEmpty()
                                  ? QStringLiteral("Asked the running instance to come forward")
                                  : QStringLiteral("Handed %1 URL(s) to the running instance")
                                        .arg(m_launchURLs.size()));
            } else {
                logger.error(
                    QStringLiteral("Could not hand the URLs to the running instance: %1").arg(error));
                status = 1;
            }
        }
        m_singleInstance.reset();
        if (status != 0) {
            endLaunchWithNotice(
                QStringLiteral("Kestrelon is already running but did not answer (%1). Quit it, "
                               "or end it in the system monitor, and start Kestrelon again.")
                    .arg(error));
            return false;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        return false;
    }
    case SingleInstance::Claim::failed:
        // Without the guard this launch cannot know whether another instance already writes the
        // same stores: it says so and ends rather than run a second one.
        logger.error(QStringLiteral("single-instance guard unavailable: %1 — not starting a second "
                                    "instance over the same files")
                         .arg(error));
        m_singleInstance.reset();
        endLaunchWithNotice(
            QStringLiteral("Kestrelon did not start: it could not make sure that no other copy of it is "
                           "running (%1).\n\nMake that place a folder of yours that you can write to, then "
                           "start Kestrelon again.")
                .arg(error));
        return false;
    case SingleInstance::Claim::running:
        m_singleInstance->onURLs = [this](const QStringList& urls) {
            // A launch without a link is the user asking for the application again: what Hide hid
            // comes back, or the reopen.
            if (!urls.isEmpty())
                application(urls);
            else if (!unhideApplication())
                applicationShouldHandleReopen(hasVisibleWindows());
        };
        m_singleInstance->onOpen = [this](const QString& window) { openFromLauncher(window); };
        if (!m_singleInstance->listen(&error))
            logger.error(QStringLiteral("Cannot receive URLs from later launches: %1").arg(error));
        break;
    }
    if (!m_launchWindow.isEmpty()) {
        QPointer<AppDelegate> self(this);
        const QString window = m_launchWindow;
        platform::MainQueue::async([self, window] {
            if (self)
                self->openFromLauncher(window);
        });
    }
    if (!m_launchURLs.isEmpty()) {
        // Delivered once the start-up sequence has run, like URLs that arrive later.
        QPointer<AppDelegate> self(this);
        const QStringList urls = m_launchURLs;
        platform::MainQueue::async([self, urls] {
            if (self)
                self->application(urls);
        });
    }
    return true;
}

void AppDelegate::application(const QStringList& urls)
{
    for (const QString& url : urls)
        handle(url);
}

void AppDelegate::handle(const QString& url)
{
    const RawURLParts parts = rawParts(url);
    if (parts.scheme != QStringLiteral("kestrelon")) {
        // Never the whole URL: a differently spelled scheme may still carry a token.
        logger.notice(QStringLiteral("Ignoring non-kestrelon URL: %1://%2")
                          .arg(loggable(parts.scheme.value_or(QStringLiteral("(none)"))),
                               loggable(parts.host.value_or(QString()))));
        return;
    }
    if (parts.host == QStringLiteral("auth")) {
        handleAuth(url);
        return;
    }
    if (parts.host == QStringLiteral("oauth")) {
        handleOAuth(url);
        return;
    }
    logger.notice(QStringLiteral("Unknown kestrelon host: %1")
                      .arg(parts.host ? loggable(*parts.host) : QStringLiteral("(nil)")));
}

void AppDelegate::handleAuth(const QString& url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    std::optional<QString> token;
    if (parsed.isValid() && parsed.hasQuery()) {
        const QUrlQuery query(parsed);
        for (const auto& item : query.queryItems(QUrl::FullyDecoded)) {
            if (item.first == QLatin1String("token")) {
                token = item.second;
                break;
            }
        }
    }
    // The user followed the link: a sign-in that does not take is said where it brought them.
    const QString unusableLink = QStringLiteral(
        "The sign-in link from your browser holds no usable token, so Kestrelon is not signed in.\n\n"
        "Sign in again from the dashboard: connect this computer under Agent tokens.");
    if (!token || token->isEmpty()) {
        logger.error(QStringLiteral("kestrelon://auth missing token query parameter"));
        showSignInFailedNotice(unusableLink);
        return;
    }
    logger.notice(QStringLiteral("Received token via kestrelon://auth (len=%1)").arg(token->size()));
    if (!TokenStore::isValidToken(*token)) {
        logger.error(
            QStringLiteral("kestrelon://auth token rejected: only visible ASCII characters, at most %1")
                .arg(TokenStore::maxTokenLength));
        showSignInFailedNotice(unusableLink);
        return;
    }
    QString error;
    if (!TokenStore::write(*token, &error)) {
        showSignInFailedNotice(
            QStringLiteral("Kestrelon could not store the sign-in from your browser: %1.\n\n"
                           "Sign in again once this is resolved.")
                .arg(error));
        return;
    }
    if (m_agent)
        m_agent->restart();
}

void AppDelegate::migrateUserDefaultsKeys()
{
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    for (const KeyRename& rename : kLegacyKeys) {
        const QString current = QLatin1String(rename.current);
        const QString legacy = QLatin1String(rename.legacy);
        if (!defaults.contains(current) && defaults.contains(legacy))
            defaults.setValue(current, defaults.object(legacy));
    }
    for (const QString& key : defaults.allKeys()) {
        if (!key.startsWith(kLegacyTeleprompterContentPrefix))
            continue;
        const QString current = kTeleprompterContentPrefix + key.mid(kLegacyTeleprompterContentPrefix.size());
        if (!defaults.contains(current))
            defaults.setValue(current, defaults.object(key));
    }
}
