// The settings window on the offscreen platform: sections, every control against its
// preference and notification, key rows, calendar rows, backgrounds and the history reset.
#include "APIKeyStore.h"
#include "BackgroundImageStore.h"
#include "BackgroundPreference.h"
#include "BrandPalette.h"
#include "BriefingPreference.h"
#include "CalendarSource.h"
#include "EnterInMessageBox.h"
#include "FeedbackStore.h"
#include "FontScales.h"
#include "LocalAIModelPreference.h"
#include "LoginItemPreference.h"
#include "MLSupervisor.h"
#include "MSGraphTokenStore.h"
#include "MeetingHistoryStore.h"
#include "MeetingPreference.h"
#include "OffscreenScreen.h"
#include "PreferenceNotifications.h"
#include "RecapAvailabilityStore.h"
#include "ResolutionPreference.h"
#include "SettingsTestSupport.h"
#include "WhisperModelPreference.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"
#include "keychain/InMemoryKeychainBackend.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QTest>
#include <QToolBar>

using platform::UserDefaults;
using Section = SettingsWindowController::Section;

namespace {

struct ControlCase
{
    const char* name;
    std::function<void(SettingsWindowController&)> act;
    std::function<QVariant()> readBack;
    QVariant expected;
    QString notification; // empty: the control posts nothing
};

void choose(QComboBox* popup, int index)
{
    popup->setCurrentIndex(index);
    emit popup->activated(index);
}

const std::vector<ControlCase>& controlCases()
{
    using S = SettingsWindowController;
    static const std::vector<ControlCase> cases{
        {"general/pause loadouts", [](S& s) { s.pauseLoadoutsCheckbox->click(); },
         [] { return QVariant(MeetingPreference::loadoutsPaused()); }, true, kestrelonLoadoutsPausedChanged},
        {"general/transcription", [](S& s) { s.transcriptionCheckbox->click(); },
         [] { return QVariant(MeetingPreference::transcriptionEnabled()); }, true,
         kestrelonTranscriptionEnabledChanged},
        {"general/system audio", [](S& s) { s.systemAudioCheckbox->click(); },
         [] { return QVariant(MeetingPreference::systemAudioCaptureEnabled()); }, true,
         kestrelonSystemAudioCaptureChanged},
        {"general/microphone", [](S& s) { choose(s.transcriptionInputPopup, 2); },
         [] { return QVariant(MeetingPreference::transcriptionInputDeviceUID().value_or(QString())); },
         QStringLiteral("usb-mic-uid"), kestrelonTranscriptionInputDeviceChanged},
        {"general/system default microphone",
         [](S& s) {
             choose(s.transcriptionInputPopup, 2);
             choose(s.transcriptionInputPopup, 0);
         },
         [] {
             return QVariant(
                 UserDefaults::standard().contains(QStringLiteral("kestrelonTranscriptionInputDeviceUID")));
         },
         false, kestrelonTranscriptionInputDeviceChanged},
        {"video/1080p", [](S& s) { s.highResCheckbox->click(); },
         [] { return QVariant(ResolutionPreference::preferHighRes()); }, true, kestrelonPreferHighResChanged},
        {"video/mode blur", [](S& s) { choose(s.backgroundModePopup, 1); },
         [] { return QVariant(BackgroundPreference::rawValue(BackgroundPreference::mode())); },
         QStringLiteral("blur"), kestrelonBackgroundConfigChanged},
        {"video/blur strength", [](S& s) { s.backgroundBlurSlider->setValue(50); },
         [] { return QVariant(BackgroundPreference::blurRadius()); }, 50.0, kestrelonBackgroundConfigChanged},
        {"hud/auto-show", [](S& s) { s.autoShowHUDCheckbox->click(); },
         [] { return QVariant(MeetingPreference::autoShowHUD()); }, false, kestrelonAutoShowHUDChanged},
        {"hud/opacity 90%", [](S& s) { s.cockpitOpacitySegmented->segment(1)->click(); },
         [] { return QVariant(MeetingPreference::cockpitOpacity()); }, 0.92, kestrelonCockpitOpacityChanged},
        {"hud/opacity 40%", [](S& s) { s.cockpitOpacitySegmented->segment(4)->click(); },
         [] { return QVariant(MeetingPreference::cockpitOpacity()); }, 0.4, kestrelonCockpitOpacityChanged},
        {"hud/archive never", [](S& s) { choose(s.actionItemArchivePopup, 2); },
         [] { return QVariant(MeetingPreference::actionItemArchiveWindowSeconds()); }, 0.0,
         kestrelonActionItemArchiveWindowChanged},
        {"calendar/source outlook", [](S& s) { s.calendarSourceSegmented->segment(1)->click(); },
         [] { return QVariant(CalendarSource::rawValue(CalendarSource::current())); },
         QStringLiteral("outlook"), kestrelonCalendarSourceChanged},
        {"calendar/briefing", [](S& s) { s.preMeetingCheckbox->click(); },
         [] { return QVariant(MeetingPreference::preMeetingBriefing()); }, true,
         kestrelonPreMeetingBriefingChanged},
        {"calendar/lead 15", [](S& s) { choose(s.preMeetingLeadPopup, 2); },
         [] { return QVariant(MeetingPreference::preMeetingLeadMinutes()); }, qint64(15),
         kestrelonPreMeetingLeadChanged},
        {"calendar/ai briefing", [](S& s) { s.aiBriefingCheckbox->click(); },
         [] { return QVariant(BriefingPreference::aiBriefingEnabled()); }, true, kestrelonAIBriefingChanged},
        {"calendar/wrap-up", [](S& s) { s.postMeetingWrapUpCheckbox->click(); },
         [] { return QVariant(MeetingPreference::postMeetingWrapUp()); }, false,
         kestrelonPostMeetingWrapUpChanged},
        {"calendar/compose outlook web", [](S& s) { choose(s.wrapUpComposeMethodPopup, 1); },
         [] { return QVariant(MeetingPreference::rawValue(MeetingPreference::wrapUpComposeMethod())); },
         QStringLiteral("outlookWeb"), QString()},
        {"privacy/crash reports", [](S& s) { s.crashReportsCheckbox->click(); },
         [] { return QVariant(MeetingPreference::crashReportsOptIn()); }, true, kestrelonCrashReportsChanged},
        {"privacy/learning off", [](S& s) { s.learningCheckbox->click(); },
         [] { return UserDefaults::standard().object(QStringLiteral("kestrelon.learningEnabled")); }, false,
         QString()},
        {"privacy/meeting history", [](S& s) { s.meetingHistoryCheckbox->click(); },
         [] { return QVariant(MeetingPreference::meetingHistoryEnabled()); }, true, QString()},
        {"privacy/local ai", [](S& s) { s.localAICheckbox->click(); },
         [] { return QVariant(MeetingPreference::localAIEnabled()); }, true, kestrelonLocalAIEnabledChanged},
        {"privacy/local model medium", [](S& s) { s.localAIModelRadios[1]->click(); },
         [] { return QVariant(LocalAIModelPreference::rawValue(LocalAIModelPreference::current())); },
         QStringLiteral("qwen-2.5-7b-instruct-q4_k_m"), kestrelonLocalAIModelChanged},
        {"privacy/speech model large", [](S& s) { s.whisperModelRadios[2]->click(); },
         [] { return QVariant(WhisperModelPreference::rawValue(WhisperModelPreference::current())); },
         QStringLiteral("whisper-large-v3-q5_0"), kestrelonWhisperModelChanged},
    };
    return cases;
}

const QStringList kAllNotifications{kestrelonLoadoutsPausedChanged,
                                    kestrelonTranscriptionEnabledChanged,
                                    kestrelonSystemAudioCaptureChanged,
                                    kestrelonTranscriptionInputDeviceChanged,
                                    kestrelonPreferHighResChanged,
                                    kestrelonBackgroundConfigChanged,
                                    kestrelonAutoShowHUDChanged,
                                    kestrelonCockpitOpacityChanged,
                                    kestrelonActionItemArchiveWindowChanged,
                                    kestrelonCalendarSourceChanged,
                                    kestrelonPreMeetingBriefingChanged,
                                    kestrelonPreMeetingLeadChanged,
                                    kestrelonAIBriefingChanged,
                                    kestrelonPostMeetingWrapUpChanged,
                                    kestrelonCrashReportsChanged,
                                    kestrelonLocalAIEnabledChanged,
                                    kestrelonLocalAIModelChanged,
                                    kestrelonWhisperModelChanged,
                                    kestrelonAIKeySaved,
                                    kestrelonAIKeyRemoved};

} // namespace

