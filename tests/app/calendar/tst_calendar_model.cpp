/*
 * Checks how calendar values compare and describe themselves, which window a provider is asked
 * for, and which links count as meetings, with no real calendar or network behind it. Fixed UTC
 * instants and a hand-set clock make the results repeatable. Table tests come in pairs: Qt Test
 * runs the function with the _data suffix first, then calls its partner once per row, where QFETCH
 * reads the columns by name. One sample event is the baseline that the equality checks alter field
 * by field, and the echoing provider re-times it for the window check.
 */
#include "CalendarEvent.h"
#include "CalendarProvider.h"
#include "MeetingLinkDetector.h"
#include "core/Clock.h"

#include <QTest>

namespace {

// Returns a new value on each call, so a test may change its copy freely. The event runs from
// 10:00 to 10:30 UTC. Organizer, meeting link and notes stay unset, which the equality test needs:
// it sets them one by one and expects a difference. The attendees differ from each other, so
// swapping them gives another list.
CalendarEvent sample()
{
    CalendarEvent e;
    e.id = QStringLiteral("a");
    e.title = QStringLiteral("Sync");
    e.startsAt = QDateTime(QDate(2026, 12, 14), QTime(10, 0), Qt::UTC);
    e.endsAt = e.startsAt.addSecs(1800);
    e.attendees = {{QStringLiteral("Ann"), QStringLiteral("ann@example.com")},
                   {std::nullopt, QStringLiteral("b@example.com")}};
    return e;
}

// Answers whatever window it was asked for, to check upcomingEvents' window.
class WindowEcho : public CalendarProvider
{
public:
    using CalendarProvider::CalendarProvider;
    bool hasPermission() const override { return true; }
    bool requestPermission() override { return true; }
    // Stores the bounds before answering, so the test can read them even when nothing overlaps.
    // The overlap test leaves out both edges: an event that ends exactly at from, or starts
    // exactly at to, is not returned.
    CalendarEventsResult events(const QDateTime& from, const QDateTime& to) override
    {
        CalendarEvent running = sample();
        running.startsAt = QDateTime(QDate(2026, 12, 14), QTime(9, 30), Qt::UTC);
        running.endsAt = QDateTime(QDate(2026, 12, 14), QTime(10, 30), Qt::UTC);
        lastFrom = from;
        lastTo = to;
        if (running.startsAt < to && running.endsAt > from)
            return {{running}, std::nullopt};
        return {};
    }
    QDateTime lastFrom, lastTo;
};

} // namespace

class CalendarModelTest : public QObject
{
    Q_OBJECT
private slots:
    void attendeeDisplay_data()
    {
        QTest::addColumn<std::optional<QString>>("name");
        QTest::addColumn<std::optional<QString>>("email");
        QTest::addColumn<QString>("expected");
        QTest::newRow("both") << std::optional<QString>("Ann") << std::optional<QString>("a@b")
                              << "Ann <a@b>";
        // An empty name still counts as a name, so the brackets and the space before them stay.
        // Only an absent name gives the bare address, as in the "email only" row.
        QTest::newRow("empty name") << std::optional<QString>("") << std::optional<QString>("a@b")
                                    << " <a@b>";
        QTest::newRow("name only") << std::optional<QString>("Ann") << std::optional<QString>() << "Ann";
        QTest::newRow("email only") << std::optional<QString>() << std::optional<QString>("a@b") << "a@b";
        QTest::newRow("neither") << std::optional<QString>() << std::optional<QString>() << "(unknown)";
    }
    void attendeeDisplay()
    {
        QFETCH(std::optional<QString>, name);
        QFETCH(std::optional<QString>, email);
        QFETCH(QString, expected);
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QCOMPARE((Attendee{name, email}.displayString()), expected);
    }

