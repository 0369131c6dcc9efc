// The briefing's context from the calendar and its prompt and answer split.
#include "BriefingComposer.h"
#include "BriefingContextBuilder.h"
#include "BriefingFixtures.h"

#include <QLocale>
#include <QScopeGuard>
#include <QTest>

using namespace briefingfixtures;

// Lets the optional notes travel through addColumn and QFETCH in the documentURLs test.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// The id doubles as the title, so one word names the event both in id lists and in a composed
// message. Without attendees given, the event has none and shares an address with nobody.
CalendarEvent meeting(const QString& id, const char* start, const char* end, QList<Attendee> attendees = {})
{
    CalendarEvent e;
    e.id = id;
    e.title = id;
    e.startsAt = utc(start);
    e.endsAt = utc(end);
    e.attendees = std::move(attendees);
    return e;
}

// Keeps the order of the events, so comparing the ids also checks the sorting.
QStringList ids(const QList<CalendarEvent>& events)
{
    QStringList out;
    for (const CalendarEvent& e : events)
        out << e.id;
    return out;
}

QStringList emails(const QList<Attendee>& attendees)
{
    QStringList out;
    for (const Attendee& a : attendees)
        out << a.email.value_or(QStringLiteral("<none>"));
    return out;
}

} // namespace

class TstBriefingPrompts : public QObject
{
    Q_OBJECT

private slots:
    // Dates and times in the expected texts, such as "4:00 PM", follow the default locale, so it
    // is fixed before the first test.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    // The fixed event with its attendees, notes and earlier sessions: the context the panel shows
    // and the prompt the model gets.
    void eventBecomesContextAndGoldenPrompt()
    {
        const CalendarEvent event = renewalSync();
        // Each neighbour tests one rule. Kickoff matches only if blanks and capitals in addresses
        // are ignored, and unrelated shares no address. Overlap starts at 16:15, before the
        // meeting has ended. Debrief stands before standup in the list but starts later, so the
        // next meeting has to be found by start time and not by position.
        const QList<CalendarEvent> around{
            meeting("kickoff", "2025-02-17T16:00:00Z", "2025-02-17T16:30:00Z",
                    {person(nullptr, " PRIYA@acme.example ")}),
            event, // the meeting itself is never its own past or next
            meeting("unrelated", "2025-03-01T10:00:00Z", "2025-03-01T11:00:00Z",
                    {person(nullptr, "zed@elsewhere.example")}),
            meeting("pricing", "2025-03-03T16:00:00Z", "2025-03-03T16:30:00Z",
                    {person(nullptr, "dana@kestrel.example")}),
            meeting("overlap", "2025-03-10T16:15:00Z", "2025-03-10T17:00:00Z"),
            meeting("debrief", "2025-03-10T16:45:00Z", "2025-03-10T17:00:00Z"),
            meeting("standup", "2025-03-10T16:30:00Z", "2025-03-10T16:45:00Z"),
        };
        // The user's address is passed with a leading blank and capitals, to show that matching
        // copes with both.
        const BriefingContext context =
            BriefingContextBuilder::build(event, QStringLiteral(" Me@Kestrel.example"), around, renewalNow());
        QCOMPARE(context.event, event);
        // The context keeps the address exactly as it was passed; the trimming and lower-casing
        // serve the comparison alone.
        QCOMPARE(context.userEmail, QStringLiteral(" Me@Kestrel.example"));
        // Newest first: pricing on 3 March comes before kickoff on 17 February, although the list
        // above has them the other way round.
        QCOMPARE(ids(context.pastMeetingsWithSameAttendees), (QStringList{"pricing", "kickoff"}));
        QVERIFY(context.nextEvent);
        // Standup starts at 16:30, fifteen minutes before debrief.
        QCOMPARE(context.nextEvent->id, QStringLiteral("standup"));
        QCOMPARE(emails(context.internalAttendees), QStringList{"dana@kestrel.example"});
        // Somebody without an address cannot be matched to the user's domain and therefore counts
        // as external.
        QCOMPARE(emails(context.externalAttendees), (QStringList{"priya@acme.example", "<none>"}));
        QCOMPARE(context.documentURLs, QList<QUrl>{QUrl("https://docs.example.com/deck?id=7")});

        // The prompt is built from the event, the recaps and the time, not from the context above.
        const BriefingComposer::Prompt prompt =
            BriefingComposer::compose(event, renewalRecaps(), renewalNow());
        // The size is a std::size_t, and QCOMPARE wants both sides to have the same type.
        QCOMPARE(prompt.messages.size(), std::size_t(1));
        QCOMPARE(prompt.messages[0].role, QStringLiteral("user"));
        // The whole message is compared, so a change of a single blank or line break in the
        // composer needs the golden text changed too.
        QCOMPARE(prompt.messages[0].text, golden(QStringLiteral("briefing_user_message.txt")));
        QCOMPARE(prompt.systemPrompt, BriefingComposer::systemPrompt());
    }

