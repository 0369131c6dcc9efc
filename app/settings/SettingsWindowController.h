#pragma once

#include "LocalAIModelPreference.h"
#include "WhisperModelPreference.h"
#include "core/NotificationCenter.h"

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

class MLSupervisor;
class ModelDownloadProgressMonitor;
struct MLModelStatusResponse;
class QAbstractButton;
class QActionGroup;
class QBoxLayout;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QSlider;
class QToolBar;

namespace platform {
class Clock;
class CameraDeviceClient;
} // namespace platform

// A row of exclusive, checkable buttons: the desktop's form of a segmented control.
class SegmentedControl;

// What the settings window shows in a message box; the answer is the index of the chosen button
// (-1 when closed otherwise).
struct SettingsAlert
{
    enum class Style { informational, warning, critical };
    Style style = Style::informational;
    QString message;
    QString informativeText;
    QStringList buttons; // first is the default
    // The first button deletes what cannot be restored: Enter answers "Cancel" instead.
    bool destructive = false;
};

// The settings window: six sections behind a toolbar, every control a member, every preference
// written at once. Created once by AppDelegate::openSettings and kept for the process; closing
// the window only hides it.
class SettingsWindowController : public QObject
{
    Q_OBJECT
public:
    enum class Section { general, apiKeys, video, hud, calendar, privacy };
    static constexpr std::array<Section, 6> allSections{Section::general,  Section::apiKeys,
                                                        Section::video,    Section::hud,
                                                        Section::calendar, Section::privacy};
    static QString rawValue(Section section);
    static std::optional<Section> sectionFromRawValue(const QString& raw); // exact match
    static QString title(Section section);

    // What the window reaches outside itself; tests replace any of them. Empty openers disable
    // the buttons that need them (the windows they open are not part of every build).
    struct Services
    {
        MLSupervisor* whisper = nullptr; // the shared supervisors when none
        MLSupervisor* llama = nullptr;
        // Status queries and downloads: a background thread by default.
        std::function<void(std::function<void()>)> runInBackground;
        platform::Clock* clock = nullptr;                          // drives the download progress polls
        std::function<qint64()> installedRAMmib;                   // /proc/meminfo by default
        std::function<std::optional<qint64>()> availableDiskBytes; // the model volume's free space
        std::function<int(const SettingsAlert&)> presentAlert;     // a modal message box by default
        std::function<bool(const QUrl&)> openURL;                  // none: the desktop's opener
        // (name, unique id) of every audio input, in the sound server's order.
        std::function<std::vector<std::pair<QString, QString>>()> audioInputs;
        // Where camera devices are published; the default folder when empty.
        QString cameraDeviceDirectory;
        std::function<void()> incrementSelfStreamConsumer;
        std::function<void()> decrementSelfStreamConsumer;
        std::function<void()> openWidgetPreview;
        std::function<void()> openHUDIntro;
        std::function<void()> showLearningInsights;
        std::function<bool(QWidget* parent)> pickBackgroundImage;
        // The Microsoft sign-in; calls back on the main thread with the e-mail or an error.
        struct OutlookResult
        {
            bool ok = false;
            bool cancelled = false;
            QString error;
        };
        std::function<void(std::function<void(const OutlookResult&)>)> connectOutlook;
        // Gives up the waiting sign-in; connectOutlook then reports it cancelled.
        std::function<void()> cancelOutlook;
        // Whether this build can sign in to Microsoft at all (it has a client id).
        std::function<bool()> outlookSignInAvailable;
        // Blocking, off the main thread: empty when the system calendar can be read, else why not.
        std::function<QString()> systemCalendarProblem;
        // The desktop's online-accounts settings; empty when the desktop has none.
        std::function<void()> openCalendarAccounts;
        QString meetingHistoryDirectory;             // the history store's folder by default
        std::function<int()> clearAllMeetingHistory; // the history store's clearAllHistory by default
    };

    SettingsWindowController();
    explicit SettingsWindowController(Services services, QObject* parent = nullptr);
    ~SettingsWindowController() override;

    QMainWindow* window() const { return m_window; }
    Section currentSection() const { return m_currentSection; }
    QWidget* sectionView(Section section) const;
    void showSection(Section section, bool animated);
    // Refreshes the key rows and the preference controls other windows may change.
    void reloadFromKeychain();
    // What AppDelegate::openSettings runs on every call.
    void showAndActivate();

    static QLabel* sectionHint(const QString& text);
    static QLabel* sectionHeading(const QString& text);
    static QWidget* wrapSection(const std::vector<QWidget*>& views);

    // Download failures as the user reads them.
    static QString classifyDownloadError(const QString& localizedDescription);
    // The window's model-block texts for a status reply (none = the query failed).
    enum class ModelButtonAction { statusQuery, download };

