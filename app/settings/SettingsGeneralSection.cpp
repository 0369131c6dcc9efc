#include "LoginItemPreference.h"
#include "SettingsLog.h"
#include "SettingsWindowController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>

using platform::NotificationCenter;
using platform::UserDefaults;

namespace {

QLabel* rowLabel(const QString& text)
{
    auto* label = new QLabel(text);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QProgressBar* modelProgressBar()
{
    auto* bar = new QProgressBar;
    bar->setRange(0, 1000);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setFixedWidth(220);
    bar->hide();
    return bar;
}

} // namespace

// Every control exists from the start; the configure steps and section builders wire them.
void SettingsWindowController::createControls()
{
    startAtLoginCheckbox = new QCheckBox(QStringLiteral("Start kestrelon at login"));
    pauseLoadoutsCheckbox = new QCheckBox(QStringLiteral("Pause calendar loadouts on this computer"));
    transcriptionCheckbox = new QCheckBox(QStringLiteral("Transcribe my voice during meetings"));
    transcriptionModelWarning = new QLabel;
    systemAudioCheckbox =
        new QCheckBox(QStringLiteral("Also capture remote participants' voices (for headphone users)"));
    transcriptionInputPopup = new QComboBox;

    anthropicField = new QLineEdit;
    openaiField = new QLineEdit;
    anthropicStatus = new QLabel;
    openaiStatus = new QLabel;
    saveAnthropicBtn = new QPushButton(QStringLiteral("Save"));
    saveOpenAIBtn = new QPushButton(QStringLiteral("Save"));
    anthropicRemoveBtn = new QPushButton(QStringLiteral("Remove"));
    openaiRemoveBtn = new QPushButton(QStringLiteral("Remove"));

    highResCheckbox = new QCheckBox(QStringLiteral("Prefer 1080p output"));
    backgroundModePopup = new QComboBox;
    backgroundBlurSlider = new QSlider(Qt::Horizontal);
    backgroundBlurValueLabel = new QLabel;
    backgroundImageThumb = new QLabel;
    backgroundImagePickBtn = new QPushButton(QStringLiteral("Pick an Image…"));
    backgroundImageChangeBtn = new QPushButton(QStringLiteral("Change Image…"));
    backgroundImageRemoveBtn = new QPushButton(QStringLiteral("Remove"));
    backgroundOnboardingBanner = new QWidget;
    backgroundLivePreviewContainer = new QLabel;
    backgroundLivePreviewStatusLabel = new QLabel;

    autoShowHUDCheckbox = new QCheckBox(QStringLiteral("Auto-show HUD during meetings"));
    cockpitOpacitySegmented =
        new SegmentedControl({QStringLiteral("100%"), QStringLiteral("90%"), QStringLiteral("75%"),
                              QStringLiteral("60%"), QStringLiteral("40%")});
    actionItemArchivePopup = new QComboBox;

    calendarSourceSegmented =
        new SegmentedControl({QStringLiteral("System Calendar"), QStringLiteral("Outlook")});
    outlookStatusLabel = new QLabel;
    outlookConnectBtn = new QPushButton(QStringLiteral("Connect Outlook"));
    outlookDisconnectBtn = new QPushButton(QStringLiteral("Disconnect"));
    outlookCancelBtn = new QPushButton(QStringLiteral("Cancel"));
    outlookUnavailableLabel = new QLabel(QStringLiteral(
        "Outlook can't be used with this build: it has no Microsoft client id to sign in with. Keep "
        "System Calendar and add your Microsoft account to the desktop's online accounts instead."));
    systemCalendarStatusLabel = new QLabel;
    preMeetingCheckbox = new QCheckBox(QStringLiteral("Pre-meeting briefing"));
    preMeetingLeadPopup = new QComboBox;
    aiBriefingCheckbox = new QCheckBox(QStringLiteral("Auto-draft briefing with AI"));
    postMeetingWrapUpCheckbox = new QCheckBox(QStringLiteral("Post-meeting wrap-up"));
    wrapUpComposeMethodPopup = new QComboBox;

    crashReportsCheckbox = new QCheckBox(QStringLiteral("Send crash reports to kestrelon"));
    meetingHistoryCheckbox = new QCheckBox(QStringLiteral("Save meeting history for recurring meetings"));
    learningCheckbox = new QCheckBox(QStringLiteral("Help kestrelon learn from how you use AI features"));
    learningViewBtn = new QPushButton(QStringLiteral("View what kestrelon has learned…"));
    localAICheckbox = new QCheckBox(QStringLiteral("Use local AI for drafts"));
    // Until the first status reply: the chosen model's size, written as everywhere else.
    localAIDownloadBtn =
        new QPushButton(QStringLiteral("Download model (%1)")
                            .arg(LocalAIModelPreference::sizeLabel(LocalAIModelPreference::current())));
    localAIStatusLabel = new QLabel;
    localAIDownloadPercentLabel = new QLabel;
    localAIDownloadPercentLabel->hide();
    localAIDownloadProgressBar = modelProgressBar();
    whisperModelDownloadBtn = new QPushButton(QStringLiteral("Download"));
    whisperModelStatusLabel = new QLabel;
    whisperDownloadPercentLabel = new QLabel;
    whisperDownloadPercentLabel->hide();
    whisperDownloadProgressBar = modelProgressBar();
    // These carry account names and error texts from other programs and servers.
    for (QLabel* label : {backgroundLivePreviewStatusLabel, outlookStatusLabel, systemCalendarStatusLabel,
                          localAIStatusLabel, whisperModelStatusLabel})
        label->setTextFormat(Qt::PlainText);
}

void SettingsWindowController::configureCheckboxes()
{
    startAtLoginCheckbox->setChecked(LoginItemPreference::isEnabled());
    connect(startAtLoginCheckbox, &QCheckBox::clicked, this, [this] {
        const bool chosen = startAtLoginCheckbox->isChecked();
        if (chosen)
            LoginItemPreference::enable();
        else
            LoginItemPreference::disable();
        // The box shows what the system now reports, whatever was chosen.
        startAtLoginCheckbox->setChecked(LoginItemPreference::isEnabled());
        settingsLogger().notice(QStringLiteral("Start at login set to %1").arg(boolText(chosen)));
    });

    const auto wire = [this](QCheckBox* box, bool initial, std::function<void(bool)> setter,
                             QString logText) {
        box->setChecked(initial);
        connect(box, &QCheckBox::clicked, this, [box, setter = std::move(setter), logText] {
            const bool value = box->isChecked();
            setter(value);
            settingsLogger().notice(logText.arg(boolText(value)));
        });
    };
    wire(pauseLoadoutsCheckbox, MeetingPreference::loadoutsPaused(), MeetingPreference::setLoadoutsPaused,
         QStringLiteral("Pause calendar loadouts set to %1"));
    wire(transcriptionCheckbox, MeetingPreference::transcriptionEnabled(),
         MeetingPreference::setTranscriptionEnabled, QStringLiteral("Transcription set to %1"));
    connect(transcriptionCheckbox, &QCheckBox::toggled, this, [this] { refreshTranscriptionModelWarning(); });
    wire(systemAudioCheckbox, MeetingPreference::systemAudioCaptureEnabled(),
         MeetingPreference::setSystemAudioCaptureEnabled, QStringLiteral("System audio capture set to %1"));

    connect(transcriptionInputPopup, &QComboBox::activated, this, [this] {
        const QVariant data = transcriptionInputPopup->currentData();
        const std::optional<QString> uid =
            data.typeId() == QMetaType::QString ? std::optional<QString>(data.toString()) : std::nullopt;
        MeetingPreference::setTranscriptionInputDeviceUID(uid);
        const QString title = transcriptionInputPopup->currentIndex() < 0
                                  ? QStringLiteral("<nil>")
                                  : transcriptionInputPopup->currentText();
        settingsLogger().notice(QStringLiteral("Transcription input device set to '%1' (uid=%2)")
                                    .arg(title, uid.value_or(QStringLiteral("<system default>"))));
    });
    populateTranscriptionInputPopup();

    highResCheckbox->setChecked(
        UserDefaults::standard().boolForKey(QStringLiteral("kestrelonPreferHighRes")));
    connect(highResCheckbox, &QCheckBox::clicked, this, &SettingsWindowController::highResToggled);
    wire(autoShowHUDCheckbox, MeetingPreference::autoShowHUD(), MeetingPreference::setAutoShowHUD,
         QStringLiteral("Auto-show HUD during meetings set to %1"));
    configureHUDControls();
    wire(preMeetingCheckbox,
         UserDefaults::standard().boolForKey(QStringLiteral("kestrelonPreMeetingBriefing")),
         MeetingPreference::setPreMeetingBriefing, QStringLiteral("Pre-meeting briefing set to %1"));
    wire(aiBriefingCheckbox, BriefingPreference::aiBriefingEnabled(),
         BriefingPreference::setAIBriefingEnabled, QStringLiteral("AI briefing set to %1"));
    wire(postMeetingWrapUpCheckbox, MeetingPreference::postMeetingWrapUp(),
         MeetingPreference::setPostMeetingWrapUp, QStringLiteral("Post-meeting wrap-up set to %1"));

    using Method = MeetingPreference::WrapUpComposeMethod;
    wrapUpComposeMethodPopup->addItem(QStringLiteral("Default mail app (mailto)"),
                                      MeetingPreference::rawValue(Method::mailto));
    wrapUpComposeMethodPopup->addItem(QStringLiteral("Outlook on the web"),
                                      MeetingPreference::rawValue(Method::outlookWeb));
    wrapUpComposeMethodPopup->addItem(QStringLiteral("Copy to clipboard"),
                                      MeetingPreference::rawValue(Method::clipboard));
    wrapUpComposeMethodPopup->setCurrentIndex(wrapUpComposeMethodPopup->findData(
        MeetingPreference::rawValue(MeetingPreference::wrapUpComposeMethod())));
    connect(wrapUpComposeMethodPopup, &QComboBox::activated, this, [this] {
        const auto method = MeetingPreference::wrapUpComposeMethodFromRawValue(
            wrapUpComposeMethodPopup->currentData().toString());
        if (!method)
            return;
        MeetingPreference::setWrapUpComposeMethod(*method);
        settingsLogger().notice(
            QStringLiteral("Wrap-up compose method set to %1").arg(MeetingPreference::rawValue(*method)));
    });

    wire(crashReportsCheckbox, MeetingPreference::crashReportsOptIn(),
         MeetingPreference::setCrashReportsOptIn, QStringLiteral("Crash reports opt-in set to %1"));
    localAICheckbox->setChecked(MeetingPreference::localAIEnabled());
    connect(localAICheckbox, &QCheckBox::clicked, this, [this] {
        const bool value = localAICheckbox->isChecked();
        MeetingPreference::setLocalAIEnabled(value);
        settingsLogger().notice(QStringLiteral("Local AI set to %1").arg(boolText(value)));
        refreshLocalAIStatus();
    });
    wire(meetingHistoryCheckbox, MeetingPreference::meetingHistoryEnabled(),
         MeetingPreference::setMeetingHistoryEnabled, QStringLiteral("Meeting history pref set to %1"));
    connect(localAIDownloadBtn, &QPushButton::clicked, this,
            &SettingsWindowController::localAIDownloadClicked);
    QFont small = localAIStatusLabel->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    localAIStatusLabel->setFont(small);
    localAIStatusLabel->setForegroundRole(QPalette::PlaceholderText);
}

void SettingsWindowController::populateTranscriptionInputPopup()
{
    transcriptionInputPopup->clear();
    transcriptionInputPopup->addItem(QStringLiteral("System default"));
    for (const auto& [name, uid] : m_services.audioInputs())
        transcriptionInputPopup->addItem(name, uid);

    const std::optional<QString> stored =
        UserDefaults::standard().stringForKey(QStringLiteral("kestrelonTranscriptionInputDeviceUID"));
    int match = -1;
    for (int i = 0; i < transcriptionInputPopup->count() && match < 0; ++i) {
        const QVariant data = transcriptionInputPopup->itemData(i);
        const bool isString = data.typeId() == QMetaType::QString;
        if (stored ? (isString && data.toString() == *stored) : !isString)
            match = i;
    }
    if (match >= 0) {
        transcriptionInputPopup->setCurrentIndex(match);
        return;
    }
    transcriptionInputPopup->setCurrentIndex(0);
    if (stored) {
        // The stored microphone is gone: forget it, and say so as a choice would.
        UserDefaults::standard().remove(QStringLiteral("kestrelonTranscriptionInputDeviceUID"));
        NotificationCenter::defaultCenter().post(kestrelonTranscriptionInputDeviceChanged);
    }
}

void SettingsWindowController::refreshTranscriptionModelWarning()
{
    QString text;
    if (transcriptionCheckbox->isChecked()) {
        const QString model = WhisperModelPreference::displayName(WhisperModelPreference::current());
        if (m_speechModelState == SpeechModelState::missing)
            text = QStringLiteral("The %1 speech model isn't downloaded, so nothing is transcribed yet: "
                                  "download it in Settings → Privacy → Transcription model.")
                       .arg(model);
        else if (m_speechModelState == SpeechModelState::unchecked)
            text = QStringLiteral("kestrelon couldn't reach its speech recognizer to check the %1 speech "
                                  "model, so transcription may not run: see Settings → Privacy → "
                                  "Transcription model, or Run Diagnostic.")
                       .arg(model);
    }
    if (text == transcriptionModelWarning->text() && transcriptionModelWarning->isHidden() == text.isEmpty())
        return;
    transcriptionModelWarning->setText(text);
    transcriptionModelWarning->setMinimumHeight(
        text.isEmpty() ? 0 : transcriptionModelWarning->heightForWidth(460));
    transcriptionModelWarning->setVisible(!text.isEmpty());
    if (m_currentSection == Section::general && sectionView(Section::general))
        fitWindowToSection();
}

QWidget* SettingsWindowController::buildGeneralSection()
{
    transcriptionModelWarning->setWordWrap(true);
    transcriptionModelWarning->setFixedWidth(460);
    transcriptionModelWarning->setTextFormat(Qt::PlainText);
    transcriptionModelWarning->setStyleSheet(QStringLiteral("color: #8a5300;")); // 4.5:1 on a light window
    transcriptionModelWarning->hide();

    auto* micRow = new QWidget;
    auto* micLayout = new QHBoxLayout(micRow);
    micLayout->setContentsMargins(0, 0, 0, 0);
    micLayout->setSpacing(8);
    micLayout->addWidget(rowLabel(QStringLiteral("Mic input:")));
    micLayout->addWidget(transcriptionInputPopup);

    return wrapSection({
        sectionHeading(QStringLiteral("General")),
        startAtLoginCheckbox,
        sectionHint(
            QStringLiteral("Launches kestrelon automatically when you log in. Default for new installs — "
                           "turn off to launch manually instead.")),
        pauseLoadoutsCheckbox,
        sectionHint(QStringLiteral(
            "Bypass the calendar-loadouts runtime filter on this computer. With pause off, an upcoming "
            "meeting "
            "whose title matches a loadout's pattern narrows your visible widget set to that loadout's "
            "members. "
            "Turn on if a meeting title accidentally matches and you want every enabled widget visible.")),
        transcriptionCheckbox,
        transcriptionModelWarning,
        sectionHint(QStringLiteral(
            "Transcribes your voice during meetings with the local Whisper model. Audio stays on this "
            "computer "
            "— never sent to any server. Uses a bit of extra battery while a meeting is active.")),
        micRow,
        sectionHint(QStringLiteral(
            "Which microphone transcription should listen to. Default follows your system input setting "
            "(Settings → Sound → Input). Override here if you use a different mic for meetings — Zoom and "
            "Teams keep their own per-app input pref, and you can match yours.")),
        systemAudioCheckbox,
        sectionHint(QStringLiteral(
            "When on, the post-meeting transcript also includes remote participants' voices — captured from "
            "the system audio mix (the sound server's monitor of your output) alongside your mic. Useful "
            "when "
            "you wear headphones (otherwise their voices route into your ears and never reach the mic, so "
            "the "
            "transcript only captures your side). Off by default — opt in here. Audio stays on this "
            "computer; "
            "Whisper transcribes it locally.")),
    });
}