    void equalityLooksAtEveryField()
    {
        const CalendarEvent a = sample();
        CalendarEvent b = sample();
        QVERIFY(a == b);
        // The same instant written in another zone is the same instant.
        b.startsAt = a.startsAt.toOffsetFromUtc(3600);
        QVERIFY(a == b);
        b = sample();
        // The same two people in reverse order: the order of attendees is part of equality.
        b.attendees = {a.attendees.at(1), a.attendees.at(0)};
        QVERIFY(!(a == b));
        b = sample();
        // An organizer with neither name nor address is still a set field, so it differs from
        // having no organizer.
        b.organizer = Attendee{};
        QVERIFY(!(a == b));
        b = sample();
        b.meetingLink = QUrl(QStringLiteral("https://meet.google.com/abc"));
        QVERIFY(!(a == b));
        b = sample();
        // A null string put into the field makes it set, which is not equal to the unset notes of
        // the sample.
        b.notes = QString();
        QVERIFY(!(a == b));
    }

    void errorDescriptions()
    {
        // An empty detail leaves the prefix as it is, with its colon and trailing space.
        QCOMPARE(CalendarProviderError::unavailable(QString()).description(),
                 QStringLiteral("Calendar unavailable: "));
        QCOMPARE(CalendarProviderError::permissionDenied().description(),
                 QStringLiteral("Calendar permission denied. Open Settings (Ctrl+,) to grant access."));
        QVERIFY(CalendarProviderError::permissionDenied(QStringLiteral("Install x."))
                    .description()
                    .endsWith(QStringLiteral("access. Install x.")));
    }

    void upcomingEventsIsTheWindowFromNow()
    {
        // The clock stands still unless it is moved, so clock.now() in the checks below gives the
        // same instant that the provider read during the call.
        platform::ManualClock clock(QDateTime(QDate(2026, 12, 14), QTime(10, 0), Qt::UTC));
        WindowEcho provider(clock);
        const CalendarEventsResult result = provider.upcomingEvents(300);
        QCOMPARE(provider.lastFrom, clock.now());
        QCOMPARE(provider.lastTo, clock.now().addSecs(300));
        QCOMPARE(result.events.size(), 1); // 09:30–10:30 overlaps 10:00–10:05
        // A window too large for the instant arithmetic is bounded, not wrapped around.
        provider.upcomingEvents(1e300);
        QVERIFY(provider.lastTo > provider.lastFrom);
    }