    // The system prompt: its stated length, the marker alone on its line, the spaced paragraph.
    void systemPromptText()
    {
        const QString text = BriefingComposer::systemPrompt();
        // The length counts UTF-16 units. It catches an edit to a part of the prompt that the
        // checks below do not quote, and has to be updated along with the text.
        QCOMPARE(text.size(), 2572);
        QVERIFY(text.startsWith(QStringLiteral("You are a meeting-prep assistant. The user is ~5 minutes")));
        // The blank line on either side of the example list is part of what is checked.
        QVERIFY(text.contains(
            QStringLiteral("\"- \"):\n\n---FOLLOW-UPS---\n- <prompt 1>\n- <prompt 2>\n- <prompt 3>\n\n")));
        // The three blanks after "title," are part of the text and must survive reformatting of
        // the source.
        QVERIFY(text.contains(QStringLiteral("title,   organizer, or agenda.")));
        QVERIFY(text.endsWith(
            QStringLiteral("do NOT mention the delimiter or the prompts in the briefing body itself.")));
        QCOMPARE(text.count(BriefingComposer::followUpsMarker), 1);
    }

    // Bare events, blank recaps and blank optional fields.
    void userMessageShapes_data()
    {
        QTest::addColumn<bool>("blankRecaps");
        QTest::addColumn<bool>("blankFields");
        QTest::addColumn<QString>("expected");
        // The 12 is the distance from renewalNow() to the 16:00Z start that the test gives the
        // event. The text stops right after the time range, with no line break at the end.
        const QString meetingLines = QStringLiteral("Meeting starting in ~12 minutes:\n\n**Title:** Bare\n"
                                                    "**Time:** Mar 10, 2025, 4:00 PM – 4:30 PM");
        QTest::newRow("bare event ends with the time line") << false << false << meetingLines;
        // Heading and rule depend on the list having an entry, not on the entry having text: one
        // recap with nothing but blanks still brings both, with nothing between them.
        QTest::newRow("blank recaps keep heading and rule")
            << true << false
            << QStringLiteral(
                   "Context from prior sessions of this recurring meeting (background; cite only if it "
                   "matches the current meeting):\n\n---\n\n") +
                   meetingLines;
        QTest::newRow("blank location and notes add nothing") << false << true << meetingLines;
    }
    void userMessageShapes()
    {
        QFETCH(bool, blankRecaps);
        QFETCH(bool, blankFields);
        QFETCH(QString, expected);
        CalendarEvent event = meeting("Bare", "2025-03-10T16:00:00Z", "2025-03-10T16:30:00Z");
        if (blankFields) {
            // Both fields are set but hold only white space, which is a different case from fields
            // that are absent.
            event.location = QStringLiteral(" \n ");
            event.notes = QStringLiteral("\n\t \n");
        }
        std::vector<PriorSessionRecap> recaps;
        // Without blankRecaps the list stays empty, and then the heading is left out as well.
        if (blankRecaps)
            recaps = {
                {utc("2025-03-03T16:00:00Z"), QStringLiteral("  \n"), {QStringLiteral(" "), QString()}}};
        QCOMPARE(BriefingComposer::compose(event, recaps, renewalNow()).messages[0].text, expected);
    }

