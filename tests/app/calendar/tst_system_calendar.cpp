#include "CalendarMonitor.h"
#include "EDSTestCalendar.h"
#include "EventKitProvider.h"
#include "GraphPeer.h"
#include "MSGraphCalendarProvider.h"
#include "MSGraphClient.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "keychain/InMemoryKeychainBackend.h"
#include "keychain/Keychain.h"
#include "net/URLPolicy.h"

#include <QDir>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

using namespace std::chrono_literals;

namespace {

QByteArray stamp(const QDateTime& t)
{
    return t.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
}

QByteArray vevent(const QByteArray& uid, const QDateTime& start, int minutes, const QByteArray& extra = {})
{
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:" + stamp(start) + "\r\nDTSTART:" + stamp(start) +
           "\r\nDTEND:" + stamp(start.addSecs(minutes * 60)) + "\r\n" + extra + "END:VEVENT\r\n";
}

// Runs the provider in a child process whose session bus has no calendar store.
int probeMain()
{
    platform::Clock& clock = platform::Clock::system();
    EventKitProvider provider(clock);
    const bool has = provider.hasPermission();
    const bool granted = provider.requestPermission();
    const CalendarEventsResult result = provider.upcomingEvents(300);
    printf("has=%d granted=%d denied=%d\n%s\n", has, granted,
           result.error && result.error->kind == CalendarProviderError::Kind::permissionDenied,
           qPrintable(result.error ? result.error->description() : QStringLiteral("no error")));

    // Outlook does not need the calendar store: read the Graph peer the parent runs.
    platform::net::setLoopbackHTTPAllowed(true);
    platform::Keychain::setBackendForTesting(std::make_shared<platform::InMemoryKeychainBackend>());
    const QString origin = qEnvironmentVariable("KESTRELON_GRAPH_PEER");
    const MSGraphConfiguration configuration{QUrl(origin), QUrl(origin), QStringLiteral("client")};
    MSGraphTokenStore::save({qEnvironmentVariable("KESTRELON_GRAPH_TOKEN"),
                             QStringLiteral("r"),
                             QDateTime::currentDateTimeUtc().addSecs(3600),
                             {"u", "", "U"}});
    MSGraphCalendarProvider outlook(std::make_shared<MSGraphClient>(configuration), clock);
    const QDateTime from(QDate(2026, 12, 14), QTime(8, 0), Qt::UTC);
    const CalendarEventsResult meetings = outlook.events(from, from.addDays(1));
    printf("outlook=%d events=%d\n", outlook.hasPermission(), int(meetings.events.size()));
    return 0;
}

// A session bus that can start nothing: its only service folder is empty.
QByteArray busConfig(const QString& emptyServiceDir)
{
    return "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</"
           "auth><servicedir>" +
           emptyServiceDir.toUtf8() +
           "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
}

} // namespace

class SystemCalendarTest : public QObject
{
    Q_OBJECT
    QString m_calendar;
    QDateTime m_now;
    QStringList m_log;