class SettingsWindowTest : public QObject
{
    Q_OBJECT

    PrivateHome m_home;
    std::shared_ptr<platform::InMemoryKeychainBackend> m_keychain;
    HeldWork m_work;
    std::vector<SettingsAlert> m_alerts;
    std::deque<int> m_answers;
    QStringList m_log;
    std::unique_ptr<MLSupervisor> m_noWhisper;
    std::unique_ptr<MLSupervisor> m_noLlama;

    std::unique_ptr<SettingsWindowController>
    make(std::function<void(SettingsWindowController::Services&)> adjust = {})
    {
        SettingsWindowController::Services services;
        services.runInBackground = m_work.runner();
        services.installedRAMmib = [] { return qint64(16384); };
        services.availableDiskBytes = [] { return std::optional<qint64>(50'000'000'000); };
        services.audioInputs = [] {
            return std::vector<std::pair<QString, QString>>{
                {QStringLiteral("Built-in Audio"), QStringLiteral("builtin-uid")},
                {QStringLiteral("USB Mic"), QStringLiteral("usb-mic-uid")}};
        };
        services.presentAlert = [this](const SettingsAlert& alert) {
            m_alerts.push_back(alert);
            if (m_answers.empty())
                return 0;
            const int answer = m_answers.front();
            m_answers.pop_front();
            return answer;
        };
        services.openURL = [](const QUrl&) { return true; };
        services.systemCalendarProblem = [] { return QString(); };
        services.cameraDeviceDirectory = m_home.path() + QStringLiteral("/no-cameras");
        services.meetingHistoryDirectory = m_home.path() + QStringLiteral("/history");
        services.outlookSignInAvailable = [] { return true; };
        if (adjust)
            adjust(services);
        // Model processes that are not there: the status queries fail at once.
        services.whisper = m_noWhisper.get();
        services.llama = m_noLlama.get();
        return std::make_unique<SettingsWindowController>(services);
    }

private slots:
    void initTestCase()
    {
        m_keychain = std::make_shared<platform::InMemoryKeychainBackend>();
        platform::Keychain::setBackendForTesting(m_keychain);
        platform::Logger::setTestSink([this](const platform::LogEntry& e) { m_log << e.message; });
        MLSupervisor::Options options;
        options.executableDirectory = m_home.path() + QStringLiteral("/no-binaries");
        const QString container = m_home.path();
        options.container = [container] { return std::optional<QString>(container); };
        m_noWhisper = std::make_unique<MLSupervisor>(MLSupervisor::Binary::whisper, options);
        m_noLlama = std::make_unique<MLSupervisor>(MLSupervisor::Binary::llama, options);
    }

    void cleanupTestCase() { platform::Keychain::setBackendForTesting(nullptr); }

    void init()
    {
        PrivateHome::clearDefaults();
        m_keychain->setAvailable(true);
        m_keychain->remove(APIKeyStore::baseQuery(QStringLiteral("anthropic")));
        m_keychain->remove(APIKeyStore::baseQuery(QStringLiteral("openai")));
        MSGraphTokenStore::clear();
        m_alerts.clear();
        m_answers.clear();
        m_log.clear();
        m_work.drop();
    }

    void sectionNamesRoundTrip()
    {
        for (Section section : SettingsWindowController::allSections)
            QCOMPARE(
                SettingsWindowController::sectionFromRawValue(SettingsWindowController::rawValue(section)),
                std::optional<Section>(section));
        QCOMPARE(SettingsWindowController::sectionFromRawValue(QStringLiteral("General")), std::nullopt);
        QCOMPARE(SettingsWindowController::sectionFromRawValue(QStringLiteral("apikeys")), std::nullopt);
    }

    // The first open shows General; switching keeps the top-left corner and the size; every
    // section is pictured for a look.
    void sectionsSwitchAndArePictured()
    {
        auto settings = make();
        QMainWindow* window = settings->window();
        QCOMPARE(window->windowTitle(), QStringLiteral("kestrelon Settings"));
        settings->showAndActivate();
        QVERIFY(QTest::qWaitForWindowExposed(window, 30000));
        QCOMPARE(settings->currentSection(), Section::general);
        auto* toolbar = window->findChild<QToolBar*>(QStringLiteral("kestrelonSettingsToolbar"));
        QVERIFY(toolbar);
        QCOMPARE(toolbar->actions().size(), 6);
        QVERIFY(toolbar->actions().first()->isChecked());

        window->move(100, 20);
        toolbar->actions().first()->trigger(); // a window taller than the room left moves up once
        QVERIFY(window->screen()->availableGeometry().contains(window->frameGeometry()));
        const QPoint topLeft = window->pos();
        const QSize size = window->size();
        for (Section section : SettingsWindowController::allSections) {
            toolbar->actions()[int(section)]->trigger();
            QCOMPARE(settings->currentSection(), section);
            QVERIFY(settings->sectionView(section)->isVisible());
            QCOMPARE(window->pos(), topLeft);
            QCOMPARE(window->size(), size);
            QVERIFY(!saveSettingsScreenshot(window->grab().toImage(),
                                            QStringLiteral("settings-") +
                                                SettingsWindowController::rawValue(section))
                         .isEmpty());
        }
        // Closing hides the window; reopening keeps the section.
        window->close();
        settings->showAndActivate();
        QCOMPARE(settings->currentSection(), Section::privacy);
    }

    // Every tab's icon is drawn at the toolbar's icon size, none smaller than the others (styles
    // and themes ship some icons only in small sizes).
    void tabIconsShareOneSize()
    {
        auto settings = make();
        auto* toolbar = settings->window()->findChild<QToolBar*>(QStringLiteral("kestrelonSettingsToolbar"));
        QVERIFY(toolbar);
        const QSize size = toolbar->iconSize();
        for (QAction* action : toolbar->actions()) {
            const QIcon icon = action->icon();
            const QSize actual = icon.actualSize(size);
            QVERIFY2(actual.width() == size.width() || actual.height() == size.height(),
                     qPrintable(QStringLiteral("%1: %2x%3")
                                    .arg(action->text())
                                    .arg(actual.width())
                                    .arg(actual.height())));
            // What is painted covers most of the square, not a small glyph in its middle.
            const QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
            QRect painted;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (qAlpha(image.pixel(x, y)) > 64)
                        painted |= QRect(x, y, 1, 1);
            QVERIFY2(std::max(painted.width(), painted.height()) >= image.width() * 2 / 3,
                     qPrintable(QStringLiteral("%1: %2x%3 painted of %4")
                                    .arg(action->text())
                                    .arg(painted.width())
                                    .arg(painted.height())
                                    .arg(image.width())));
        }
    }

    // Captions and status lines read on the window (4.5:1), and the AI briefing switch sits
    // indented under the briefing switch it depends on, its box included.
    void labelsReadAndTheBriefingSwitchIsIndented()
    {
        auto settings = make();
        QMainWindow* window = settings->window();
        settings->showAndActivate();
        QVERIFY(QTest::qWaitForWindowExposed(window, 30000));
        for (Section section : SettingsWindowController::allSections) {
            settings->showSection(section, false);
            for (const QLabel* label : settings->sectionView(section)->findChildren<QLabel*>()) {
                if (!label->isVisible() || !label->isEnabled() || label->text().trimmed().isEmpty() ||
                    !label->pixmap().isNull())
                    continue;
                const QColor text = label->palette().color(QPalette::Active, label->foregroundRole());
                const QColor back = window->palette().color(QPalette::Active, QPalette::Window);
                QVERIFY2(BrandPalette::contrastRatio(text, back) >= BrandPalette::minimumTextContrast,
                         qPrintable(QStringLiteral("%1: %2 on %3 (%4:1)")
                                        .arg(label->text().left(40), text.name(QColor::HexArgb), back.name())
                                        .arg(BrandPalette::contrastRatio(text, back), 0, 'f', 2)));
            }
        }
        settings->showSection(Section::calendar, false);
        const int briefingLeft = settings->preMeetingCheckbox->mapTo(window, QPoint(0, 0)).x();
        const int aiLeft = settings->aiBriefingCheckbox->mapTo(window, QPoint(0, 0)).x();
        QVERIFY2(aiLeft >= briefingLeft + 12,
                 qPrintable(QStringLiteral("%1 against %2").arg(aiLeft).arg(briefingLeft)));
        QVERIFY(!saveSettingsScreenshot(window->grab().toImage(), QStringLiteral("settings-calendar-indent"))
                     .isEmpty());
    }

    void everySectionFitsA768PixelScreen_data()
    {
        QTest::addColumn<int>("section");
        for (Section section : SettingsWindowController::allSections)
            QTest::newRow(qPrintable(SettingsWindowController::rawValue(section))) << int(section);
    }

    // On a 1366x768 screen the window stays inside the free area, and scrolling reaches the last
    // control of every section (the model downloads and "Clear all meeting history…" included).
    void everySectionFitsA768PixelScreen()
    {
        QFETCH(int, section);
        auto settings = make();
        QMainWindow* window = settings->window();
        QCOMPARE(window->screen()->size(), QSize(1366, 768)); // the test's own screen
        settings->showAndActivate();
        QVERIFY(QTest::qWaitForWindowExposed(window, 30000));
        settings->showSection(Section(section), false);
        const QRect free = window->screen()->availableGeometry();
        QVERIFY2(free.contains(window->frameGeometry()),
                 qPrintable(QStringLiteral("frame %1,%2 %3x%4")
                                .arg(window->frameGeometry().x())
                                .arg(window->frameGeometry().y())
                                .arg(window->frameGeometry().width())
                                .arg(window->frameGeometry().height())));

        // The lowest control of the section, scrolled into view, lies wholly inside the viewport.
        QWidget* view = settings->sectionView(Section(section));
        QWidget* last = nullptr;
        auto bottom = [view](QWidget* w) { return w->mapTo(view, QPoint(0, w->height())).y(); };
        for (QWidget* control : view->findChildren<QWidget*>())
            if (control->isVisibleTo(view) && control->focusPolicy() != Qt::NoFocus &&
                (!last || bottom(control) > bottom(last)))
                last = control;
        QVERIFY(last);
        auto* scroll = window->findChild<QScrollArea*>();
        QVERIFY(scroll);
        scroll->ensureWidgetVisible(last, 0, 0);
        QApplication::processEvents();
        const QRect inViewport(last->mapTo(scroll->viewport(), QPoint(0, 0)), last->size());
        QVERIFY2(scroll->viewport()->rect().contains(inViewport),
                 qPrintable(last->metaObject()->className() + QStringLiteral(" ") + last->objectName()));
        if (Section(section) == Section::privacy)
            QCOMPARE(last, settings->clearAllHistoryBtn);
        saveSettingsScreenshot(window->grab().toImage(),
                               QStringLiteral("settings-768-") +
                                   SettingsWindowController::rawValue(Section(section)));
    }

    void controlsWritePreferencesAndPost_data()
    {
        QTest::addColumn<int>("row");
        for (std::size_t i = 0; i < controlCases().size(); ++i)
            QTest::newRow(controlCases()[i].name) << int(i);
    }

    // Every control writes its preference at once and posts its notification exactly once (or
    // nothing, for the switches that post nothing).
    void controlsWritePreferencesAndPost()
    {
        QFETCH(int, row);
        const ControlCase& c = controlCases()[std::size_t(row)];
        auto settings = make();
        NotificationRecorder recorder(kAllNotifications);
        c.act(*settings);
        QCOMPARE(c.readBack(), c.expected);
        QStringList expected;
        if (!c.notification.isEmpty())
            expected << c.notification;
        if (QByteArray(c.name) == "general/system default microphone")
            expected << c.notification; // one for each choice
        QCOMPARE(recorder.names(), expected);
    }

    // Turning start at login on writes the autostart entry and posts nothing; off removes it.
    void startAtLoginFollowsTheAutostartEntry()
    {
        auto settings = make();
        NotificationRecorder recorder(kAllNotifications);
        settings->startAtLoginCheckbox->click();
        QVERIFY(QFile::exists(LoginItemPreference::autostartEntryPath()));
        QVERIFY(settings->startAtLoginCheckbox->isChecked());
        settings->startAtLoginCheckbox->click();
        QVERIFY(!QFile::exists(LoginItemPreference::autostartEntryPath()));
        QVERIFY(!settings->startAtLoginCheckbox->isChecked());
        QVERIFY(recorder.posted.empty());
        QVERIFY(m_log.contains(QStringLiteral("Start at login set to 1")));
    }

    void initialSelections_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("control");
        QTest::addColumn<int>("index");
        QTest::newRow("opacity 0.92") << "kestrelonCockpitOpacity" << QVariant(0.92) << "opacity" << 1;
        QTest::newRow("opacity 0.3") << "kestrelonCockpitOpacity" << QVariant(0.3) << "opacity" << 4;
        QTest::newRow("opacity 0.84") << "kestrelonCockpitOpacity" << QVariant(0.84) << "opacity" << 1;
        QTest::newRow("opacity 0.5 tie") << "kestrelonCockpitOpacity" << QVariant(0.5) << "opacity" << 3;
        QTest::newRow("archive 86400")
            << "kestrelonActionItemArchiveWindowSeconds" << QVariant(86400.0) << "archive" << 0;
        QTest::newRow("archive never")
            << "kestrelonActionItemArchiveWindowSeconds" << QVariant(0.0) << "archive" << 2;
        QTest::newRow("lead 7") << "kestrelonPreMeetingLeadMinutes" << QVariant(7) << "lead" << 0;
        QTest::newRow("lead 0") << "kestrelonPreMeetingLeadMinutes" << QVariant(0) << "lead" << 0;
        QTest::newRow("lead 20") << "kestrelonPreMeetingLeadMinutes" << QVariant(20) << "lead" << 3;
        QTest::newRow("mic stored") << "kestrelonTranscriptionInputDeviceUID" << QVariant("usb-mic-uid")
                                    << "mic" << 2;
    }

    // Controls open on the stored value; a value that is not a choice is shown as the first
    // choice without being changed.
    void initialSelections()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(QString, control);
        QFETCH(int, index);
        UserDefaults::standard().setValue(key, stored);
        auto settings = make();
        const int shown =
            control == QLatin1String("opacity")   ? settings->cockpitOpacitySegmented->selectedSegment()
            : control == QLatin1String("archive") ? settings->actionItemArchivePopup->currentIndex()
            : control == QLatin1String("lead")    ? settings->preMeetingLeadPopup->currentIndex()
                                                  : settings->transcriptionInputPopup->currentIndex();
        QCOMPARE(shown, index);
        QCOMPARE(UserDefaults::standard().object(key), stored);
    }

