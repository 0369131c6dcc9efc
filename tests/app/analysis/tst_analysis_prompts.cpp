// The prompts the analysis sends, byte for byte against hand-written golden texts, and the meeting
// kind read from a calendar title.
#include "MeetingDomain.h"
#include "QuestionDetector.h"
#include "QuestionPromptComposer.h"
#include "SentimentPromptComposer.h"
#include "core/Logger.h"

#include <QFile>
#include <QTest>
#include <functional>

namespace {

// A file that cannot be opened yields a marker text, so the comparison fails and shows which file
// is missing. It is read without text translation, so line endings and a final newline count as
// well.
QString golden(const QString& name)
{
    QFile file(QStringLiteral(GOLDEN_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing golden %1>").arg(name);
    return QString::fromUtf8(file.readAll());
}

// Shared by the room-tone and suggestion rows. It spans two lines, so the golden texts also pin
// how a line break inside the transcript is passed on.
const QString window = QStringLiteral(
    "we shipped it yesterday however the rollback is a problem\nand I'm not sure the fix holds");

// The time is the current one, while the golden texts are fixed, so a prompt that included it
// would fail the comparison.
SentimentSnapshot snapshot(SentimentSnapshot::Tone tone, const QString& text, double seconds)
{
    SentimentSnapshot s;
    s.tone = tone;
    s.windowText = text;
    s.windowSeconds = seconds;
    s.updatedAt = QDateTime::currentDateTimeUtc();
    return s;
}

} // namespace

// Makes the function type known to Qt's meta-type system, through which the test data table stores
// its columns.
Q_DECLARE_METATYPE(std::function<QString()>)

class AnalysisPromptsTest : public QObject
{
    Q_OBJECT

private slots:
    // Each row carries a function instead of a finished text, so a prompt is composed only when
    // its own row runs. Adding a row also needs a golden file of the given name.
    void goldenPrompts_data()
    {
        using Tone = SentimentSnapshot::Tone;
        QTest::addColumn<QString>("file");
        QTest::addColumn<std::function<QString()>>("make");
        QTest::newRow("room tone, general meeting: no domain line")
            << "sentiment_l2_general.txt" << std::function<QString()>([] {
                   return SentimentPromptComposer::composeL2Prompt(window, 60, MeetingDomain::general);
               });
        QTest::newRow("room tone, sales meeting, 45 s")
            << "sentiment_l2_sales.txt" << std::function<QString()>([] {
                   return SentimentPromptComposer::composeL2Prompt(window, 45, MeetingDomain::sales);
               });
        QTest::newRow("suggestion, tense") << "sentiment_suggest_tense.txt" << std::function<QString()>([] {
            return SentimentPromptComposer::compose(snapshot(Tone::tense, window, 60));
        });
        QTest::newRow("suggestion, quiet room without transcript, 150 s")
            << "sentiment_suggest_unknown_empty.txt" << std::function<QString()>([] {
                   return SentimentPromptComposer::compose(snapshot(Tone::unknown, QString(), 150));
               });
        // This row and the next sit on either side of the rounding: durationPhrase() turns 59.4
        // into "59s" and 59.5 into "1 min".
        QTest::newRow("suggestion, engaged, 59.4 s")
            << "sentiment_suggest_engaged.txt" << std::function<QString()>([] {
                   return SentimentPromptComposer::compose(snapshot(Tone::engaged, window, 59.4));
               });
        QTest::newRow("suggestion, neutral, 59.5 s rounds up")
            << "sentiment_suggest_neutral.txt" << std::function<QString()>([] {
                   return SentimentPromptComposer::compose(snapshot(Tone::neutral, window, 59.5));
               });
        // Once trimmed, the notes are 401 characters, one more than the 400 that domainPromptLists
        // expects to be kept whole. The attendees mix a name with an address, a bare address,
        // plain names and an "(unknown)" entry.
        QTest::newRow("meeting kind: six attendees, notes of 401 characters")
            << "domain_prompt.txt" << std::function<QString()>([] {
                   return MeetingDomainInferrer::composeLLMPrompt(
                       QStringLiteral("Weekly sync"),
                       {QStringLiteral("Ana Ruiz <ana@example.com>"), QStringLiteral("bo@example.com"),
                        QStringLiteral("Cy"), QStringLiteral("(unknown)"), QStringLiteral("Di"),
                        QStringLiteral("Ed")},
                       QStringLiteral("  \n") + QString(401, QLatin1Char('n')) + QStringLiteral("\n"));
               });
        // The tail is chosen so that the order of steps shows. Trimming first leaves 1500
        // characters, whose last 1200 are all "y". Cutting first would keep 1198 of them and the
        // two trailing blanks, and cutting from the wrong end would let an "x" through.
        QTest::newRow("reply draft: title, five people, 1500-character transcript cut to its last 1200")
            << "reply_draft_full.txt" << std::function<QString()>([] {
                   return QuestionPromptComposer::composeDraftPrompt(
                       QStringLiteral("can we *ship* it?"), QStringLiteral("  Pricing review \n"),
                       QString(300, QLatin1Char('x')) + QString(1200, QLatin1Char('y')) +
                           QStringLiteral("\n "),
                       5);
               });
        // Title and transcript hold only whitespace and the head count is zero, so none of them
        // has anything to add; the blanks around the question must survive.
        QTest::newRow("reply draft: question only, kept untrimmed")
            << "reply_draft_bare.txt" << std::function<QString()>([] {
                   return QuestionPromptComposer::composeDraftPrompt(
                       QStringLiteral(" what about it "), QStringLiteral("   "), QStringLiteral(" \n "), 0);
               });
        // The question and the closing "JSON:" are added by this row, so what it pins is the
        // constant text in front of them.
        QTest::newRow("on-device question check")
            << "question_local_prompt.txt" << std::function<QString()>([] {
                   return QuestionDetector::localPrompt +
                          QStringLiteral("Can you send the deck by Friday\n\nJSON:");
               });
    }
    void goldenPrompts()
    {
        QFETCH(QString, file);
        QFETCH(std::function<QString()>, make);
        const QString expected = golden(file);
        const QString actual = make();
        // Finds where the texts part and prints 40 characters of each from there. If one text is
        // the beginning of the other, the index stops at the shorter length and that excerpt is
        // empty.
        if (actual != expected) {
            qsizetype at = 0;
            while (at < actual.size() && at < expected.size() && actual.at(at) == expected.at(at))
                ++at;
            qWarning("first difference at %lld: got \"%s\" expected \"%s\"", qlonglong(at),
                     qPrintable(actual.mid(at, 40)), qPrintable(expected.mid(at, 40)));
        }
        QCOMPARE(actual, expected);
    }

    // A missing count and zero both give no format line, one and two people both count as 1:1, and
    // from three on the number is named.
    void replyDraftFormatLines_data()
    {
        QTest::addColumn<std::optional<int>>("count");
        QTest::addColumn<QString>("start");
        QTest::newRow("none") << std::optional<int>() << "Someone just asked me: **";
        QTest::newRow("zero") << std::optional<int>(0) << "Someone just asked me: **";
        QTest::newRow("one") << std::optional<int>(1) << "Format: 1:1\n\nSomeone";
        QTest::newRow("two") << std::optional<int>(2) << "Format: 1:1\n\nSomeone";
        QTest::newRow("three") << std::optional<int>(3) << "Format: 3-person meeting\n\nSomeone";
    }
    void replyDraftFormatLines()
    {
        QFETCH(std::optional<int>, count);
        QFETCH(QString, start);
        // Without a title and a transcript the format line, or else the question, comes first, so
        // comparing the start is enough.
        QVERIFY(QuestionPromptComposer::composeDraftPrompt("q", std::nullopt, std::nullopt, count)
                    .startsWith(start));
    }

    void replyDraftKeepsA1200CharacterTranscriptWhole()
    {
        // The last character is one QString unit but two bytes in UTF-8. The text is therefore
        // exactly 1200 characters and 1201 bytes, and a limit counted in bytes would drop its
        // first letter.
        const QString transcript = QString(1199, QLatin1Char('a')) + QStringLiteral("\u00e9");
        const QString prompt =
            QuestionPromptComposer::composeDraftPrompt("q", std::nullopt, transcript, std::nullopt);
        // Matching the line before and the line after shows that nothing was cut or added at
        // either end.
        QVERIFY(prompt.contains(QStringLiteral("imperfect):\n") + transcript + QStringLiteral("\nSomeone")));
    }

    void durationPhrase_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("phrase");
        QTest::newRow("45") << 45.0 << "45s";
        QTest::newRow("59.4") << 59.4 << "59s";
        // Seconds are rounded before the unit is chosen: 59.5 becomes 60 and reads as a minute.
        QTest::newRow("59.5") << 59.5 << "1 min";
        // Minutes are cut, not rounded: 119 s is 1.98 minutes and gives 1, and 150 s is 2.5 and
        // gives 2.
        QTest::newRow("119") << 119.0 << "1 min";
        QTest::newRow("150") << 150.0 << "2 min";
    }
    void durationPhrase()
    {
        QFETCH(double, seconds);
        QFETCH(QString, phrase);
        QCOMPARE(SentimentPromptComposer::durationPhrase(seconds), phrase);
    }

    // Only the end of the prompt is compared here; the instructions before it are covered by the
    // golden text.
    void domainPromptLists_data()
    {
        QTest::addColumn<QStringList>("attendees");
        QTest::addColumn<std::optional<QString>>("notes");
        QTest::addColumn<QString>("tail");
        QTest::newRow("nobody, no notes")
            << QStringList() << std::optional<QString>()
            << "Title: T\nAttendees: (no attendees listed)\nNotes: (no notes)\n\nJSON:";
        // Notes made of whitespace count as no notes.
        QTest::newRow("four, blank notes")
            << QStringList{"a", "b", "c", "d"} << std::optional<QString>(" \n ")
            << "Title: T\nAttendees: a, b, c, d\nNotes: (no notes)\n\nJSON:";
        // The longest notes that pass uncut; the golden row with 401 characters covers the other
        // side of the limit.
        QTest::newRow("400 characters kept whole")
            << QStringList{"a"} << std::optional<QString>(QString(400, 'z'))
            << "Attendees: a\nNotes: " + QString(400, 'z') + "\n\nJSON:";
    }
    void domainPromptLists()
    {
        QFETCH(QStringList, attendees);
        QFETCH(std::optional<QString>, notes);
        QFETCH(QString, tail);
        QVERIFY(MeetingDomainInferrer::composeLLMPrompt("T", attendees, notes).endsWith(tail));
    }

    void domainByRule_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("domain");
        QTest::newRow("1:1") << "Weekly 1:1 with my lead"
                             << "one-on-one";
        // The title fits two kinds, since "standup" alone means engineering as the clock time row
        // shows. The order in which the rules are tried decides.
        QTest::newRow("investor before engineering") << "Investor update standup"
                                                     << "investor";
        QTest::newRow("sales") << "Product demo for prospect"
                               << "sales";
        QTest::newRow("customer success") << "Renewal planning"
                                          << "customer-success";
        // This keyword needs text on both sides, so the same two words match once "sync" follows
        // them in the next row.
        QTest::newRow("vc at the end of the title") << "Acme VC"
                                                    << "general";
        QTest::newRow("vc between words") << "Acme VC sync"
                                          << "investor";
        // "Demo" alone does not make a sales meeting, although the sales row above contains it.
        QTest::newRow("no keyword") << "Demo day"
                                    << "general";
        QTest::newRow("empty") << ""
                               << "general";
        // Keywords of this kind also match inside a longer word: "retrospect" begins with "retro".
        QTest::newRow("retro inside a word") << "Q3 retrospect"
                                             << "software-engineering";
        // A clock time is not a one-on-one: digits around "1:1" do not match.
        QTest::newRow("clock time") << "Standup 11:15"
                                    << "software-engineering";
        QTest::newRow("clock time alone") << "Sync at 1:15"
                                          << "general";
        // A letter right after "1:1" is accepted; only a digit there, as in "1:15", spoils the
        // match.
        QTest::newRow("1:1s") << "1:1s with the team"
                              << "one-on-one";
        QTest::newRow("1 on 1") << "Coffee 1 on 1"
                                << "one-on-one";
    }
    void domainByRule()
    {
        QFETCH(QString, title);
        QFETCH(QString, domain);
        // Compares the textual names, so a failure shows which kind was read.
        QCOMPARE(meetingdomain::rawValue(MeetingDomainInferrer::inferByRule(title)), domain);
    }

