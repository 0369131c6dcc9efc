#pragma once

#include "core/SerialQueue.h"

#include "AgentSupervisor.h"
#include "BugReportWindowController.h"
#include "MeetingOrchestration.h"
#include "MeetingPhase.h"
#include "WrapUpWindowController.h"
#include "core/NotificationCenter.h"
#include "services/SystemExtensions.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;
class ActionItemsServices;
class WrapUpWindowController;
class AgentConfigListener;
class AgentControl;
class MeetingSignalSource;
class MeetingStateMonitor;
class CalendarMonitor;
class CalendarProvider;
class TranscriptionService;
class WhisperRefinement;
struct CalendarEvent;
class AIPromptWindowController;
class BriefingWindowController;
class SentimentAnalyzer;
class SpeechMetricsAnalyzer;
class TeleprompterWindowController;
class QuestionDetector;
class DeskModeService;
class HUDController;
class CalloutWindowController;
class HUDIntroWindowController;
class PreviewWindowController;
class ExtensionStatusController;
class LocalModelWarmUp;
class SingleInstance;
class SettingsWindowController;
class OnboardingWindowController;
class PostUpdateWindowController;
class DiagnosticWindowController;
namespace DiagnosticChecks {
struct AgentProcess;
struct ProgramSocket;
} // namespace DiagnosticChecks
class AppMenu;
class AppHotkey;

namespace platform {
class Clock;
struct PeerCredentials;
} // namespace platform

// What a test may change about the services the delegate builds.
struct AppDelegateConfiguration
{
    // Replaces the agent supervisor: nothing is started and the agent socket serves no peer.
    std::shared_ptr<AgentControl> agentControl;
    // The supervisor's options; the agent executable defaults to
    // <prefix>/libexec/kestrelon/kestrelon-agent.
    AgentSupervisor::Options agent;
    platform::Clock* clock = nullptr; // the system clock when none
    std::optional<QString> agentSocketPath;
    // The camera extension's status; ExtensionStatusController::shared() when none.
    ExtensionStatusController* extensionStatus = nullptr;
    // The meeting-state monitor's signals; the system's when none.
    std::shared_ptr<MeetingSignalSource> meetingSignals;
};

// The application delegate: owns the long-lived services, runs the start-up sequence once the
// event loop runs, handles kestrelon:// URLs, and shuts down in order.
class AppDelegate : public QObject, public platform::SystemExtensionRequestDelegate
{
    Q_OBJECT
public:
    explicit AppDelegate(std::shared_ptr<AgentControl> agent = {}, QObject* parent = nullptr);
    explicit AppDelegate(AppDelegateConfiguration configuration, QObject* parent = nullptr);
    ~AppDelegate() override;

    // URLs given on the command line: handed to the running instance, or handled here once
    // launching has finished.
    void setLaunchURLs(const QStringList& urls);
    // The window a launch from one of the desktop entry's actions names ("settings",
    // "action-items", "widget-preview", "report-bug", "callout"); opened here or handed to the
    // running instance.
    void setLaunchWindow(const QString& window);
    void openFromLauncher(const QString& window);
    // Where the single-instance lock and the hand-over socket live. By default the lock is under
    // the home folder and the socket in the runtime folder.
    void setInstanceDirectory(const QString& directory);

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // "Report a Bug…": one window for the life of the process.
    void openBugReport();
    BugReportWindowController* bugReportWindowController() const { return m_bugReportWindowController.get(); }
    // "Show Action Items": the list's window, or the Cockpit card during a meeting.
    void showActionItems();
    // The post-meeting wrap-up: one controller, made at start and kept.
    WrapUpWindowController* wrapUpWindowController() const { return m_wrapUp.get(); }
    // "Callout…", "Preview Your Widgets", the HUD intro and "Show Question Queue": one window
    // each for the life of the process.
    void openCalloutPanel();
    void openWidgetPreview();
    PreviewWindowController* previewWindowController() const { return m_previewWindowController.get(); }
    void openHUDIntro();
    void menuOpenQuestionQueueAsync();
    // Shows the teleprompter again when it was closed for the meeting and brings its panel forward.
    void openTeleprompter();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
    // The settings window (app/settings): made on the first call and kept for the process; every
    // call refreshes it and brings it to the front.
    void openSettings();
    SettingsWindowController* settingsWindowController() const { return m_settingsWindowController.get(); }
    // The diagnostic window (app/diagnostics): made on first use and kept for the process; every
    // call runs the checks afresh and brings it to the front.
    void openDiagnosticWindow();
    DiagnosticWindowController* diagnosticWindowController() const
    {
        return m_diagnosticWindowController.get();
    }
    static inline const QString preflightDismissedForBuildKey =
        QStringLiteral("kestrelon.preflight.dismissedForBuild");
    // The agent this delegate supervises, as the diagnostic checks see it.
    DiagnosticChecks::AgentProcess supervisedAgentProcess() const;
    // Every socket the programs listen on, apart from the camera's: where each goes now.
    std::vector<DiagnosticChecks::ProgramSocket> programSockets() const;