    // A stored microphone that is gone falls back to the system default, is forgotten and
    // announced once.
    void missingMicrophoneIsForgotten()
    {
        UserDefaults::standard().setValue(QStringLiteral("kestrelonTranscriptionInputDeviceUID"),
                                          QStringLiteral("unplugged"));
        NotificationRecorder recorder({kestrelonTranscriptionInputDeviceChanged});
        auto settings = make([](SettingsWindowController::Services& s) {
            s.audioInputs = [] { return std::vector<std::pair<QString, QString>>{}; };
        });
        QCOMPARE(settings->transcriptionInputPopup->count(), 1);
        QCOMPARE(settings->transcriptionInputPopup->currentText(), QStringLiteral("System default"));
        QVERIFY(!UserDefaults::standard().contains(QStringLiteral("kestrelonTranscriptionInputDeviceUID")));
        QCOMPARE(recorder.posted.size(), std::size_t(1));
    }

    // Keys: trimmed, stored, announced with the provider; the row shows the stored state and
    // the key never reaches the log.
    void apiKeysSaveAndRemove()
    {
        auto settings = make();
        QCOMPARE(settings->anthropicStatus->text(), QStringLiteral("Not set"));
        QVERIFY(settings->anthropicRemoveBtn->isHidden());
        settings->anthropicField->setText(QStringLiteral(" \t\n "));
        QVERIFY(!settings->saveAnthropicBtn->isEnabled());
        emit settings->anthropicField->returnPressed();
        QVERIFY(!APIKeyStore::exists(QStringLiteral("anthropic")));

        NotificationRecorder recorder({kestrelonAIKeySaved, kestrelonAIKeyRemoved});
        settings->anthropicField->setText(QStringLiteral("  sk-ant-secret-1\n"));
        QVERIFY(settings->saveAnthropicBtn->isEnabled());
        QVERIFY(!settings->saveOpenAIBtn->isEnabled());
        settings->saveAnthropicBtn->click();
        QCOMPARE(APIKeyStore::get(QStringLiteral("anthropic")),
                 std::optional<QString>(QStringLiteral("sk-ant-secret-1")));
        QCOMPARE(settings->anthropicField->text(), QString());
        QCOMPARE(settings->anthropicField->placeholderText(),
                 QStringLiteral("•••••• (saved — type to replace)"));
        QCOMPARE(settings->anthropicStatus->text(), QStringLiteral("Configured ✓"));
        QVERIFY(!settings->anthropicRemoveBtn->isHidden());
        QVERIFY(!settings->saveAnthropicBtn->isEnabled());
        QCOMPARE(recorder.names(), QStringList{kestrelonAIKeySaved});
        QCOMPARE(recorder.posted[0].userInfo,
                 (QVariantMap{{QStringLiteral("provider"), QStringLiteral("anthropic")}}));

        settings->anthropicRemoveBtn->click();
        QVERIFY(!APIKeyStore::exists(QStringLiteral("anthropic")));
        QCOMPARE(settings->anthropicStatus->text(), QStringLiteral("Not set"));
        QCOMPARE(settings->anthropicField->placeholderText(), QStringLiteral("sk-ant-..."));
        QCOMPARE(recorder.names(), (QStringList{kestrelonAIKeySaved, kestrelonAIKeyRemoved}));
        for (const QString& line : std::as_const(m_log))
            QVERIFY2(!line.contains(QLatin1String("sk-ant-secret-1")), qPrintable(line));
    }