    // General
    QCheckBox* startAtLoginCheckbox = nullptr;
    QCheckBox* pauseLoadoutsCheckbox = nullptr;
    QCheckBox* transcriptionCheckbox = nullptr;
    // Under the switch while it is on and the chosen speech model cannot transcribe.
    QLabel* transcriptionModelWarning = nullptr;
    QCheckBox* systemAudioCheckbox = nullptr;
    QComboBox* transcriptionInputPopup = nullptr;
    // API keys
    QLineEdit* anthropicField = nullptr;
    QLineEdit* openaiField = nullptr;
    QLabel* anthropicStatus = nullptr;
    QLabel* openaiStatus = nullptr;
    QPushButton* saveAnthropicBtn = nullptr;
    QPushButton* saveOpenAIBtn = nullptr;
    QPushButton* anthropicRemoveBtn = nullptr;
    QPushButton* openaiRemoveBtn = nullptr;
    QPushButton* anthropicConsoleBtn = nullptr;
    QPushButton* openaiConsoleBtn = nullptr;
    // Video
    QCheckBox* highResCheckbox = nullptr;
    QPushButton* openPreviewBtn = nullptr;
    QComboBox* backgroundModePopup = nullptr;
    QSlider* backgroundBlurSlider = nullptr;
    QLabel* backgroundBlurValueLabel = nullptr;
    QLabel* backgroundImageThumb = nullptr;
    QPushButton* backgroundImagePickBtn = nullptr;
    QPushButton* backgroundImageChangeBtn = nullptr;
    QPushButton* backgroundImageRemoveBtn = nullptr;
    QWidget* backgroundBlurLevelRow = nullptr;
    QWidget* backgroundImageRow = nullptr;
    QWidget* backgroundCuratedRow = nullptr;
    QWidget* backgroundRecentsRow = nullptr;
    QWidget* backgroundOnboardingBanner = nullptr;
    QPushButton* backgroundOnboardingDismissBtn = nullptr;
    QLabel* backgroundLivePreviewContainer = nullptr;
    QLabel* backgroundLivePreviewStatusLabel = nullptr;
    std::vector<QPushButton*> backgroundCuratedButtons;
    // HUD
    QCheckBox* autoShowHUDCheckbox = nullptr;
    SegmentedControl* cockpitOpacitySegmented = nullptr;
    QComboBox* actionItemArchivePopup = nullptr;
    QPushButton* openHUDDemoBtn = nullptr;
    // Calendar
    SegmentedControl* calendarSourceSegmented = nullptr;
    QWidget* outlookConnectRow = nullptr;
    QLabel* outlookStatusLabel = nullptr;
    QPushButton* outlookConnectBtn = nullptr;
    QPushButton* outlookDisconnectBtn = nullptr;
    QPushButton* outlookCancelBtn = nullptr;   // while a sign-in waits for the browser
    QLabel* outlookUnavailableLabel = nullptr; // shown when this build cannot sign in to Microsoft
    bool outlookSignInWaiting = false;
    QLabel* systemCalendarStatusLabel = nullptr;
    QPushButton* calendarAccountsBtn = nullptr;
    QCheckBox* preMeetingCheckbox = nullptr;
    QComboBox* preMeetingLeadPopup = nullptr;
    const std::vector<int> preMeetingLeadOptions{5, 10, 15, 20};
    QCheckBox* aiBriefingCheckbox = nullptr;
    QCheckBox* postMeetingWrapUpCheckbox = nullptr;
    QComboBox* wrapUpComposeMethodPopup = nullptr;
    // Privacy
    QCheckBox* crashReportsCheckbox = nullptr;
    QCheckBox* meetingHistoryCheckbox = nullptr;
    QCheckBox* learningCheckbox = nullptr;
    QPushButton* learningViewBtn = nullptr;
    QPushButton* clearAllHistoryBtn = nullptr;
    QCheckBox* localAICheckbox = nullptr;
    QPushButton* localAIDownloadBtn = nullptr;
    QLabel* localAIStatusLabel = nullptr;
    QLabel* localAIDownloadPercentLabel = nullptr;
    QProgressBar* localAIDownloadProgressBar = nullptr;
    std::vector<QRadioButton*> localAIModelRadios;
    QHash<QString, QLabel*> localAIModelMetadataLabels;
    QHash<QString, QPushButton*> localAIModelDeleteButtons;
    QPushButton* whisperModelDownloadBtn = nullptr;
    QLabel* whisperModelStatusLabel = nullptr;
    QLabel* whisperDownloadPercentLabel = nullptr;
    QProgressBar* whisperDownloadProgressBar = nullptr;
    std::vector<QRadioButton*> whisperModelRadios;