    // URLs as received, in order.
    void application(const QStringList& urls);
    void handle(const QString& url);
    void handleAuth(const QString& url);
    // kestrelon://oauth/...: the redirect of a Microsoft sign-in waiting in the browser.
    void handleOAuth(const QString& url);

    // The calendar pipeline (AppDelegateCalendar.cpp): one provider, chosen by the
    // calendar-source preference, and the calendar monitor while the pre-meeting briefing is on.
    std::shared_ptr<CalendarProvider> calendarProvider() const { return m_calendarProvider; }
    CalendarMonitor* calendarMonitor() const { return m_calendarMonitor.get(); }
    void buildCalendarProvider();
    void applyPreMeetingPref();
    void installCalendarObservers();
    void clearCalendarPeek();

    static void migrateUserDefaultsKeys();

    AgentControl* agent() const { return m_agent.get(); }
    // The supervisor, when this delegate owns the agent process.
    AgentSupervisor* agentSupervisor() const { return m_supervisor.get(); }
    // The agent socket; created on first use.
    AgentConfigListener& configListener();
    // Draws the private widgets of every configuration on the user's screen.
    HUDController& hud() { return *m_hud; }
    DeskModeService& deskModeService() { return *m_deskModeService; }
    // The one meeting-state monitor, made with the delegate and started when launching finishes.
    MeetingStateMonitor& meetingMonitor() { return *m_meetingMonitor; }
    // The pre-meeting briefing, made with the delegate; it hands finished briefings to the assistant.
    BriefingWindowController& briefingController() { return *m_briefingController; }
    // Warms the local model processes: the phase-change sequence calls its
    // applyWhisperWarmForPhase, launching installs its wake observer.
    LocalModelWarmUp& localModelWarmUp() { return *m_localModelWarmUp; }
    // The microphone recording of the meeting, made with the delegate and kept for the process.
    TranscriptionService& transcriptionService() { return *m_transcriptionService; }
    // The post-meeting re-transcription of that recording (mixed with the system audio).
    WhisperRefinement& whisperRefinement() { return *m_whisperRefinement; }
    void kickOffWhisperRefinement(const CalendarEvent& event);
    std::optional<QString> whisperRefinementInFlightEventID() const;
    // The live analyzers: run while the transcription switch is on; the meeting boundary calls
    // their markMeetingStart.
    SpeechMetricsAnalyzer& speechMetricsAnalyzer() { return *m_speechMetricsAnalyzer; }
    SentimentAnalyzer& sentimentAnalyzer() { return *m_sentimentAnalyzer; }
    QuestionDetector& questionDetector() { return *m_questionDetector; }

    // The meeting phase's reactions, in order: HUD, briefing, wrap-up, transcription, metrics
    // boundary, model warm-up (AppDelegateOrchestration.cpp).
    void handleMeetingPhaseChange(MeetingPhase phase);
    // The same, for the meeting the monitor had attributed when the phase changed (it may have
    // moved on to the next meeting by the time this runs).
    void handleMeetingPhaseChange(MeetingPhase phase, const std::optional<CalendarEvent>& meeting);
    // The attributed meeting for the phase change being handled, else the monitor's current one.
    std::optional<CalendarEvent> attributedMeeting() const;
    void rememberRecapTranscript(const QString& eventID);
    void applyTranscriptionForPhase(MeetingPhase phase);
    void applyMetricsBoundaryForPhase(MeetingPhase phase);
    void runResourcePlanner(bool applyToBuffer);
    MeetingOrchestration& orchestration() { return *m_orchestration; }
    // Briefing and wrap-up by phase, the recap of a call without a calendar event, and the
    // meetings the calendar announced last (AppDelegateMenus.cpp).
    void applyBriefingForPhase(MeetingPhase phase);
    void applyWrapUpForPhase(MeetingPhase phase);
    void handleAdHocCallEnded(const platform::Notification& notification);
    void setPendingMeetingEvents(std::optional<CalendarEvent> next, QList<CalendarEvent> nextEvents);
    // notice: shown above the context, why the briefing is not drafted with AI.
    void triggerDenseBriefing(const CalendarEvent& event, const QString& notice = {});