    // A key the keyring refuses is reported, kept in the field and never announced as saved.
    void failedKeySaveSaysSo()
    {
        auto settings = make();
        m_keychain->setAvailable(false);
        NotificationRecorder recorder({kestrelonAIKeySaved});
        settings->openaiField->setText(QStringLiteral("sk-openai-2"));
        settings->saveOpenAIBtn->click();
        QCOMPARE(settings->openaiStatus->text(), QStringLiteral("Couldn't save key"));
        QCOMPARE(settings->openaiField->text(), QStringLiteral("sk-openai-2"));
        QVERIFY(recorder.posted.empty());
        QVERIFY(!m_log.contains(QStringLiteral("OpenAI API key saved")));
        QCOMPARE(m_alerts.size(), std::size_t(1));
        QCOMPARE(m_alerts[0].message, QStringLiteral("Couldn't save the API key"));
        QVERIFY(!m_alerts[0].informativeText.contains(QLatin1String("sk-openai-2")));

        // The alert closes and the window is active again: the key and the failure stay.
        QEvent activate(QEvent::WindowActivate);
        QCoreApplication::sendEvent(settings->window(), &activate);
        QCOMPARE(settings->openaiField->text(), QStringLiteral("sk-openai-2"));
        QCOMPARE(settings->openaiStatus->text(), QStringLiteral("Couldn't save key"));
        QVERIFY(settings->saveOpenAIBtn->isEnabled());
        settings->showSection(Section::apiKeys, false);
        saveSettingsScreenshot(settings->window()->grab().toImage(),
                               QStringLiteral("settings-apiKeys-save-failed"));
        // The failure reads on the window, drawn in its own colour.
        const QLabel* status = settings->openaiStatus;
        const QColor drawn = status->palette().color(QPalette::Active, status->foregroundRole());
        const QColor window = settings->window()->palette().color(QPalette::Active, QPalette::Window);
        QVERIFY2(BrandPalette::contrastRatio(drawn, window) >= BrandPalette::minimumTextContrast,
                 qPrintable(drawn.name(QColor::HexArgb)));
        QVERIFY(drawn.red() > drawn.green() + 60);

        // Saved once the keyring takes it: the row is reloaded as usual.
        m_keychain->setAvailable(true);
        settings->saveOpenAIBtn->click();
        QCOMPARE(settings->openaiStatus->text(), QStringLiteral("Configured ✓"));
        QCOMPARE(settings->openaiField->text(), QString());
        QCoreApplication::sendEvent(settings->window(), &activate);
        QCOMPARE(settings->openaiStatus->text(), QStringLiteral("Configured ✓"));
    }