    void put(const QByteArray& event, bool modify = false)
    {
        QString error;
        QVERIFY2(EDSTestCalendar::put(m_calendar, event, modify, &error), qPrintable(error));
    }
    CalendarEvent byID(const QList<CalendarEvent>& events, const QString& prefix)
    {
        for (const CalendarEvent& e : events)
            if (e.id.startsWith(prefix))
                return e;
        return {};
    }

private Q_SLOTS:
    void initTestCase()
    {
        platform::Logger::setTestSink([this](const platform::LogEntry& e) { m_log << e.message; });
        EventKitProvider provider(platform::Clock::system());
        QVERIFY2(provider.requestPermission(), "Evolution Data Server is not on the session bus");
        QString error;
        m_calendar = EDSTestCalendar::create(QStringLiteral("Kestrelon test"), &error);
        QVERIFY2(!m_calendar.isEmpty(), qPrintable(error));
        m_now = QDateTime::currentDateTimeUtc();
        m_now.setTime(QTime(m_now.time().hour(), m_now.time().minute(), m_now.time().second()));

        put(vevent("soon-1", m_now.addSecs(600), 30,
                   "SUMMARY:Design review\r\nLOCATION:Room 4 https://zoom.us/j/123456?pwd=SECRET\r\n"
                   "URL:https://docs.example.com/agenda\r\n"
                   "ORGANIZER;CN=Olga:mailto:olga@example.com\r\n"
                   "ATTENDEE;CN=Ann:MAILTO:Ann@Example.com\r\nATTENDEE:mailto:bob@example.com\r\n"));
        // Weekly, begun three weeks ago at five minutes before now: today's occurrence runs.
        put(vevent("weekly-1", m_now.addDays(-21).addSecs(-300), 30,
                   "SUMMARY:Team sync\r\nRRULE:FREQ=WEEKLY\r\n"));
        const QDate today = m_now.toLocalTime().date();
        put("BEGIN:VEVENT\r\nUID:allday-1\r\nDTSTAMP:" + stamp(m_now) +
            "\r\nDTSTART;VALUE=DATE:" + today.toString(QStringLiteral("yyyyMMdd")).toLatin1() +
            "\r\nDTEND;VALUE=DATE:" + today.addDays(1).toString(QStringLiteral("yyyyMMdd")).toLatin1() +
            "\r\nSUMMARY:Holiday\r\nEND:VEVENT\r\n");
        put(vevent("cancelled-1", m_now.addSecs(-120), 30, "SUMMARY:Called off\r\nSTATUS:CANCELLED\r\n"));
        // A zone other than UTC, resolved by libical: 30 minutes before now, as Berlin wall time.
        const QDateTime berlin = m_now.addSecs(-1800).toTimeZone(QTimeZone("Europe/Berlin"));
        put("BEGIN:VEVENT\r\nUID:zoned-1\r\nDTSTAMP:" + stamp(m_now) + "\r\nDTSTART;TZID=Europe/Berlin:" +
            berlin.toString(QStringLiteral("yyyyMMdd'T'HHmmss")).toLatin1() +
            "\r\nDTEND;TZID=Europe/Berlin:" +
            berlin.addSecs(900).toString(QStringLiteral("yyyyMMdd'T'HHmmss")).toLatin1() +
            "\r\nEND:VEVENT\r\n");
    }
    void cleanupTestCase()
    {
        if (!m_calendar.isEmpty())
            EDSTestCalendar::remove(m_calendar);
        platform::Logger::setTestSink({});
    }

    void readsEventsWithTheirFields()
    {
        EventKitProvider provider(platform::Clock::system());
        QVERIFY(provider.hasPermission());
        const CalendarEventsResult result = provider.events(m_now.addSecs(-3600), m_now.addSecs(3600));
        QVERIFY2(result.ok(), qPrintable(result.error ? result.error->description() : QString()));
        for (qsizetype i = 1; i < result.events.size(); ++i)
            QVERIFY(result.events.at(i - 1).startsAt <= result.events.at(i).startsAt);

        const CalendarEvent soon = byID(result.events, QStringLiteral("soon-1"));
        QCOMPARE(soon.id, QStringLiteral("soon-1"));
        QCOMPARE(soon.title, QStringLiteral("Design review"));
        QCOMPARE(soon.startsAt, m_now.addSecs(600));
        QCOMPARE(soon.meetingLink,
                 std::optional<QUrl>(QUrl(QStringLiteral("https://zoom.us/j/123456?pwd=SECRET"))));
        QCOMPARE(soon.attendees.size(), 2);
        QCOMPARE(soon.attendees.at(0), (Attendee{QStringLiteral("Ann"), QStringLiteral("Ann@Example.com")}));
        QCOMPARE(soon.attendees.at(1), (Attendee{std::nullopt, QStringLiteral("bob@example.com")}));
        QCOMPARE(soon.organizer, std::optional<Attendee>(
                                     Attendee{QStringLiteral("Olga"), QStringLiteral("olga@example.com")}));

        const CalendarEvent zoned = byID(result.events, QStringLiteral("zoned-1"));
        QCOMPARE(zoned.startsAt, m_now.addSecs(-1800));
        QCOMPARE(zoned.title, QStringLiteral("(untitled)"));
        QVERIFY(byID(result.events, QStringLiteral("allday-1")).isAllDay);
        QVERIFY(byID(result.events, QStringLiteral("cancelled-1")).isCancelled);

        // The join link's passcode never reaches the log, nor do attendees' addresses.
        for (const QString& line : m_log) {
            QVERIFY2(!line.contains(QLatin1String("SECRET")) && !line.contains(u'@'), qPrintable(line));
        }
    }

