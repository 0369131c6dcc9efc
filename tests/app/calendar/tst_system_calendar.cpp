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
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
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

// A day's query in a process of its own, as the application asks it: one that never returns is
// ended by the test. Prints the query's time, the ids found and the series-bound log lines.
int dayProbeMain()
{
    int bounded = 0;
    platform::Logger::setTestSink([&](const platform::LogEntry& e) {
        bounded += e.message.contains(QLatin1String("occurrences in the window")) ? 1 : 0;
    });
    EventKitProvider provider(platform::Clock::system());
    const QDateTime from = QDateTime::fromString(qEnvironmentVariable("KESTRELON_PROBE_FROM"), Qt::ISODate);
    QElapsedTimer timer;
    timer.start();
    const CalendarEventsResult result = provider.events(from, from.addDays(1));
    printf("ms=%lld bounded=%d\n", timer.elapsed(), bounded);
    if (!result.ok()) {
        printf("error=%s\n", qPrintable(result.error->description()));
        return 0;
    }
    for (const CalendarEvent& e : result.events)
        printf("%s\n", qPrintable(e.id));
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

    // A series repeating every second, begun long ago, in a calendar with ordinary meetings: a
    // day's query answers within seconds with those meetings and a bounded part of the series.
    void aDenseSeriesIsBounded_data()
    {
        QTest::addColumn<QByteArray>("rule");
        QTest::newRow("no end") << QByteArray("FREQ=SECONDLY");
        QTest::newRow("every second minute, no end") << QByteArray("FREQ=MINUTELY;INTERVAL=2");
    }
    void aDenseSeriesIsBounded()
    {
        QFETCH(QByteArray, rule);
        QString error;
        const QString dense = EDSTestCalendar::create(QStringLiteral("Kestrelon dense"), &error);
        QVERIFY2(!dense.isEmpty(), qPrintable(error));
        const auto removeDense = qScopeGuard([&] { EDSTestCalendar::remove(dense); });
        const QDateTime start = m_now.addDays(-400);
        QVERIFY2(EDSTestCalendar::put(dense,
                                      "BEGIN:VEVENT\r\nUID:dense-1\r\nDTSTAMP:" + stamp(start) +
                                          "\r\nDTSTART:" + stamp(start) +
                                          "\r\nDTEND:" + stamp(start.addSecs(1)) +
                                          "\r\nSUMMARY:Tick\r\nRRULE:" + rule + "\r\nEND:VEVENT\r\n",
                                      false, &error),
                 qPrintable(error));
        QVERIFY2(EDSTestCalendar::put(dense,
                                      vevent("dense-meeting", m_now.addSecs(5400), 30, "SUMMARY:Standup\r\n"),
                                      false, &error),
                 qPrintable(error));

        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTRELON_CALENDAR_PROBE"), QStringLiteral("day"));
        env.insert(QStringLiteral("KESTRELON_PROBE_FROM"), m_now.toString(Qt::ISODate));
        probe.setProcessEnvironment(env);
        probe.start(QCoreApplication::applicationFilePath(), {});
        const bool answered = probe.waitForFinished(30000);
        if (!answered) {
            probe.kill();
            probe.waitForFinished();
        }
        QVERIFY2(answered, "a day's query did not answer within 30 s");
        const QStringList lines =
            QString::fromUtf8(probe.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        QVERIFY(!lines.isEmpty());
        const qint64 ms = lines.first().section(u' ', 0, 0).section(u'=', 1).toLongLong();
        qInfo("a day's query with a dense series took %lld ms", ms);
        QVERIFY2(ms < 10000, qPrintable(lines.first()));
        QVERIFY2(lines.size() > 1 && !lines.at(1).startsWith(QLatin1String("error=")),
                 qPrintable(lines.join(u'\n')));
        const QStringList ids = lines.mid(1);
        QVERIFY(ids.contains(QStringLiteral("dense-meeting")));
        QVERIFY(ids.contains(QStringLiteral("soon-1")));
        const qsizetype ticks = ids.filter(QRegularExpression(QStringLiteral("^dense-1#"))).size();
        // The earliest of the day, on the series' own grid, said once in the log.
        QCOMPARE(ticks, 250);
        const qint64 step = rule.contains("MINUTELY") ? 120 : 1;
        const auto tick = [&](qint64 seconds) {
            return QStringLiteral("dense-1#") + QString::fromLatin1(stamp(m_now.addSecs(seconds)));
        };
        QVERIFY(ids.contains(tick(0)));
        QVERIFY(ids.contains(tick(step)));
        QVERIFY(ids.contains(tick(249 * step)));
        QVERIFY(!ids.contains(tick(250 * step)));
        QCOMPARE(lines.first().section(u'=', 2).toInt(), 1);
    }

    // Times as the calendar means them: an event across a change of daylight saving time ends
    // when its DTEND says, a floating event lasts as long as its wall-clock times say.
    void eventTimesFollowTheirZone_data()
    {
        QTest::addColumn<QByteArray>("times");
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<QDateTime>("end");
        const auto utc = [](int month, int day, int hour, int minute = 0) {
            return QDateTime(QDate(2027, month, day), QTime(hour, minute), Qt::UTC);
        };
        QTest::newRow("across the change to summer time")
            << QByteArray("DTSTART;TZID=Europe/Berlin:20270327T220000\r\n"
                          "DTEND;TZID=Europe/Berlin:20270328T080000\r\n")
            << utc(3, 27, 21) << utc(3, 28, 6);
        QTest::newRow("across the change to winter time")
            << QByteArray("DTSTART;TZID=America/New_York:20271106T220000\r\n"
                          "DTEND;TZID=America/New_York:20271107T080000\r\n")
            << utc(11, 7, 2) << utc(11, 7, 13);
        QTest::newRow("floating, in the user's zone")
            << QByteArray("DTSTART:20270110T100000\r\nDTEND:20270110T113000\r\n") << utc(1, 10, 9)
            << utc(1, 10, 10, 30);
        QTest::newRow("floating across the change")
            << QByteArray("DTSTART:20270328T010000\r\nDTEND:20270328T040000\r\n") << utc(3, 28, 0)
            << utc(3, 28, 2);
        // Twice on the clock at the autumn change: the first time it happens.
        QTest::newRow("twice on the clock in Berlin")
            << QByteArray("DTSTART;TZID=Europe/Berlin:20271031T023000\r\n"
                          "DTEND;TZID=Europe/Berlin:20271031T033000\r\n")
            << utc(10, 31, 0, 30) << utc(10, 31, 2, 30);
        QTest::newRow("twice on the clock in New York")
            << QByteArray("DTSTART;TZID=America/New_York:20271107T013000\r\n"
                          "DTEND;TZID=America/New_York:20271107T023000\r\n")
            << utc(11, 7, 5, 30) << utc(11, 7, 7, 30);
        QTest::newRow("floating, twice on the clock")
            << QByteArray("DTSTART:20271031T023000\r\nDTEND:20271031T033000\r\n") << utc(10, 31, 0, 30)
            << utc(10, 31, 2, 30);
        QTest::newRow("floating with a duration")
            << QByteArray("DTSTART:20270110T100000\r\nDURATION:PT45M\r\n") << utc(1, 10, 9)
            << utc(1, 10, 9, 45);
        QTest::newRow("all day on the day of the change")
            << QByteArray("DTSTART;VALUE=DATE:20270328\r\nDTEND;VALUE=DATE:20270329\r\n") << utc(3, 27, 23)
            << utc(3, 28, 22);
        QTest::newRow("weekly, after the change")
            << QByteArray("DTSTART;TZID=Europe/Berlin:20270322T090000\r\n"
                          "DTEND;TZID=Europe/Berlin:20270322T093000\r\nRRULE:FREQ=WEEKLY\r\n")
            << utc(3, 29, 7) << utc(3, 29, 7, 30);
        QTest::newRow("weekly floating, after the change")
            << QByteArray("DTSTART:20270322T090000\r\nDTEND:20270322T100000\r\nRRULE:FREQ=WEEKLY\r\n")
            << utc(3, 29, 7) << utc(3, 29, 8);
    }
    void eventTimesFollowTheirZone()
    {
        QFETCH(QByteArray, times);
        QFETCH(QDateTime, start);
        QFETCH(QDateTime, end);
        const QByteArray uid = "zone-" + QByteArray::number(qHash(times), 16);
        put("BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:" + stamp(m_now) + "\r\n" + times +
            "SUMMARY:Zoned\r\nEND:VEVENT\r\n");
        EventKitProvider provider(platform::Clock::system());
        // The window starts in the middle of the event: it is found by its real times only.
        const CalendarEventsResult result =
            provider.events(start.addSecs(start.secsTo(end) / 2), end.addDays(1));
        QVERIFY2(result.ok(), qPrintable(result.error ? result.error->description() : QString()));
        QList<CalendarEvent> found;
        for (const CalendarEvent& e : result.events)
            if (e.id.startsWith(QString::fromLatin1(uid)))
                found << e;
        QVERIFY(!found.isEmpty());
        QCOMPARE(found.first().startsAt, start);
        QCOMPARE(found.first().endsAt, end);
    }

    // A series whose wall time falls in the spring-forward gap on the day of the change: that one
    // occurrence is read with the offset before the gap (an hour later on the clock), every other
    // occurrence keeps its wall time. One whose wall time happens twice at the autumn change takes
    // its first occurrence that day.
    void recurringTimesAtTheClockChanges_data()
    {
        QTest::addColumn<QByteArray>("times");
        QTest::addColumn<QList<QDateTime>>("starts");
        const auto utc = [](int month, int day, int hour, int minute) {
            return QDateTime(QDate(2027, month, day), QTime(hour, minute), Qt::UTC);
        };
        QTest::newRow("daily 02:30 in Berlin")
            << QByteArray("DTSTART;TZID=Europe/Berlin:20270326T023000\r\n"
                          "DTEND;TZID=Europe/Berlin:20270326T030000\r\nRRULE:FREQ=DAILY;COUNT=5\r\n")
            << QList<QDateTime>{utc(3, 26, 1, 30), utc(3, 27, 1, 30), utc(3, 28, 1, 30), utc(3, 29, 0, 30),
                                utc(3, 30, 0, 30)};
        QTest::newRow("weekly 02:15 in Berlin")
            << QByteArray("DTSTART;TZID=Europe/Berlin:20270321T021500\r\n"
                          "DTEND;TZID=Europe/Berlin:20270321T024500\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n")
            << QList<QDateTime>{utc(3, 21, 1, 15), utc(3, 28, 1, 15), utc(4, 4, 0, 15)};
        QTest::newRow("daily 02:30 floating, in the user's zone")
            << QByteArray("DTSTART:20270327T023000\r\nDTEND:20270327T030000\r\nRRULE:FREQ=DAILY;COUNT=3\r\n")
            << QList<QDateTime>{utc(3, 27, 1, 30), utc(3, 28, 1, 30), utc(3, 29, 0, 30)};
        QTest::newRow("daily 02:30 in Berlin, autumn")
            << QByteArray("DTSTART;TZID=Europe/Berlin:20271029T023000\r\n"
                          "DTEND;TZID=Europe/Berlin:20271029T030000\r\nRRULE:FREQ=DAILY;COUNT=4\r\n")
            << QList<QDateTime>{utc(10, 29, 0, 30), utc(10, 30, 0, 30), utc(10, 31, 0, 30),
                                utc(11, 1, 1, 30)};
        // UNTIL in the repeated hour's second pass: the day's start, in the first pass, is before it.
        QTest::newRow("daily 02:30 in Berlin, until in the repeated hour")
            << QByteArray("DTSTART;TZID=Europe/Berlin:20271029T023000\r\n"
                          "DTEND;TZID=Europe/Berlin:20271029T030000\r\n"
                          "RRULE:FREQ=DAILY;UNTIL=20271031T011500Z\r\n")
            << QList<QDateTime>{utc(10, 29, 0, 30), utc(10, 30, 0, 30), utc(10, 31, 0, 30)};
        QTest::newRow("daily 01:30 in New York, autumn")
            << QByteArray("DTSTART;TZID=America/New_York:20271105T013000\r\n"
                          "DTEND;TZID=America/New_York:20271105T020000\r\nRRULE:FREQ=DAILY;COUNT=4\r\n")
            << QList<QDateTime>{utc(11, 5, 5, 30), utc(11, 6, 5, 30), utc(11, 7, 5, 30), utc(11, 8, 6, 30)};
        QTest::newRow("daily 02:30 floating, in the user's zone, autumn")
            << QByteArray("DTSTART:20271030T023000\r\nDTEND:20271030T030000\r\nRRULE:FREQ=DAILY;COUNT=3\r\n")
            << QList<QDateTime>{utc(10, 30, 0, 30), utc(10, 31, 0, 30), utc(11, 1, 1, 30)};
    }
    void recurringTimesAtTheClockChanges()
    {
        QFETCH(QByteArray, times);
        QFETCH(QList<QDateTime>, starts);
        const QByteArray uid = "gap-" + QByteArray::number(qHash(times), 16);
        put("BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:" + stamp(m_now) + "\r\n" + times +
            "SUMMARY:Early\r\nEND:VEVENT\r\n");
        EventKitProvider provider(platform::Clock::system());
        const CalendarEventsResult result =
            provider.events(starts.first().addDays(-1), starts.last().addDays(1));
        QVERIFY2(result.ok(), qPrintable(result.error ? result.error->description() : QString()));
        QList<QDateTime> found;
        for (const CalendarEvent& e : result.events)
            if (e.id.startsWith(QString::fromLatin1(uid)))
                found << e.startsAt;
        std::sort(found.begin(), found.end());
        QCOMPARE(found, starts);
    }

    // One busy shared calendar may fill its own budget, never the others': a briefing's 90 days
    // still hold every other calendar's meetings.
    void aBusyCalendarLeavesTheOthersWhole()
    {
        QString error;
        const QString busy = EDSTestCalendar::create(QStringLiteral("Kestrelon busy"), &error);
        QVERIFY2(!busy.isEmpty(), qPrintable(error));
        const auto removeBusy = qScopeGuard([&] { EDSTestCalendar::remove(busy); });
        QList<QByteArray> events;
        for (int i = 0; i < 2100; ++i)
            events << vevent("busy-" + QByteArray::number(i), m_now.addDays(-85).addSecs(i * 3000), 30,
                             "SUMMARY:Shared\r\n");
        QVERIFY2(EDSTestCalendar::putMany(busy, events, &error), qPrintable(error));
        put(vevent("old-1", m_now.addDays(-30), 60, "SUMMARY:Last month\r\n"));

        EventKitProvider provider(platform::Clock::system());
        const CalendarEventsResult result = provider.events(m_now.addDays(-90), m_now.addDays(1));
        QVERIFY2(result.ok(), qPrintable(result.error ? result.error->description() : QString()));
        QStringList ids;
        for (const CalendarEvent& e : result.events)
            ids << e.id;
        QVERIFY(ids.contains(QStringLiteral("soon-1")));
        QVERIFY(ids.contains(QStringLiteral("old-1")));
        QVERIFY(ids.contains(QStringLiteral("cancelled-1")));
        QCOMPARE(ids.filter(QRegularExpression(QStringLiteral("^busy-"))).size(), 2000);
        QVERIFY(ids.contains(QStringLiteral("busy-0"))); // the earliest are kept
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
    // Floating times are read in the user's zone: one with daylight saving time.
    qputenv("TZ", "Europe/Berlin");
    tzset();
    if (qEnvironmentVariableIsSet("KESTRELON_CALENDAR_PROBE")) {
        QCoreApplication app(argc, argv);
        return qgetenv("KESTRELON_CALENDAR_PROBE") == "day" ? dayProbeMain() : probeMain();
    }
    QCoreApplication app(argc, argv);
    SystemCalendarTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_system_calendar.moc"