    void minutesUntil_data()
    {
        QTest::addColumn<qint64>("secondsAway");
        QTest::addColumn<int>("minutes");
        // Halves round up and the past stops at zero: 30 s is 0.5 and gives 1, 89 s is 1.48 and
        // gives 1, 90 s is 1.5 and gives 2, 29 s gives 0, and 300 s after the start gives 0
        // instead of -5.
        QTest::newRow("30 s") << qint64(30) << 1;
        QTest::newRow("89 s") << qint64(89) << 1;
        QTest::newRow("90 s") << qint64(90) << 2;
        QTest::newRow("29 s") << qint64(29) << 0;
        QTest::newRow("started 5 min ago") << qint64(-300) << 0;
    }
    void minutesUntil()
    {
        QFETCH(qint64, secondsAway);
        QFETCH(int, minutes);
        const QDateTime now = renewalNow();
        QCOMPARE(BriefingComposer::minutesUntil(now.addSecs(secondsAway), now), minutes);
        // Sub-second parts are cut before rounding: 89.9 s is still 1 minute.
        QCOMPARE(BriefingComposer::minutesUntil(now.addMSecs(89900), now), 1);
    }

    // A meeting's time shows hours and minutes in every locale, also where the locale's short
    // format carries seconds (C).
    void shortTimeHasNoSeconds_data()
    {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QString>("shown");
        // The C locale's short format would give 14:29:14 for the time used below, so this row
        // fails if the seconds are not taken out.
        QTest::newRow("C") << QLocale::c() << "14:29";
        QTest::newRow("en_US") << QLocale(QLocale::English, QLocale::UnitedStates) << "2:29 PM";
        QTest::newRow("de_DE") << QLocale(QLocale::German, QLocale::Germany) << "14:29";
    }
    void shortTimeHasNoSeconds()
    {
        QFETCH(QLocale, locale);
        QFETCH(QString, shown);
        QLocale::setDefault(locale);
        // The default locale holds for the whole process. The guard puts it back even when the
        // comparison fails and returns early, so the tests after this one still get US formats.
        const auto restore = qScopeGuard(
            [] { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); });
        // A local time keeps the expected hour the same in whatever time zone the test runs, and
        // the 14 seconds are not zero so that they would be noticed.
        const QDateTime instant(QDate(2026, 3, 2), QTime(14, 29, 14), Qt::LocalTime);
        QCOMPARE(BriefingComposer::shortTime(instant), shown);
    }

    void parse_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("followUps");
        // Without a marker the answer is not even trimmed. With one, the body loses the white
        // space before the marker, as the rows below show.
        QTest::newRow("no marker: text unchanged")
            << QStringLiteral("  ### Body\n\n") << QStringLiteral("  ### Body\n\n") << QStringList();
        // The empty line uses up none of the three places. The dash, "2)" and the star are
        // stripped, and the fourth entry is dropped.
        QTest::newRow("mixed list keeps first three")
            << QStringLiteral(
                   "Body line\n---FOLLOW-UPS---\n- First one\n\n2) Second one\n* Third one\n- Fourth")
            << QStringLiteral("Body line") << QStringList{"First one", "Second one", "Third one"};
        // One bullet is taken off per line, so "- - twice" keeps its second dash. A letter or a
        // word before the bracket or dot is not numbering and stays. The last two lines come after
        // the third follow-up and are not returned.
        QTest::newRow("one bullet removed, words kept")
            << QStringLiteral("B\n---FOLLOW-UPS---\n- - twice\na) letter\nStep. word\n.dot\n12. numbered\n")
            << QStringLiteral("B") << QStringList{"- twice", "a) letter", "Step. word"};
        // What follows the marker on its own line is already the first follow-up. The round bullet
        // and the closing tab go as well.
        QTest::newRow("text on the marker line")
            << QStringLiteral("B ---FOLLOW-UPS--- Draft an opener\n• Ask about SSO\t") << QStringLiteral("B")
            << QStringList{"Draft an opener", "Ask about SSO"};
        // An answer that breaks off inside the marker counts as having none, so the fragment stays
        // and there are no follow-ups.
        QTest::newRow("partial marker stays in the body")
            << QStringLiteral("## Plan\nDo it\n---FOLLOW") << QStringLiteral("## Plan\nDo it\n---FOLLOW")
            << QStringList();
        // A bare dash loses its trailing space first, so it is no bullet; a bare number empties.
        QTest::newRow("numbers with spaces, bare dash and number")
            << QStringLiteral("B\n---FOLLOW-UPS---\n  1.   Trim me  \n-  \n3)\n") << QStringLiteral("B")
            << QStringList{"Trim me", "-"};
    }
    void parse()
    {
        QFETCH(QString, answer);
        QFETCH(QString, body);
        QFETCH(QStringList, followUps);
        const BriefingComposer::Parsed parsed = BriefingComposer::parse(answer);
        QCOMPARE(parsed.body, body);
        QCOMPARE(parsed.followUps, followUps);
    }

    void relativeTimeAgo_data()
    {
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<QString>("text");
        // The unit is the largest that fits, and the count is cut, not rounded. 29 days is still
        // weeks, 29 / 7 = 4; 45 days is one month; 364 days is not yet a year and gives 12 months;
        // 800 days is 2 years. An instant in the future reads like the present one.
        QTest::newRow("now") << qint64(0) << "just now";
        QTest::newRow("future") << qint64(-60) << "just now";
        QTest::newRow("59 min") << qint64(59 * 60) << "less than an hour ago";
        QTest::newRow("90 min") << qint64(90 * 60) << "an hour ago";
        QTest::newRow("5 h") << qint64(5 * 3600) << "5 hours ago";
        QTest::newRow("36 h") << qint64(36 * 3600) << "yesterday";
        QTest::newRow("3 days") << qint64(3 * 86400) << "3 days ago";
        QTest::newRow("8 days") << qint64(8 * 86400) << "a week ago";
        QTest::newRow("29 days") << qint64(29 * 86400) << "4 weeks ago";
        QTest::newRow("45 days") << qint64(45 * 86400) << "a month ago";
        QTest::newRow("364 days") << qint64(364 * 86400) << "12 months ago";
        QTest::newRow("400 days") << qint64(400 * 86400) << "a year ago";
        QTest::newRow("800 days") << qint64(800 * 86400) << "2 years ago";
    }
    void relativeTimeAgo()
    {
        QFETCH(qint64, elapsed);
        QFETCH(QString, text);
        const QDateTime now = renewalNow();
        // The negative sign turns elapsed time into an instant before now; the row with -60
        // therefore lies one minute after it.
        QCOMPARE(BriefingContextBuilder::relativeTimeAgo(now.addSecs(-elapsed), now), text);
    }

    void classifyAttendees_data()
    {
        QTest::addColumn<QString>("userEmail");
        QTest::addColumn<QStringList>("internal");
        QTest::addColumn<QStringList>("external");
        const QStringList everyone{"me@kestrel.example", "ana@kestrel.example", "bo@eu.kestrel.example",
                                   "<none>", "cy@acme.example"};
        // The user is recognised despite the blanks and capitals and appears in neither list. The
        // domain has to be equal, so eu.kestrel.example does not count as kestrel.example.
        QTest::newRow("user left out, subdomain external")
            << "  ME@Kestrel.Example " << QStringList{"ana@kestrel.example"}
            << QStringList{"bo@eu.kestrel.example", "<none>", "cy@acme.example"};
        // An empty address matches nobody, so the user's own entry also lands among the external
        // ones.
        QTest::newRow("no user: all external") << "" << QStringList() << everyone;
        QTest::newRow("user without @: left out, rest external") << "me" << QStringList() << everyone;
    }
    void classifyAttendees()
    {
        QFETCH(QString, userEmail);
        QFETCH(QStringList, internal);
        QFETCH(QStringList, external);
        const QList<Attendee> attendees{person(nullptr, " Me@kestrel.example"),
                                        person(nullptr, "ana@kestrel.example"),
                                        person(nullptr, "bo@eu.kestrel.example"), person("No Mail", nullptr),
                                        person(nullptr, "cy@acme.example")};
        auto [in, out] = BriefingContextBuilder::classifyAttendees(
            attendees, BriefingContextBuilder::emailDomain(userEmail), userEmail);
        const auto normalized = [](const QList<Attendee>& list) {
            QStringList out = emails(list);
            for (QString& e : out)
                e = e.trimmed().toLower();
            return out;
        };
        QCOMPARE(normalized(in), internal);
        QCOMPARE(normalized(out), external);
    }

    // Past meetings share an address (the user's own counts), newest first with ties in order;
    // the next meeting starts at or after the end.
    void pastAndNextMeetings()
    {
        // The user is the sole attendee, so their own address is the one thing the past meetings
        // can share.
        const CalendarEvent event = meeting("now", "2025-03-10T16:00:00Z", "2025-03-10T16:30:00Z",
                                            {person(nullptr, "me@kestrel.example")});
        // tieA and tieB start together and must keep their order in the list. noAttendees is newer
        // than both but shares no address. later does share one, yet starts after the meeting and
        // so belongs to the next meeting, not to the past.
        const QList<CalendarEvent> around{
            meeting("tieA", "2025-03-05T10:00:00Z", "2025-03-05T11:00:00Z",
                    {person(nullptr, " ME@kestrel.example")}),
            meeting("tieB", "2025-03-05T10:00:00Z", "2025-03-05T11:00:00Z",
                    {person(nullptr, "me@kestrel.example")}),
            meeting("noAttendees", "2025-03-06T10:00:00Z", "2025-03-06T11:00:00Z"),
            meeting("later", "2025-03-10T18:00:00Z", "2025-03-10T19:00:00Z",
                    {person(nullptr, "me@kestrel.example")}),
        };
        const BriefingContext context =
            BriefingContextBuilder::build(event, QStringLiteral("me@kestrel.example"), around, renewalNow());
        QCOMPARE(ids(context.pastMeetingsWithSameAttendees), (QStringList{"tieA", "tieB"}));
        QCOMPARE(context.nextEvent->id, QStringLiteral("later"));
        // The user is left out of both lists, and nobody else was invited.
        QVERIFY(context.internalAttendees.isEmpty());
        QVERIFY(context.externalAttendees.isEmpty());
        // With no addresses to compare against there is no overlap, even for a meeting that has an
        // attendee.
        QVERIFY(!BriefingContextBuilder::hasOverlappingAttendee(around[0], {}));
    }

    void documentURLs_data()
    {
        QTest::addColumn<std::optional<QString>>("notes");
        QTest::addColumn<QStringList>("urls");
        // Notes that are absent and notes that are there but empty both give no links.
        QTest::newRow("absent") << std::optional<QString>() << QStringList();
        QTest::newRow("empty") << std::optional<QString>(QString()) << QStringList();
        // Two links are the same when they differ only in case, the path included, and the full
        // stop after the second one is not part of it.
        QTest::newRow("case duplicates, first form kept")
            << std::optional<QString>("See https://docs.example.com/Plan and HTTPS://DOCS.EXAMPLE.COM/plan.")
            << QStringList{"https://docs.example.com/Plan"};
        QTest::newRow("join link left out, punctuation cut")
            << std::optional<QString>(
                   "Join: https://acme.zoom.us/j/1. Notes (https://wiki.example.com/x), www.example.org!")
            << QStringList{"https://wiki.example.com/x", "http://www.example.org"};
        // Five links at most, in the order of the text.
        QTest::newRow("sixth link never returned")
            << std::optional<QString>("https://a.example/1 https://a.example/2 https://a.example/3 "
                                      "https://a.example/4 https://a.example/5 https://a.example/6")
            << QStringList{"https://a.example/1", "https://a.example/2", "https://a.example/3",
                           "https://a.example/4", "https://a.example/5"};
        QTest::newRow("other schemes are not documents")
            << std::optional<QString>("file:///etc/passwd javascript:alert(1) ftp://x.example/y")
            << QStringList();
    }
    void documentURLs()
    {
        QFETCH(std::optional<QString>, notes);
        QFETCH(QStringList, urls);
        QStringList got;
        for (const QUrl& url :
             BriefingContextBuilder::extractDocumentURLs(notes, QUrl("https://ACME.zoom.us/j/1")))
            got << url.toString();
        QCOMPARE(got, urls);
    }
};

// These tests need no window, so a core application is enough and no display is required.
QTEST_GUILESS_MAIN(TstBriefingPrompts)
#include "tst_briefing_prompts.moc"
