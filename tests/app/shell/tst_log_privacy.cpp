// Logs leave the machine with bug reports: a whole meeting through the application delegate
// (the agent's configuration with a loadout for it, the system calendar read by the calendar
// monitor, the call's signals, a transcript the analyzers read, the end and the wrap-up) leaves no
// meeting title, attendee, calendar name or transcript text in any log line, in the log file or
// in the ring a bug report reads, and the lines speak of what happens on this system.
#include "AppDelegate.h"
#include "CalendarEvent.h"
#include "CalendarMonitor.h"
#include "EDSTestCalendar.h"
#include "ExtensionStatusController.h"
#include "FakeMeetingSignals.h"
#include "HUDController.h"
#include "MeetingPreference.h"
#include "MeetingStateMonitor.h"
#include "PrivateHome.h"
#include "QuestionStore.h"
#include "RecapAvailabilityStore.h"
#include "TranscriptStore.h"
#include "WrapUpWindow.h"
#include "WrapUpWindowController.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/Paths.h"
#include "services/SystemExtensions.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTest>
#include <mutex>

using namespace std::chrono_literals;

namespace {

class NoExtensions : public platform::SystemExtensionManager
{
public:
    void submitRequest(std::shared_ptr<platform::SystemExtensionRequest>) override {}
};

// What a meeting holds that is nobody else's business.
const QStringList kPrivate{QStringLiteral("Orchid"),        QStringLiteral("Whitlock"),
                           QStringLiteral("dana.whitlock"), QStringLiteral("Quillfeather"),
                           QStringLiteral("Zanzibar"),      QStringLiteral("marmalade")};

// Words the log of another system would use for what happens here.
const QStringList kOtherSystemsWords{
    QStringLiteral("OSStatus"),    QStringLiteral("CMIO"),          QStringLiteral("LaunchAgent"),
    QStringLiteral("XPC"),         QStringLiteral("IOSurface"),     QStringLiteral("Mach service"),
    QStringLiteral("AVCapture"),   QStringLiteral("Apple Silicon"), QStringLiteral("is nil"),
    QStringLiteral("ErrorDomain"), QStringLiteral("SCStream"),      QStringLiteral("SCShareableContent"),
    QStringLiteral("NSImage")};

QByteArray stamp(const QDateTime& t)
{
    return t.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
}

// The meeting as a calendar application writes it into the system calendar.
QByteArray orchidMeeting()
{
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-60);
    return "BEGIN:VEVENT\r\nUID:ev-privacy\r\nDTSTAMP:" + stamp(start) + "\r\nDTSTART:" + stamp(start) +
           "\r\nDTEND:" + stamp(start.addSecs(1800)) +
           "\r\nSUMMARY:Orchid merger kickoff\r\n"
           "ORGANIZER;CN=Dana Whitlock:mailto:dana.whitlock@example.org\r\n"
           "ATTENDEE;CN=Dana Whitlock:mailto:dana.whitlock@example.org\r\n"
           "ATTENDEE;CN=Rui Quillfeather:mailto:rui@quillfeather.example\r\n"
           "DESCRIPTION:- Orchid term sheet\\n- Zanzibar office\r\n"
           "LOCATION:Quillfeather room\r\nEND:VEVENT\r\n";
}

} // namespace

class LogPrivacyTest : public QObject
{
    Q_OBJECT
    const bool m_soundServerKept = PrivateHome::keepSoundServer();
    PrivateHome m_home;
    NoExtensions m_extensions;
    std::unique_ptr<ExtensionStatusController> m_extensionStatus;
    std::mutex m_mutex;
    QStringList m_lines;

    QStringList lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private slots:
    void initTestCase()
    {
        qputenv("KESTRELON_LOG_DEBUG", "1");
        platform::Logger::setTestSink([this](const platform::LogEntry& entry) {
            std::lock_guard lock(m_mutex);
            m_lines << entry.message;
        });
    }
    void cleanupTestCase() { platform::Logger::setTestSink(nullptr); }