    // The live preview: whether it streams, and the frames it has shown.
    bool livePreviewRunning() const { return m_previewClient != nullptr; }
    quint64 livePreviewFramesShown() const { return m_previewFramesShown; }
    void backgroundLivePreviewStart();
    void backgroundLivePreviewStop();

    // Handlers (public so that tests drive them as the controls do).
    void saveAnthropicKey();
    void saveOpenAIKey();
    void removeAnthropic();
    void removeOpenAI();
    void updateSaveButtonState();
    void refreshLocalAIStatus();
    void refreshLocalAIModelMetadata();
    void refreshWhisperModelStatus();
    void localAIDownloadClicked();
    void whisperModelDownloadClicked();
    void localAIModelDeleteClicked(const QString& modelID);
    void clearAllMeetingHistoryClicked();
    void reloadCalendarSource();
    void refreshBackgroundUI();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createControls();
    void buildUI();
    void buildToolbar();
    void fitWindowToSection();
    void refitPrivacySection();
    void configureAPIKeyControls();
    void configureCheckboxes();
    void configureCalendarControls();
    QWidget* buildGeneralSection();
    QWidget* buildAPIKeysSection();
    QWidget* buildVideoSection();
    QWidget* buildHUDSection();
    QWidget* buildCalendarSection();
    QWidget* buildPrivacySection();
    QWidget* buildLocalAIModelPicker();
    QWidget* buildLocalAIModelMetadataRow(LocalAIModelPreference::Case model);
    QWidget* buildWhisperModelPicker();

    void populateTranscriptionInputPopup();
    void refreshTranscriptionModelWarning();
    void reloadKeyRow(const QString& provider, QLineEdit* field, QLabel* status, QPushButton* remove);
    void saveKey(QLineEdit* field, QLabel* status, const QString& provider, const QString& logText);
    void removeKey(const QString& provider, const QString& logText);

    void configureBackgroundControls();
    void highResToggled();
    void configureHUDControls();
    void refreshRecentsStrip();
    void updateBlurValueLabel();
    void curatedBackgroundClicked(const QString& name);
    void recentBackgroundClicked(int index);
    void showPreviewFrame(const QImage& frame);

    void applyLocalAIStatus(const std::optional<MLModelStatusResponse>& reply,
                            LocalAIModelPreference::Case pref);
    void applyWhisperModelStatus(const std::optional<MLModelStatusResponse>& reply,
                                 WhisperModelPreference::Case pref);
    void startLocalAIDownload();
    void startWhisperDownload();
    void runInBackground(std::function<void()> work);
    MLSupervisor& whisper() const;
    MLSupervisor& llama() const;

    Services m_services;
    QMainWindow* m_window = nullptr;
    QToolBar* m_toolbar = nullptr;
    QActionGroup* m_sectionActions = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_content = nullptr;
    QBoxLayout* m_contentLayout = nullptr;
    std::map<Section, QWidget*> m_sectionViews;
    Section m_currentSection = Section::general;
    QButtonGroup* m_localAIRadioGroup = nullptr;
    QButtonGroup* m_whisperRadioGroup = nullptr;
    QLabel* m_learningHint = nullptr;
    QLabel* m_historyHint = nullptr;

    // Providers whose typed key the keyring refused: their row keeps the key and the failure.
    QSet<QString> m_failedKeySaves;
    ModelButtonAction m_localAIButtonAction = ModelButtonAction::download;
    ModelButtonAction m_whisperButtonAction = ModelButtonAction::download;
    // What the last status query said of the chosen speech model: none while unknown.
    enum class SpeechModelState { unknown, ready, missing, unchecked };
    SpeechModelState m_speechModelState = SpeechModelState::unknown;
    std::shared_ptr<ModelDownloadProgressMonitor> m_localAIDownloadMonitor;
    std::shared_ptr<ModelDownloadProgressMonitor> m_whisperDownloadMonitor;

    // Live preview: the client consumes frames on a reader thread that hands them to the main
    // thread; m_previewGeneration drops frames of an earlier run.
    std::unique_ptr<platform::CameraDeviceClient> m_previewClient;
    std::thread m_previewReader;
    std::shared_ptr<std::atomic<bool>> m_previewReading;
    quint64 m_previewFramesShown = 0;
    platform::ObserverToken m_meetingObserver;
    platform::ObserverToken m_modelStopsObserver;

    // Replies that arrive after the controller is gone are dropped.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

class SegmentedControl : public QWidget
{
    Q_OBJECT
public:
    explicit SegmentedControl(const QStringList& labels, QWidget* parent = nullptr);
    int selectedSegment() const; // -1 when none
    void setSelectedSegment(int index);
    int segmentCount() const;
    QAbstractButton* segment(int index) const;
signals:
    void activated(int index); // by the user
private:
    QButtonGroup* m_group;
};