    void isMeetingURL_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("meeting");
        QTest::newRow("zoom join") << "https://zoom.us/j/123456789?pwd=abc" << true;
        QTest::newRow("zoom company subdomain") << "https://acme.zoom.us/j/1" << true;
        // The path decides as well as the host: /j/ on this host qualifies and /s/ does not.
        QTest::newRow("zoom /s/") << "https://zoom.us/s/123" << false;
        QTest::newRow("webex folder j.php") << "https://acme.webex.com/acme/j.php?MTID=1" << true;
        // j.php counts below a folder, as in /acme/j.php above, but not directly at the root.
        QTest::newRow("webex root j.php") << "https://acme.webex.com/j.php?MTID=1" << false;
        QTest::newRow("teams meetup-join") << "https://teams.microsoft.com/l/meetup-join/19%3a1" << true;
        QTest::newRow("teams personal") << "https://teams.live.com/meet/123" << true;
        QTest::newRow("teams channel") << "https://teams.microsoft.com/l/channel/19%3a1" << false;
        QTest::newRow("google meet root") << "https://meet.google.com" << true;
        QTest::newRow("upper-case host") << "https://MEET.GOOGLE.COM/abc-defg-hij" << true;
        QTest::newRow("upper-case path") << "https://zoom.us/J/1" << true;
        QTest::newRow("call scheme") << "msteams:/l/meetup-join/x" << true;
        // QUrl turns the scheme and host into lower case while parsing, so the capitals are gone
        // before the detector looks. Running text is different; see the "capital scheme" row of
        // firstMeetingURL_data().
        QTest::newRow("call scheme capitals") << "FaceTime://user@example.com" << true;
        QTest::newRow("document") << "https://docs.example.com/agenda" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("protected teams")
            << "https://eur01.safelinks.protection.outlook.com/"
               "?url=https%3A%2F%2Fteams.microsoft.com%2Fl%2Fmeetup-join%2F1&data=x"
            << true;
        QTest::newRow("protected web page")
            << "https://eur01.safelinks.protection.outlook.com/?url=https%3A%2F%2Fexample.com%2F" << false;
        QTest::newRow("protected without url item")
            << "https://eur01.safelinks.protection.outlook.com/?data=1" << false;
        // The wrapper is recognised only with a further label before safelinks, such as eur01.
        // Without one the target is not considered, although meet.google.com alone would qualify.
        QTest::newRow("bare protection host")
            << "https://safelinks.protection.outlook.com/?url=https%3A%2F%2Fmeet.google.com%2Fx" << false;
    }
    void isMeetingURL()
    {
        QFETCH(QString, url);
        QFETCH(bool, meeting);
        QCOMPARE(MeetingLinkDetector::isMeetingURL(QUrl(url)), meeting);
    }

    void firstMeetingURL_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // empty: none
        QTest::newRow("sentence end") << "Join at https://zoom.us/j/123."
                                      << "https://zoom.us/j/123";
        QTest::newRow("parentheses") << "(https://meet.google.com/abc-defg-hij)"
                                     << "https://meet.google.com/abc-defg-hij";
        // The first link is passed over because it is no meeting. Of the two that qualify, the
        // earlier one in the text wins.
        QTest::newRow("first qualifying wins")
            << "Agenda https://docs.example.com/x then https://zoom.us/j/9 or https://meet.google.com/y"
            << "https://zoom.us/j/9";
        QTest::newRow("protected kept as written")
            << "Link: "
               "https://nam1.safelinks.protection.outlook.com/"
               "?url=https%3A%2F%2Fteams.microsoft.com%2Fl%2Fmeetup-join%2F1"
            << "https://nam1.safelinks.protection.outlook.com/"
               "?url=https%3A%2F%2Fteams.microsoft.com%2Fl%2Fmeetup-join%2F1";
        QTest::newRow("scheme fallback") << "Open msteams:/l/meetup-join/abc in the app"
                                         << "msteams:/l/meetup-join/abc";
        QTest::newRow("capital scheme not found in text") << "Call FACETIME://x or HTTPS://zoom.us/j/1"
                                                          << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void firstMeetingURL()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const std::optional<QUrl> url = MeetingLinkDetector::firstMeetingURL(text);
        // No link becomes an empty string here, so one plain text column can express both
        // outcomes.
        QCOMPARE(url ? url->toString() : QString(), expected);
    }

    void candidatesKeepOrderAndDuplicates()
    {
        const QList<QUrl> urls = MeetingLinkDetector::allCandidateURLs(
            QStringLiteral("a https://x.example/1, b https://y.example/2; https://x.example/1!"));
        // The comma, the semicolon and the exclamation mark are cut from the links, and the
        // repeated address is kept, which makes three.
        QCOMPARE(urls.size(), 3);
        QCOMPARE(urls.at(0).toString(), QStringLiteral("https://x.example/1"));
        QCOMPARE(urls.at(2).toString(), QStringLiteral("https://x.example/1"));
        QVERIFY(MeetingLinkDetector::allCandidateURLs(QString()).isEmpty());
    }

    void redactedLinksHideIdsAndPasscodes()
    {
        const QString shown =
            redactedMeetingLink(QUrl(QStringLiteral("https://zoom.us/j/123456?pwd=secret")));
        // Scheme and host remain. The path with the meeting number and the query with the passcode
        // are replaced together by one ellipsis.
        QCOMPARE(shown, QStringLiteral("https://zoom.us/…"));
    }
};

// Runs with a QCoreApplication and no display. The .moc include below is needed because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(CalendarModelTest)
#include "tst_calendar_model.moc"