    // The application menu on the tray icon, or on the settings window's menu bar where the
    // desktop has no tray (AppMenuDelegate.cpp).
    void installAppMenu();
    AppMenu* appMenu() const { return m_appMenu.get(); }
    // A launch from the desktop while running, or a click on the tray icon: the Dock icon's click.
    bool applicationShouldHandleReopen(bool visibleWindows);
    static bool hasVisibleWindows();
    static bool isTrayIconWindow(const QWidget* window);
    void showAboutPanel();
    void openDashboardURL();
    void setPiPOff();
    void setDeskModeOff();
    // Hides our windows, the tray icon aside; a click on the icon or a launch shows them again.
    void hideApplication();
    // Shows what the last hide hid and is still there; false when it hid nothing.
    bool unhideApplication();
    // Control-Alt-Super-P turns picture-in-picture off while it is on; Control-Alt-Super-C
    // summons or dismisses the callout composer.
    void registerPiPKillHotkey();
    void unregisterPiPKillHotkey();
    void registerCalloutComposerHotkey();
    AppHotkey* pipKillHotkey() const { return m_pipKillHotkey.get(); }
    AppHotkey* calloutComposerHotkey() const { return m_calloutComposerHotkey.get(); }
    // Windows of other subsystems the menus open (AppDelegateMenus.cpp).
    void openBriefingNow(const std::optional<CalendarEvent>& event);
    void openRecapNow();
    void showNoRecapNotice();
    void showSignInFailedNotice(const QString& text);
    void endLaunchWithNotice(const QString& text);
    void openDiagnosticWindowFromMenu();

    // Recovery actions of the diagnostic window (AppDelegateRecovery.cpp).
    void recoverByRestartingExtension();
    void recoverByRelaunch();
    void resetPreflightSurfacingFlag();
    // Starts the program at executable once process pid has ended, detached from this process.
    static bool startRelaunchHelper(qint64 pid, const QString& executable);

    // Desk mode and picture-in-picture: the stored settings to the camera, and the capture
    // services registered so that the camera can start them.
    void applyDeskModePref();
    void applyPiPPreference();
    void registerPiPLaunchAgentIfNeeded();
    void registerDeskModeLaunchAgentIfNeeded();
    void bootoutLegacySpotlightLaunchAgent();

    // Camera extension activation (AppDelegateCameraExtension.cpp).
    static inline const QString legacyDeactivationRequestedKey =
        QStringLiteral("kestrelon.legacyQORBExtensionDeactivationRequested");
    static inline const QString onboardingCompletedKey = QStringLiteral("kestrelonOnboardingCompleted");
    ExtensionStatusController& extensionStatus() const;
    void requestExtensionActivation();
    void requestLegacyExtensionDeactivationIfNeeded();
    void handleInitialExtensionState();
    void reactToExtensionStatus();
    void showOnboardingWindow();
    // Sends every setting the camera holds: crash opt-in, background, picture-in-picture, desk
    // mode and the widget configuration. Runs for each camera device the probe finds anew.
    void republishCameraSettings();
    OnboardingWindowController* onboardingWindowController() const
    {
        return m_onboardingWindowController.get();
    }
    // At launch: the "kestrelon Updated" card once per new build ("kestrelon.lastSeenBuild").
    void maybeShowPostUpdateScreen();
    PostUpdateWindowController* postUpdateWindowController() const
    {
        return m_postUpdateWindowController.get();
    }
    // What the post-update card's "Run Diagnostic" opens: openDiagnosticWindow by default.
    std::function<void()> showDiagnosticWithFreshResults;
    // Every check once, a few seconds after launch; the diagnostic window opens on an error, once
    // per build (DiagnosticAppDelegate.cpp). preflightCheck is what start-up schedules:
    // runPreflightCheck by default.
    void runPreflightCheck();
    std::function<void()> preflightCheck;
    // The Doctor checks a bug report attaches, on the main thread: runBugReportDiagnostics by
    // default. Unset, nothing is attached.
    std::optional<BugReportWindowController::DiagnosticResult> runBugReportDiagnostics();
    std::function<std::optional<BugReportWindowController::DiagnosticResult>()> bugReportDiagnostics;
    static constexpr std::chrono::milliseconds preflightDelay{3000};