    // The Outlook row follows the source and the stored sign-in.
    void outlookRowStates()
    {
        using Result = SettingsWindowController::Services::OutlookResult;
        std::function<void(const Result&)> pending;
        auto settings = make([&pending](SettingsWindowController::Services& s) {
            s.connectOutlook = [&pending](std::function<void(const Result&)> done) {
                pending = std::move(done);
            };
        });
        settings->showSection(Section::calendar, false);
        QWidget* window = settings->window();
        QVERIFY(!settings->outlookConnectBtn->isVisibleTo(window));
        QVERIFY(!settings->outlookDisconnectBtn->isVisibleTo(window));
        QCOMPARE(settings->outlookStatusLabel->text(), QString());
        QVERIFY(!settings->outlookUnavailableLabel->isVisibleTo(window));

        settings->calendarSourceSegmented->segment(1)->click();
        QVERIFY(settings->outlookConnectBtn->isVisibleTo(window));
        QCOMPARE(settings->outlookStatusLabel->text(), QStringLiteral("Not connected"));

        // Cancelled: back to signed out without an alert.
        NotificationRecorder recorder({kestrelonCalendarSourceChanged});
        settings->outlookConnectBtn->click();
        QVERIFY(!settings->outlookConnectBtn->isEnabled());
        QCOMPARE(settings->outlookStatusLabel->text(), QStringLiteral("Connecting…"));
        pending({false, true, QStringLiteral("Outlook sign-in was cancelled.")});
        QCOMPARE(settings->outlookStatusLabel->text(), QStringLiteral("Not connected"));
        QVERIFY(settings->outlookConnectBtn->isEnabled());
        QVERIFY(m_alerts.empty());

        // Failed: an alert with the reason.
        settings->outlookConnectBtn->click();
        pending({false, false, QStringLiteral("Token exchange failed: HTTP 400")});
        QCOMPARE(m_alerts.size(), std::size_t(1));
        QCOMPARE(m_alerts[0].message, QStringLiteral("Couldn't connect Outlook"));
        QCOMPARE(m_alerts[0].informativeText, QStringLiteral("Token exchange failed: HTTP 400"));
        QVERIFY(recorder.posted.empty());

        // Signed in: the e-mail and Disconnect, and the shell hears of it.
        MSGraphTokenBundle bundle;
        bundle.accessToken = QStringLiteral("at");
        bundle.refreshToken = QStringLiteral("rt");
        bundle.accessTokenExpiresAt = QDateTime::currentDateTimeUtc().addSecs(3600);
        bundle.account = {QStringLiteral("id-1"), QStringLiteral("ada@example.com"), QStringLiteral("Ada")};
        settings->outlookConnectBtn->click();
        QVERIFY(!MSGraphTokenStore::save(bundle));
        pending({true, false, QString()});
        QCOMPARE(settings->outlookStatusLabel->text(), QStringLiteral("Connected as ada@example.com"));
        QVERIFY(settings->outlookDisconnectBtn->isVisibleTo(window));
        QVERIFY(!settings->outlookConnectBtn->isVisibleTo(window));
        QCOMPARE(recorder.posted.size(), std::size_t(1));

        settings->outlookDisconnectBtn->click();
        QVERIFY(!MSGraphTokenStore::load());
        QCOMPARE(settings->outlookStatusLabel->text(), QStringLiteral("Not connected"));
        QCOMPARE(CalendarSource::current(), CalendarSource::outlook);
        QCOMPARE(recorder.posted.size(), std::size_t(2));
        saveSettingsScreenshot(window->grab().toImage(), QStringLiteral("settings-calendar-outlook"));

        // Back to the system calendar: the Outlook row goes.
        settings->calendarSourceSegmented->segment(0)->click();
        QVERIFY(!settings->outlookConnectBtn->isVisibleTo(window));
        QCOMPARE(settings->outlookStatusLabel->text(), QString());
    }