    void occurrencesHaveStableDistinctIDs()
    {
        EventKitProvider provider(platform::Clock::system());
        const auto weekly = [&] {
            QStringList ids;
            for (const CalendarEvent& e : provider.events(m_now.addDays(-8), m_now.addSecs(60)).events)
                if (e.id.startsWith(QLatin1String("weekly-1")))
                    ids << e.id;
            return ids;
        };
        const QStringList first = weekly();
        QCOMPARE(first.size(), 2); // last week's and today's
        QVERIFY(first.at(0) != first.at(1));
        QCOMPARE(weekly(), first);
    }

    // A rescheduled occurrence of a series keeps its id (its original start), so its agenda and
    // attribution stay with it.
    void movedOccurrenceKeepsItsID()
    {
        const QDateTime slot = m_now.addSecs(7200);
        put(vevent("moved-1", slot.addDays(-7), 30, "SUMMARY:Planning\r\nRRULE:FREQ=WEEKLY\r\n"));
        EventKitProvider provider(platform::Clock::system());
        const QString id = QStringLiteral("moved-1#") + QString::fromLatin1(stamp(slot));
        QCOMPARE(byID(provider.events(m_now, m_now.addDays(1)).events, "moved-1").id, id);

        QString error;
        QVERIFY2(
            EDSTestCalendar::put(m_calendar,
                                 vevent("moved-1", slot.addSecs(3600), 30,
                                        "SUMMARY:Planning (moved)\r\nRECURRENCE-ID:" + stamp(slot) + "\r\n"),
                                 true, &error, E_CAL_OBJ_MOD_THIS),
            qPrintable(error));
        const CalendarEventsResult result = provider.events(m_now, m_now.addDays(1));
        QVERIFY(result.ok());
        QList<CalendarEvent> moved;
        for (const CalendarEvent& e : result.events)
            if (e.id.startsWith(QLatin1String("moved-1")))
                moved << e;
        QCOMPARE(moved.size(), 1);
        QCOMPARE(moved[0].id, id);
        QCOMPARE(moved[0].startsAt, slot.addSecs(3600));
        QCOMPARE(moved[0].title, QStringLiteral("Planning (moved)"));
    }

    // A series repeating every second yields a bounded number of occurrences, named once in the
    // log, and the calendar's other meetings are still there.
    void aDenseSeriesIsBounded()
    {
        QString error;
        const QString dense = EDSTestCalendar::create(QStringLiteral("Kestrelon dense"), &error);
        QVERIFY2(!dense.isEmpty(), qPrintable(error));
        const QDateTime start = m_now.addSecs(-3600);
        QVERIFY2(EDSTestCalendar::put(dense,
                                      "BEGIN:VEVENT\r\nUID:dense-1\r\nDTSTAMP:" + stamp(start) +
                                          "\r\nDTSTART:" + stamp(start) +
                                          "\r\nDTEND:" + stamp(start.addSecs(1)) +
                                          "\r\nSUMMARY:Tick\r\nRRULE:FREQ=SECONDLY\r\nEND:VEVENT\r\n",
                                      false, &error),
                 qPrintable(error));
        m_log.clear();
        EventKitProvider provider(platform::Clock::system());
        const CalendarEventsResult result = provider.events(m_now, m_now.addSecs(3600));
        EDSTestCalendar::remove(dense);
        QVERIFY2(result.ok(), qPrintable(result.error ? result.error->description() : QString()));
        int ticks = 0;
        for (const CalendarEvent& e : result.events)
            ticks += e.id.startsWith(QLatin1String("dense-1#"));
        QCOMPARE(ticks, 250);
        QCOMPARE(byID(result.events, QStringLiteral("soon-1")).id, QStringLiteral("soon-1"));
        QCOMPARE(m_log.filter(QStringLiteral("dense-1")).size(), 1);
    }