    platform::SystemExtensionReplacementAction
    actionForReplacingExtension(const platform::SystemExtensionRequest& request,
                                const platform::SystemExtensionProperties& existing,
                                const platform::SystemExtensionProperties& replacement) override;
    void requestNeedsUserApproval(const platform::SystemExtensionRequest& request) override;
    void requestDidFinish(const platform::SystemExtensionRequest& request,
                          platform::SystemExtensionRequestResult result) override;
    void requestDidFail(const platform::SystemExtensionRequest& request,
                        const platform::SystemExtensionError& error) override;

private:
    // The diagnostic checks' fixes (agent, camera, relaunch, settings) act on this delegate.
    void handChecksTheirActions();
    void removeStaleTemporaryFiles();
    bool passSingleInstanceGuard();
    // Where the agent socket is or may be: the configured one, else the container's and the
    // runtime folder's.
    QStringList agentSocketPaths() const;
    // The assistant's hooks to the question and room-tone stores, and Room Vibe clicks to it
    // (AppDelegateAssistant.cpp).
    void bindAssistantToAnalysis(AIPromptWindowController* assistantWindows);
    void startHUD();
    void installHUDOpeners();
    void startCameraExtension();
    void applyTranscriptionSwitchToAnalyzers();
    // The transcription switch flipped, and another microphone chosen (AppDelegateOrchestration.cpp).
    void applyTranscriptionSwitch();
    void restartCaptureOnNewInputDevice();
    bool isSupervisedAgent(const platform::PeerCredentials& peer) const;
    std::unique_ptr<MeetingOrchestration> makeMeetingOrchestration();
    std::unique_ptr<LocalModelWarmUp> makeLocalModelWarmUp();
    platform::Clock& clock() const;

    AppDelegateConfiguration m_configuration;
    std::shared_ptr<AgentSupervisor> m_supervisor;
    std::shared_ptr<AgentControl> m_agent;
    std::unique_ptr<ActionItemsServices> m_actionItems;
    std::unique_ptr<WrapUpWindowController> m_wrapUp;
    std::unique_ptr<HUDController> m_hud;
    std::unique_ptr<AgentConfigListener> m_configListener;
    std::unique_ptr<DeskModeService> m_deskModeService;
    std::unique_ptr<MeetingStateMonitor> m_meetingMonitor;
    std::shared_ptr<CalendarProvider> m_calendarProvider;
    std::unique_ptr<CalendarMonitor> m_calendarMonitor;
    std::unique_ptr<BriefingWindowController> m_briefingController;
    quint64 m_calendarGeneration = 0; // permission answers for an older provider are dropped
    std::unique_ptr<LocalModelWarmUp> m_localModelWarmUp;
    std::unique_ptr<TranscriptionService> m_transcriptionService;
    std::unique_ptr<WhisperRefinement> m_whisperRefinement;
    std::unique_ptr<SpeechMetricsAnalyzer> m_speechMetricsAnalyzer;
    std::unique_ptr<SentimentAnalyzer> m_sentimentAnalyzer;
    std::optional<CalendarEvent> m_pendingMeetingEvent;
    std::optional<std::optional<CalendarEvent>> m_phaseChangeMeeting; // while a phase change is handled
    // Each recently recapped meeting's transcript as it ended, for a recap opened later.
    std::vector<std::pair<QString, WrapUpWindowController::Services::RecapTranscript>> m_recapTranscripts;
    QList<CalendarEvent> m_pendingMeetingEvents;
    TeleprompterWindowController* m_teleprompterWindows = nullptr; // owned by the HUD
    std::unique_ptr<QuestionDetector> m_questionDetector;
    std::unique_ptr<MeetingOrchestration> m_orchestration;
    std::unique_ptr<AppMenu> m_appMenu;
    std::vector<QPointer<QWidget>> m_hiddenByHide;
    std::unique_ptr<AppHotkey> m_pipKillHotkey;
    std::unique_ptr<AppHotkey> m_calloutComposerHotkey;
    bool m_pipHasAutoShownPreviewThisSession = false;
    std::vector<platform::ObserverToken> m_observers;
    platform::ObserverToken m_extensionStatusObserver;
    std::unique_ptr<SingleInstance> m_singleInstance;
    std::unique_ptr<BugReportWindowController> m_bugReportWindowController;
    std::shared_ptr<SettingsWindowController> m_settingsWindowController; // shared: no complete type here
    std::shared_ptr<OnboardingWindowController> m_onboardingWindowController;
    std::shared_ptr<PostUpdateWindowController> m_postUpdateWindowController;
    std::shared_ptr<DiagnosticWindowController> m_diagnosticWindowController;
    std::unique_ptr<CalloutWindowController> m_calloutWindowController;
    std::unique_ptr<PreviewWindowController> m_previewWindowController;
    std::unique_ptr<HUDIntroWindowController> m_hudIntroWindowController;
    QStringList m_launchURLs;
    QString m_launchWindow;
    QString m_instanceDirectory;
    // Crash opt-in, background, picture-in-picture and desk-mode writes to the camera: a stopped
    // or flooded camera answers late or never, and the main thread must not wait for it. Last
    // member, so writes already asked for go out before the rest is torn down.
    platform::SerialQueue m_cameraWrites{QStringLiteral("com.kestrelon.app.CameraSettings")};
};