    // A build without a Microsoft client id says so where the source is chosen, at every font
    // scale, and offers no sign-in that cannot work; a source chosen earlier can still be left.
    void outlookWithoutAClientIDIsNotOffered()
    {
        atEachFontScale([&](double scale) {
            CalendarSource::setCurrent(CalendarSource::apple);
            bool connectAsked = false;
            auto settings = make([&connectAsked](SettingsWindowController::Services& s) {
                s.outlookSignInAvailable = [] { return false; };
                s.connectOutlook = [&connectAsked](auto) { connectAsked = true; };
            });
            settings->showAndActivate();
            settings->showSection(Section::calendar, false);
            QWidget* window = settings->window();
            QVERIFY(settings->outlookUnavailableLabel->isVisibleTo(window));
            QLabel* unavailable = settings->outlookUnavailableLabel;
            QVERIFY(unavailable->text().contains(QLatin1String("no Microsoft client id")));
            QVERIFY(unavailable->height() >= unavailable->heightForWidth(unavailable->width())); // whole
            QAbstractButton* outlook = settings->calendarSourceSegmented->segment(1);
            QVERIFY(!outlook->isEnabled());
            outlook->click();
            QCOMPARE(CalendarSource::current(), CalendarSource::apple);
            saveSettingsScreenshot(window->grab().toImage(),
                                   QStringLiteral("settings-calendar-no-client-id-x%1").arg(scale));

            // Chosen before this build: shown as such, no Connect, and System Calendar can be chosen.
            CalendarSource::setCurrent(CalendarSource::outlook);
            settings->reloadCalendarSource();
            QVERIFY(outlook->isEnabled());
            QCOMPARE(settings->outlookStatusLabel->text(), QStringLiteral("Not available in this build"));
            QVERIFY(!settings->outlookConnectBtn->isEnabled());
            settings->outlookConnectBtn->click();
            QVERIFY(!connectAsked);
            settings->calendarSourceSegmented->segment(0)->click();
            QCOMPARE(CalendarSource::current(), CalendarSource::apple);
            QVERIFY(!outlook->isEnabled());
            settings->window()->close();
        });
    }