    // Titles name people and customers: the rule's log line names only the outcome.
    void titlesStayOutOfTheLog()
    {
        QStringList lines;
        // Collects every log message while the rule runs. The sink writes to a local list by
        // reference, so it must be replaced before this method ends.
        const auto previous =
            platform::Logger::setTestSink([&](const platform::LogEntry& entry) { lines << entry.message; });
        QCOMPARE(MeetingDomainInferrer::inferByRule("Renewal with Zebulon Quartz Corp"),
                 MeetingDomain::customerSuccess);
        platform::Logger::setTestSink(previous);
        // Without this the loop below would also pass when nothing had been logged.
        QVERIFY(!lines.isEmpty());
        for (const QString& line : lines)
            QVERIFY2(!line.contains("Zebulon"), qPrintable(line));
    }

    // The model is asked only if there is enough to go on: a title of three words, or a shorter
    // one with notes. Blank notes count as none, and a blank title is refused even when notes
    // exist.
    void llmFallbackGate_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<std::optional<QString>>("notes");
        QTest::addColumn<bool>("ask");
        QTest::newRow("one word, no notes") << "Sync" << std::optional<QString>() << false;
        QTest::newRow("one word, notes") << "Sync" << std::optional<QString>("Agenda attached") << true;
        QTest::newRow("one word, blank notes") << "Sync" << std::optional<QString>("  \n") << false;
        QTest::newRow("three words") << "Weekly team sync" << std::optional<QString>() << true;
        QTest::newRow("two words") << "Team sync" << std::optional<QString>() << false;
        QTest::newRow("spaces only, notes") << "   " << std::optional<QString>("notes") << false;
    }
    void llmFallbackGate()
    {
        QFETCH(QString, title);
        QFETCH(std::optional<QString>, notes);
        QFETCH(bool, ask);
        QCOMPARE(MeetingDomainInferrer::shouldRunLLMFallback(title, notes), ask);
    }

    void domainReplies_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("domain"); // empty: no result
        QTest::addColumn<double>("confidence");
        QTest::newRow("plain") << "{\"category\": \"sales\", \"confidence\": 0.8}"
                               << "sales" << 0.8;
        // Text before the object is skipped and a missing closing brace is tolerated, so a reply
        // cut at its end can still be read.
        QTest::newRow("preamble, brace cut off") << "Sure: {\"category\": \"interview\", \"confidence\": 0.45"
                                                 << "interview" << 0.45;
        // Category names must match exactly, including case.
        QTest::newRow("capitalised category") << "{\"category\": \"Sales\", \"confidence\": 0.9}"
                                              << "" << 0.0;
        QTest::newRow("unknown category") << "{\"category\": \"marketing\", \"confidence\": 0.9}"
                                          << "" << 0.0;
        // The confidence is required: a valid category without one gives no result instead of a
        // default value.
        QTest::newRow("no confidence") << "{\"category\": \"sales\"}"
                                       << "" << 0.0;
        QTest::newRow("no object") << "sales"
                                   << "" << 0.0;
    }
    void domainReplies()
    {
        QFETCH(QString, reply);
        QFETCH(QString, domain);
        QFETCH(double, confidence);
        const auto parsed = MeetingDomainInferrer::parseLLMResponse(reply);
        // The empty domain column stands for "no result expected"; the confidence column is then
        // not looked at.
        QCOMPARE(parsed.has_value(), !domain.isEmpty());
        if (parsed) {
            QCOMPARE(meetingdomain::rawValue(parsed->domain), domain);
            QCOMPARE(parsed->confidence, confidence);
        }
    }
};

// Runs with a core application object only, so no display is needed. The include after it brings
// in the generated meta-object code, which a Q_OBJECT class defined in a source file requires.
QTEST_GUILESS_MAIN(AnalysisPromptsTest)
#include "tst_analysis_prompts.moc"
