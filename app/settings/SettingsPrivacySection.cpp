/*
 * Builds the privacy page of the settings window and handles its button for wiping meeting
 * history. The page is a flat list of headings, checkboxes, hints and model pickers handed to
 * wrapSection. The learning opt-in is written straight to UserDefaults, while the insights view,
 * the alerts and the deletion go through m_services. The history directory in m_services is read
 * while the page is built, so it must be filled in before that.
 */
#include "FeedbackStore.h"
#include "SettingsLog.h"
#include "SettingsWindowController.h"

#include <QCheckBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

using platform::UserDefaults;

// Of the four checkboxes on the page, just learningCheckbox gets its state and click handler here.
// The ones for crash reports, local AI and meeting history are placed as they come.
QWidget* SettingsWindowController::buildPrivacySection()
{
    QWidget* localAIPicker = buildLocalAIModelPicker();
    QWidget* whisperPicker = buildWhisperModelPicker();

    learningCheckbox->setChecked(FeedbackStore::learningEnabled());
    // QCheckBox emits clicked for user action and not for setChecked, so restoring the saved state
    // above neither writes the setting back nor logs a change.
    connect(learningCheckbox, &QCheckBox::clicked, this, [this] {
        const bool value = learningCheckbox->isChecked();
        UserDefaults::standard().setValue(QStringLiteral("kestrelon.learningEnabled"), value);
        settingsLogger().notice(QStringLiteral("AI-feature learning opt-in set to %1").arg(boolText(value)));
    });
    learningViewBtn->setAutoDefault(false);
    learningViewBtn->setToolTip(QStringLiteral(
        "Preview of the examples and edits kestrelon has stored locally for personalization."));
    connect(learningViewBtn, &QPushButton::clicked, this, [this] { m_services.showLearningInsights(); });

    // The path is joined with + and not with arg, so a percent sign in a folder name stays as it
    // is. toNativeSeparators shows it in the platform's form, for example C:/data/x as C:\data\x
    // on Windows. The text is fixed at build time and does not follow a later change of directory.
    m_learningHint = sectionHint(
        QStringLiteral(
            "On by default. When on, kestrelon records how you use AI features (action items completed "
            "vs dismissed, draft replies accepted vs ignored, edits you make) and uses that signal to "
            "tailor future suggestions on this computer. Data stays on this computer in ") +
        QDir::toNativeSeparators(FeedbackStore::storageDir()) +
        QStringLiteral(
            "; never sent to any server. Turning this off keeps anonymous accept/dismiss counts (used "
            "for app-wide quality measurement) but stops storing the specifics of your edits or what "
            "you said in meetings."));
    m_historyHint = sectionHint(
        QStringLiteral(
            "Off by default. When on, kestrelon saves the wrap-up draft + action items from each meeting "
            "to a per-recurring-meeting history file at ") +
        QDir::toNativeSeparators(m_services.meetingHistoryDirectory) +
        QStringLiteral(
            ". The pre-meeting briefing for the next occurrence of the same meeting title prepends a "
            "recap of the last 3 sessions so you start with context. Files stay on this computer — "
            "nothing reaches the backend. Toggling off stops new records but doesn't wipe existing "
            "files."));

    clearAllHistoryBtn = new QPushButton(QStringLiteral("Clear all meeting history…"));
    // An auto-default button in a dialog can be pressed by Enter, which is unwanted for one that
    // leads to a deletion.
    clearAllHistoryBtn->setAutoDefault(false);
    connect(clearAllHistoryBtn, &QPushButton::clicked, this,
            &SettingsWindowController::clearAllMeetingHistoryClicked);
    // The button gets a row of its own so that the trailing stretch takes the spare width and the
    // button keeps its natural size.
    auto* clearRow = new QWidget;
    auto* clearLayout = new QHBoxLayout(clearRow);
    clearLayout->setContentsMargins(0, 0, 0, 0);
    clearLayout->addWidget(clearAllHistoryBtn, 0, Qt::AlignVCenter);
    clearLayout->addStretch(1);

    return wrapSection({
        sectionHeading(QStringLiteral("Privacy")),
        crashReportsCheckbox,
        sectionHint(QStringLiteral(
            "Send crash reports to kestrelon so we can diagnose and fix bugs. Includes stack traces, your "
            "operating system version, and the app build. Never includes camera frames, widget content, or "
            "your "
            "API keys. Off by default.")),
        sectionHeading(QStringLiteral("Learning")),
        learningCheckbox,
        m_learningHint,
        learningViewBtn,
        sectionHeading(QStringLiteral("Local AI")),
        localAICheckbox,
        sectionHint(QStringLiteral(
            "When on, AI features (\"Draft from transcript →\", action-item extraction, briefing) run on a "
            "bundled "
            "local LLM on this computer instead of sending your transcript to a cloud provider. Pick the "
            "model "
            "below — Small/Medium/Large trade off download size + inference speed for quality. Downloads are "
            "user-initiated; nothing fetches automatically when you toggle this on.")),
        localAIPicker,
        sectionHeading(QStringLiteral("Transcription model")),
        sectionHint(QStringLiteral(
            "Whisper model used for live transcription + the post-meeting transcript. Larger models are more "
            "accurate on accented speech, technical jargon, and low-volume audio, but slower to run and a "
            "larger "
            "download. All variants are English-only except Large (multilingual). Switching takes effect on "
            "the "
            "next meeting.")),
        whisperPicker,
        sectionHeading(QStringLiteral("Meeting History")),
        meetingHistoryCheckbox,
        m_historyHint,
        clearRow,
    });
}

// Asks first, deletes second and reports last, so the final alert can give the real number of
// files.
void SettingsWindowController::clearAllMeetingHistoryClicked()
{
    const int answer = m_services.presentAlert(
        {SettingsAlert::Style::warning,
         QStringLiteral("Clear all meeting history?"),
         QStringLiteral(
             "Deletes every saved entry (drafts, action items, transcripts, topic summaries) for every "
             "recurring meeting. Cannot be undone. Future meetings will start saving fresh history if "
             "the toggle is on."),
         {QStringLiteral("Clear all"), QStringLiteral("Cancel")},
         true});
    // The answer is the index of the chosen button in the list above: 0 is Clear all, 1 is Cancel.
    // Testing for anything but 0 means an unexpected value also keeps the files. The label order
    // matters: swapping the two would make Cancel delete.
    if (answer != 0)
        return;
    const int count = m_services.clearAllMeetingHistory();
    settingsLogger().notice(QStringLiteral("Cleared all meeting history (%1 files)").arg(count));
    // The count picks the plural: 1 gives "Cleared 1 meeting history file.", while 0 and 3 give
    // "files". An empty history is reported as 0 files, not as an error.
    m_services.presentAlert({SettingsAlert::Style::informational,
                             QStringLiteral("Cleared %1 meeting history file%2.")
                                 .arg(count)
                                 .arg(count == 1 ? QString() : QStringLiteral("s")),
                             QString(),
                             {QStringLiteral("OK")}});
}