    // The pre-meeting hints describe what the application does: the control pill offers the
    // briefing; there is no countdown banner to promise.
    void preMeetingHintsSayWhatHappens()
    {
        auto settings = make();
        settings->showSection(Section::calendar, false);
        QStringList hints;
        for (const QLabel* label : settings->sectionView(Section::calendar)->findChildren<QLabel*>())
            hints << label->text();
        const QString all = hints.join(QLatin1Char('\n'));
        QVERIFY2(!all.contains(QLatin1String("banner"), Qt::CaseInsensitive), qPrintable(all));
        QVERIFY(all.contains(QLatin1String("control pill shows with a briefing button")));
    }

    // Without Evolution Data Server the system calendar says what to install.
    void missingSystemCalendarIsExplained()
    {
        auto settings = make([](SettingsWindowController::Services& s) {
            s.systemCalendarProblem = [] {
                return QStringLiteral("The system calendar needs Evolution Data Server: install the package "
                                      "evolution-data-server.");
            };
        });
        settings->showSection(Section::calendar, false);
        m_work.runAll();
        QVERIFY(settings->systemCalendarStatusLabel->isVisibleTo(settings->window()));
        QVERIFY(settings->systemCalendarStatusLabel->text().contains(QLatin1String("evolution-data-server")));
        saveSettingsScreenshot(settings->window()->grab().toImage(),
                               QStringLiteral("settings-calendar-no-eds"));
        settings->calendarSourceSegmented->segment(1)->click();
        QVERIFY(!settings->systemCalendarStatusLabel->isVisibleTo(settings->window()));
    }

