#include "MeetingHistoryStore.h"
#include "WrapUpComposer.h"

#include <QFile>
#include <QTest>

namespace {

QString golden(const QString& name)
{
    QFile f(QStringLiteral(GOLDEN_DIR "/") + name);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QDateTime at(int h, int m, int s = 0)
{
    return QDateTime(QDate(2025, 3, 4), QTime(h, m, s), Qt::UTC);
}

CalendarEvent fixtureEvent()
{
    CalendarEvent event;
    event.id = QStringLiteral("evt-1");
    event.title = QStringLiteral("Q3 Planning ");
    event.startsAt = at(10, 0);
    event.endsAt = at(10, 30);
    event.organizer = Attendee{QStringLiteral("Ann Lee"), QStringLiteral("ann@example.com")};
    event.attendees = {Attendee{QStringLiteral("Bo Chen"), QStringLiteral("bo@example.com")},
                       Attendee{QStringLiteral("Dee"), std::nullopt},
                       Attendee{std::nullopt, QStringLiteral("eve@example.com")}, Attendee{}};
    return event;
}

QString chatML(const WrapUpComposer::Prompt& prompt)
{
    return QStringLiteral("<|im_start|>system\n") + prompt.systemPrompt +
           QStringLiteral("\n<|im_end|>\n<|im_start|>user\n") + prompt.messages.at(0).text +
           QStringLiteral("\n<|im_end|>\n<|im_start|>assistant\n");
}

} // namespace

class TestWrapUpComposer : public QObject
{
    Q_OBJECT

private slots:
    void promptsEqualTheGoldenTexts()
    {
        const CalendarEvent event = fixtureEvent();
        const QString notes = QStringLiteral("- budget ok\n  - hire two\n");
        const QString transcript = QStringLiteral("we agreed on the budget and two hires");

        QCOMPARE(WrapUpComposer::qwenPromptForPolish(event, notes), golden("wrapup-polish.chatml.txt"));
        QCOMPARE(WrapUpComposer::qwenPromptFromTranscript(event, transcript),
                 golden("wrapup-transcript.chatml.txt"));

        // The cloud forms carry the same system prompt and one user message.
        for (const WrapUpComposer::Prompt& prompt :
             {WrapUpComposer::compose(event, notes),
              WrapUpComposer::composeFromTranscript(event, transcript)}) {
            QCOMPARE(prompt.messages.size(), size_t(1));
            QCOMPARE(prompt.messages[0].role, QStringLiteral("user"));
            QVERIFY(!prompt.messages[0].displayHeader && !prompt.messages[0].engineSource);
        }
        QCOMPARE(chatML(WrapUpComposer::compose(event, notes)), golden("wrapup-polish.chatml.txt"));
        QCOMPARE(chatML(WrapUpComposer::composeFromTranscript(event, transcript)),
                 golden("wrapup-transcript.chatml.txt"));

        QCOMPARE(MeetingHistoryStore::summarySystemPrompt(), golden("topic-summary-system.txt"));
    }

    void headerLines_data()
    {
        QTest::addColumn<QDateTime>("end");
        QTest::addColumn<bool>("people");
        QTest::addColumn<QString>("expected");
        const QString tail = QStringLiteral("\n\n**My rough notes:**\n");
        QTest::newRow("59 seconds, nobody")
            << at(10, 0, 59) << false << "Meeting just ended:\n\n**Title:** Q3 Planning " + tail;
        QTest::newRow("ends before it starts")
            << at(9, 0) << false << "Meeting just ended:\n\n**Title:** Q3 Planning " + tail;
        QTest::newRow("61 seconds") << at(10, 1, 1) << false
                                    << "Meeting just ended:\n\n**Title:** Q3 Planning \n**Duration:** 1 min" +
                                           tail;
        QTest::newRow("with people")
            << at(10, 0) << true
            << "Meeting just ended:\n\n**Title:** Q3 Planning \n**Organizer:** Ann Lee <ann@example.com>\n"
               "**Attendees:** Bo Chen <bo@example.com>, Dee, eve@example.com, (unknown)" +
                   tail;
    }
    void headerLines()
    {
        QFETCH(QDateTime, end);
        QFETCH(bool, people);
        QFETCH(QString, expected);
        CalendarEvent event = fixtureEvent();
        event.endsAt = end;
        if (!people) {
            event.organizer.reset();
            event.attendees.clear();
        }
        // Empty notes still end with the heading and an empty last line.
        QCOMPARE(WrapUpComposer::compose(event, QString()).messages[0].text, expected);
    }
};

QTEST_GUILESS_MAIN(TestWrapUpComposer)
#include "tst_wrapup_composer.moc"