    void aMeetingLeavesNothingOfItsContentInTheLogs()
    {
        const QJsonObject card{{"id", "deal-card"},
                               {"kind", "test_card"},
                               {"name", "deal-card"},
                               {"enabled", true},
                               {"position", QJsonObject{{"x", 0.1}, {"y", 0.1}}},
                               {"size", QJsonObject{{"width", 0.2}, {"height", 0.2}}},
                               {"render_target", "public"}};
        const QJsonObject config{
            {"widgets", QJsonArray{card}},
            {"loadouts", QJsonArray{QJsonObject{{"id", "l1"},
                                                {"user_id", "u1"},
                                                {"name", "Deal room"},
                                                {"match_pattern", "orchid"},
                                                {"widget_ids", QJsonArray{"deal-card"}}}}}};
        const QString configPath = QDir(m_home.path()).filePath(QStringLiteral("agent-config.json"));
        QFile file(configPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(config).toJson());
        file.close();

        ExtensionStatusController::Dependencies extensions;
        extensions.manager = &m_extensions;
        extensions.listDevices = [] { return std::vector<ExtensionStatusController::CameraDevice>(); };
        m_extensionStatus = std::make_unique<ExtensionStatusController>(extensions);
        auto signals_ = std::make_shared<FakeMeetingSignals>();
        AppDelegateConfiguration configuration;
        configuration.agent.baseEnvironment = QProcessEnvironment::systemEnvironment();
        configuration.agent.baseEnvironment.insert(QStringLiteral("KESTRELON_AGENT_CONFIG"), configPath);
        configuration.agent.baseEnvironment.insert(QStringLiteral("KESTRELON_AGENT_INTERVAL_MS"),
                                                   QStringLiteral("600000"));
        configuration.agent.stopGrace = 1000ms;
        configuration.meetingSignals = signals_;
        configuration.extensionStatus = m_extensionStatus.get();
        MeetingPreference::setTranscriptionEnabled(true);
        // The calendar, named by its owner's address as accounts often name theirs, is read by the
        // calendar monitor the pre-meeting briefing runs.
        QString error;
        const QString calendar = EDSTestCalendar::create(QStringLiteral("dana.whitlock@example.org"), &error);
        QVERIFY2(!calendar.isEmpty(), qPrintable(error));
        const auto removeCalendar = qScopeGuard([&] { EDSTestCalendar::remove(calendar); });
        QVERIFY2(EDSTestCalendar::put(calendar, orchidMeeting(), false, &error), qPrintable(error));
        MeetingPreference::setPreMeetingBriefing(true);
        auto delegate = std::make_unique<AppDelegate>(std::move(configuration));
        delegate->setInstanceDirectory(QDir(m_home.path()).filePath(QStringLiteral("instance")));
        delegate->applicationDidFinishLaunching();
        QTRY_VERIFY_WITH_TIMEOUT(delegate->hud().configurationCount() >= 1, 20000);

        // The calendar names the meeting, the call starts in a window titled after it.
        QTRY_VERIFY_WITH_TIMEOUT(delegate->calendarMonitor(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(delegate->calendarMonitor()->snapshot().inProgress, 30000);
        QCOMPARE(delegate->calendarMonitor()->snapshot().inProgress->title,
                 QStringLiteral("Orchid merger kickoff"));
        QVERIFY(!lines().filter(QStringLiteral("tick: 1 events")).isEmpty());
        signals_->setFrontmost(QStringLiteral("zoom"));
        signals_->setCamera(true);
        signals_->setWindow(QStringLiteral("Orchid merger kickoff - Zoom"));
        QTRY_COMPARE_WITH_TIMEOUT(delegate->meetingMonitor().phase(), MeetingPhase::foreground, 10000);
        QTRY_VERIFY(delegate->meetingMonitor().lastActiveMeeting());
        // The loadout matched the meeting's title: the card alone goes to the camera.
        QTRY_COMPARE(lines().filter(QStringLiteral("Loadout 'Deal room' matched")).size() >= 1, true);

        // Words of the call, a question to the user among them, once the meeting's transcript
        // has started (its start clears what came before).
        QTRY_VERIFY_WITH_TIMEOUT(!lines().filter(QStringLiteral("Live transcription session started")).isEmpty(),
                                 10000);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        TranscriptStore::shared().appendFinal(
            QStringLiteral("Dana, can you send the Zanzibar marmalade numbers before Friday?"), now);
        TranscriptStore::shared().updatePending(QStringLiteral("I will send the Orchid deck tomorrow"), now);
        // The question detector read them and offers the question.
        QTRY_VERIFY_WITH_TIMEOUT(QuestionStore::shared().current(), 10000);

        delegate->meetingMonitor().endMeetingManually();
        QTRY_COMPARE_WITH_TIMEOUT(delegate->meetingMonitor().phase(), MeetingPhase::postMeeting, 10000);
        signals_->setCamera(false);
        signals_->setFrontmost({});
        signals_->setWindow({});
        // The recap of the meeting: the wrap-up seeded with its items and transcript.
        QTRY_VERIFY_WITH_TIMEOUT(RecapAvailabilityStore::shared().currentEvent(), 10000);
        delegate->openRecapNow();
        QTRY_VERIFY(delegate->wrapUpWindowController()->window() &&
                    delegate->wrapUpWindowController()->window()->panel->isVisible());
        delegate->wrapUpWindowController()->forceDismiss();
        delegate->applicationWillTerminate();
        delegate.reset();
        MeetingPreference::setTranscriptionEnabled(false);
        MeetingPreference::setPreMeetingBriefing(false);

        QString fileText;
        const QDir logs(platform::paths::stateDirectory() + QStringLiteral("/logs"));
        for (const QString& name : logs.entryList(QDir::Files)) {
            QFile log(logs.filePath(name));
            QVERIFY(log.open(QIODevice::ReadOnly));
            fileText += QString::fromUtf8(log.readAll());
        }
        QVERIFY2(fileText.contains(QStringLiteral("Loadout 'Deal room' matched")), "no log file written");
        QStringList ring;
        for (const platform::LogEntry& entry : platform::Logger::recentEntries(15min))
            ring << entry.message;
        const QString everyLine = lines().join(u'\n');
        for (const QString& word : kPrivate) {
            for (const QString& line : lines())
                QVERIFY2(!line.contains(word, Qt::CaseInsensitive), qPrintable(line));
            QVERIFY2(!fileText.contains(word, Qt::CaseInsensitive), qPrintable(word));
            QVERIFY2(!ring.join(u'\n').contains(word, Qt::CaseInsensitive), qPrintable(word));
        }
        QVERIFY(!everyLine.isEmpty());
        // The file's lines carry each line's category too.
        for (const QString& word : kOtherSystemsWords)
            for (const QString& line : lines() + fileText.split(u'\n'))
                QVERIFY2(!line.contains(word), qPrintable(line));
    }
};

QTEST_MAIN(LogPrivacyTest)
#include "tst_log_privacy.moc"