    // Background controls: rows follow the mode, the banner stays dismissed, Remove and
    // templates behave as the page describes.
    void backgroundControls()
    {
        auto settings = make();
        settings->showSection(Section::video, false);
        QWidget* window = settings->window();
        QVERIFY(settings->backgroundOnboardingBanner->isVisibleTo(window));
        QVERIFY(!settings->backgroundBlurLevelRow->isVisibleTo(window));

        choose(settings->backgroundModePopup, 1);
        QVERIFY(!settings->backgroundOnboardingBanner->isVisibleTo(window));
        QVERIFY(settings->backgroundBlurLevelRow->isVisibleTo(window));
        QVERIFY(!settings->backgroundCuratedRow->isVisibleTo(window));
        settings->backgroundBlurSlider->setValue(4);
        QCOMPARE(BackgroundPreference::blurRadius(), 4.0);
        QCOMPARE(settings->backgroundBlurValueLabel->text(), QStringLiteral("4 pt"));

        choose(settings->backgroundModePopup, 2);
        QVERIFY(settings->backgroundCuratedRow->isVisibleTo(window));
        QVERIFY(settings->backgroundImagePickBtn->isVisibleTo(window));
        QVERIFY(!settings->backgroundImageRemoveBtn->isVisibleTo(window));
        QVERIFY(!settings->backgroundRecentsRow->isVisibleTo(window));

        // A template: imported, mode image, the thumbnail and the recents show.
        settings->backgroundCuratedButtons[1]->click();
        QVERIFY(BackgroundImageStore::hasCustomImage());
        QCOMPARE(BackgroundPreference::mode(), BackgroundPreference::Mode::image);
        QVERIFY(settings->backgroundImageRemoveBtn->isVisibleTo(window));
        QVERIFY(settings->backgroundRecentsRow->isVisibleTo(window));
        QVERIFY(m_log.contains(QStringLiteral("Background curated → Sky")));
        saveSettingsScreenshot(window->grab().toImage(), QStringLiteral("settings-video-image"));

        // Remove while blur keeps blur; while image it falls back to none.
        choose(settings->backgroundModePopup, 1);
        settings->backgroundImageRemoveBtn->click();
        QCOMPARE(BackgroundPreference::mode(), BackgroundPreference::Mode::blur);
        QVERIFY(!BackgroundImageStore::hasCustomImage());
        settings->backgroundCuratedButtons[0]->click();
        settings->backgroundImageRemoveBtn->click();
        QCOMPARE(BackgroundPreference::mode(), BackgroundPreference::Mode::none);
        QCOMPARE(settings->backgroundModePopup->currentIndex(), 0);

        // The banner: dismissed for good.
        QVERIFY(settings->backgroundOnboardingBanner->isVisibleTo(window));
        settings->backgroundOnboardingDismissBtn->click();
        QVERIFY(!settings->backgroundOnboardingBanner->isVisibleTo(window));
        auto again = make();
        QVERIFY(!again->backgroundOnboardingBanner->isVisibleTo(again->window()));
    }

    void clearAllMeetingHistory_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<QString>("message");
        QTest::newRow("none") << 0 << "Cleared 0 meeting history files.";
        QTest::newRow("one") << 1 << "Cleared 1 meeting history file.";
        QTest::newRow("two") << 2 << "Cleared 2 meeting history files.";
    }

    void clearAllMeetingHistory()
    {
        QFETCH(int, files);
        QFETCH(QString, message);
        // The history store's own folder: the window clears through the store.
        const QString dir = MeetingHistoryStore::storageDir();
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        for (int i = 0; i < files; ++i) {
            QFile f(dir + QStringLiteral("/%1.json").arg(i));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // Not the store's history files.
        for (const char* other : {"notes.txt", "Upper.JSON"}) {
            QFile f(dir + u'/' + QLatin1String(other));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        auto settings = make();

        // Cancel leaves every file.
        m_answers = {1};
        settings->clearAllMeetingHistoryClicked();
        QCOMPARE(m_alerts.size(), std::size_t(1));
        QCOMPARE(QDir(dir).entryList(QDir::Files).size(), files + 2);

        m_answers = {0, 0};
        settings->clearAllMeetingHistoryClicked();
        QCOMPARE(m_alerts.size(), std::size_t(3));
        QCOMPARE(m_alerts[2].message, message);
        QCOMPARE(QDir(dir).entryList(QDir::Files, QDir::Name),
                 (QStringList{QStringLiteral("Upper.JSON"), QStringLiteral("notes.txt")}));
    }

    // The wrap-up's hint says what happens after a calendar meeting: the recap waits on the pill
    // for as long as it stays available; no window pops up by itself.
    void wrapUpHintSaysWhatHappens()
    {
        auto settings = make();
        settings->showSection(SettingsWindowController::Section::calendar, false);
        QString hint;
        for (QLabel* label : settings->window()->findChildren<QLabel*>())
            if (label->text().contains(QStringLiteral("After a calendar-backed meeting ends")))
                hint = label->text();
        QVERIFY2(!hint.isEmpty(), "no hint about the wrap-up");
        const auto minutes =
            std::chrono::duration_cast<std::chrono::minutes>(RecapAvailabilityStore::autoClearAfter).count();
        QVERIFY2(hint.contains(QStringLiteral("pill")) && hint.contains(QStringLiteral("%1 minutes").arg(minutes)),
                 qPrintable(hint));
        QVERIFY2(!hint.contains(QStringLiteral("pop")), qPrintable(hint));
    }

    // Enter in an alert that deletes what cannot be restored answers "Cancel".
    void enterInADestructiveAlertCancels()
    {
        const QString dir = MeetingHistoryStore::storageDir();
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        QFile kept(dir + QStringLiteral("/kept.json"));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.close();
        // The window's own alerts, not the recording stand-in.
        auto settings = make([](SettingsWindowController::Services& s) { s.presentAlert = nullptr; });
        settings->showSection(SettingsWindowController::Section::privacy, false);
        settings->window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(settings->window(), 30000));
        EnterInMessageBox enter;
        settings->clearAllHistoryBtn->click();
        QCOMPARE(*enter.defaultButton, QStringLiteral("Cancel"));
        QVERIFY(kept.exists());
        settings->window()->close();
    }

    // The hints name the real folders of this user.
    void privacyHintsNameTheFolders()
    {
        auto settings = make();
        const auto labels = settings->sectionView(Section::privacy)->findChildren<QLabel*>();
        bool learning = false;
        bool history = false;
        for (QLabel* label : labels) {
            learning |= label->text().contains(FeedbackStore::storageDir());
            history |= label->text().contains(m_home.path() + QStringLiteral("/history"));
        }
        QVERIFY(learning);
        QVERIFY(history);
        QVERIFY(settings->learningCheckbox->isChecked()); // never set: on
    }
};

KESTRELON_TEST_MAIN_1366x768(SettingsWindowTest)
#include "tst_settings_window.moc"