    void monitorAnnouncesTheComingMeeting()
    {
        platform::ManualClock clock(m_now);
        auto provider = std::make_shared<EventKitProvider>(clock);
        CalendarMonitor monitor(provider, clock, [] { return qint64(15); });
        QList<QVariantMap> posts;
        platform::ObserverToken observer = platform::NotificationCenter::defaultCenter().addObserver(
            QLatin1String(kestrelonUpcomingMeetingChanged),
            [&](const platform::Notification& n) { posts << n.userInfo; });
        monitor.start();
        monitor.waitForQueue();
        clock.advance(500ms);
        QTRY_COMPARE_WITH_TIMEOUT(monitor.completedPolls(), 1, 30000);
        QTRY_COMPARE(posts.size(), 1);
        const CalendarEvent next = posts.last().value(QStringLiteral("nextFuture")).value<CalendarEvent>();
        QCOMPARE(next.id, QStringLiteral("soon-1"));
        QCOMPARE(next.title, QStringLiteral("Design review"));
        QVERIFY(next.meetingLink.has_value());
        // The running slot goes to the weekly meeting, never to the all-day or cancelled entry.
        const CalendarEvent running = posts.last().value(QStringLiteral("inProgress")).value<CalendarEvent>();
        QVERIFY2(running.id.startsWith(QLatin1String("weekly-1#")), qPrintable(running.id));
        QCOMPARE(posts.last().value(QStringLiteral("nextFutures")).value<QList<CalendarEvent>>().size(), 1);

        // Moved out of the lead time in the store: the next poll sees it.
        put(vevent("soon-1", m_now.addSecs(7200), 30, "SUMMARY:Design review (moved)\r\n"), true);
        clock.advance(30s);
        QTRY_COMPARE_WITH_TIMEOUT(monitor.completedPolls(), 2, 30000);
        QTRY_COMPARE(posts.size(), 2);
        QVERIFY(!posts.last().contains(QStringLiteral("nextFuture")));
        const CalendarEventsResult moved = provider->events(m_now, m_now.addSecs(3 * 3600));
        QCOMPARE(byID(moved.events, QStringLiteral("soon-1")).title, QStringLiteral("Design review (moved)"));
        monitor.stop();
    }

    void withoutTheStoreAccessIsDeniedWithItsReason_data()
    {
        QTest::addColumn<bool>("busWithoutStore"); // false: no session bus at all
        QTest::newRow("bus without the store") << true;
        QTest::newRow("no session bus") << false;
    }
    void withoutTheStoreAccessIsDeniedWithItsReason()
    {
        QFETCH(bool, busWithoutStore);
        QTemporaryDir dir;
        QProcess bus;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTRELON_CALENDAR_PROBE"), QStringLiteral("1"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
        if (busWithoutStore) {
            QFile config(dir.filePath(QStringLiteral("bus.conf")));
            QVERIFY(config.open(QIODevice::WriteOnly));
            QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("services")));
            config.write(busConfig(dir.filePath(QStringLiteral("services"))));
            config.close();
            bus.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                       QStringLiteral("--config-file=") + config.fileName()});
            QVERIFY(bus.waitForStarted());
            QTRY_VERIFY(bus.canReadLine());
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QString::fromUtf8(bus.readLine().trimmed()));
        } else {
            env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        }
        GraphPeer graph;
        QVERIFY(graph.start());
        const QJsonObject tokens = graph.control(
            {{"grantRefreshToken", true},
             {"events",
              QJsonArray{QJsonObject{
                  {"id", "m1"},
                  {"start", QJsonObject{{"dateTime", "2026-12-14T09:00:00"}, {"timeZone", "UTC"}}},
                  {"end", QJsonObject{{"dateTime", "2026-12-14T09:30:00"}, {"timeZone", "UTC"}}}}}}});
        env.insert(QStringLiteral("KESTRELON_GRAPH_PEER"), graph.origin());
        env.insert(QStringLiteral("KESTRELON_GRAPH_TOKEN"), tokens.value("access_token").toString());
        QProcess probe;
        probe.setProcessEnvironment(env);
        probe.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(probe.waitForFinished(60000));
        bus.kill();
        bus.waitForFinished();
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);
        const QString out = QString::fromUtf8(probe.readAllStandardOutput());
        QVERIFY2(out.startsWith(QLatin1String("has=0 granted=0 denied=1\n")), qPrintable(out));
        QVERIFY2(out.contains(QLatin1String("install the package evolution-data-server")), qPrintable(out));
        QVERIFY2(out.contains(QLatin1String("outlook=1 events=1\n")), qPrintable(out));
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet("KESTRELON_CALENDAR_PROBE")) {
        QCoreApplication app(argc, argv);
        return probeMain();
    }
    QCoreApplication app(argc, argv);
    SystemCalendarTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_system_calendar.moc"
