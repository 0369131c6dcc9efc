#include "MeetingPreference.h"
#include "PrivateHome.h"
#include "WrapUpWindow.h"
#include "core/UserDefaults.h"
#include "panels/ScreenFrames.h"

#include <QAction>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

namespace {

CalendarEvent meetingOf(qint64 seconds, int attendees)
{
    CalendarEvent e;
    e.id = QStringLiteral("evt");
    e.title = QStringLiteral("Sync");
    e.startsAt = QDateTime(QDate(2025, 3, 4), QTime(10, 0), Qt::UTC);
    e.endsAt = e.startsAt.addSecs(seconds);
    for (int i = 0; i < attendees; ++i)
        e.attendees.append(Attendee{QStringLiteral("P%1").arg(i), std::nullopt});
    return e;
}

} // namespace

class TestWrapUpPanel : public QObject
{
    Q_OBJECT

    PrivateHome m_home;
    platform::ManualClock m_clock;

private slots:
    void init() { PrivateHome::clearDefaults(); }

    void headerOfTheMeeting_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<int>("attendees");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("line");
        QTest::newRow("59 s, alone") << qint64(59) << 0 << "Sync"
                                     << "Solo event";
        QTest::newRow("61 s, one") << qint64(61) << 1 << "Sync · 1 min"
                                   << "1 attendee";
        QTest::newRow("ends before it starts") << qint64(-600) << 12 << "Sync"
                                               << "12 attendees";
    }
    void headerOfTheMeeting()
    {
        QFETCH(qint64, seconds);
        QFETCH(int, attendees);
        QFETCH(QString, title);
        QFETCH(QString, line);
        WrapUpWindow win(m_clock);
        win.setEvent(meetingOf(seconds, attendees));
        QCOMPARE(win.titleField->text(), title);
        QCOMPARE(win.attendeesField->text(), line);
    }

    void roomToneNeedsTenSeconds_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<bool>("shown");
        QTest::newRow("9.9 s") << 9.9 << false;
        QTest::newRow("10 s") << 10.0 << true;
        QTest::newRow("none") << -1.0 << false;
    }
    void roomToneNeedsTenSeconds()
    {
        QFETCH(double, seconds);
        QFETCH(bool, shown);
        WrapUpWindow win(m_clock);
        std::optional<SentimentTimelineSummary> summary;
        if (seconds >= 0) {
            summary = SentimentTimelineSummary{};
            summary->totalSeconds = seconds;
        }
        win.setRoomToneSummary(summary);
        QCOMPARE(!win.speakingSummaryGroup->isHidden(), shown);
    }

    // User edits, not the program's writes, drive the buttons, the typed callback and Revert.
    void userEditsAndButtonRules()
    {
        MeetingPreference::setLocalAIEnabled(true); // an engine for Polish
        WrapUpWindow win(m_clock);
        int typed = 0;
        win.onUserTyped = [&] { ++typed; };
        win.panel->show();
        win.setEvent(meetingOf(1800, 2));
        win.setNotes(QStringLiteral("seeded"));
        QCOMPARE(typed, 0);
        win.setNotes(QString());
        win.updateButtonStates();
        QTest::keyClicks(win.actionItemsView, QStringLiteral(" "));
        QCOMPARE(typed, 1);
        QVERIFY(!win.polishButton->isEnabled() && !win.sendButton->isEnabled());
        QTest::keyClicks(win.actionItemsView, QStringLiteral("a"));
        QCOMPARE(typed, 1);
        QVERIFY(win.polishButton->isEnabled() && win.sendButton->isEnabled());

        // While Polish runs its button stays off whatever the notes hold.
        win.polishButton->setText(QStringLiteral("Polishing…"));
        win.polishButton->setEnabled(false);
        win.setNotes(QStringLiteral("more"));
        win.updateButtonStates();
        QVERIFY(!win.polishButton->isEnabled() && win.sendButton->isEnabled());

        // Typing clears any status.
        win.showStatus(QStringLiteral("Oops"), WrapUpWindow::StatusKind::error);
        QVERIFY(!win.statusIcon->isHidden());
        QTest::keyClicks(win.actionItemsView, QStringLiteral("b"));
        QVERIFY(win.statusContainer->isHidden());

        // A new meeting: the typed callback may fire again.
        win.setEvent(meetingOf(1800, 2));
        QTest::keyClicks(win.actionItemsView, QStringLiteral("x"));
        QCOMPARE(typed, 2);
    }

    void aiWritesRevertAndUndo()
    {
        WrapUpWindow win(m_clock);
        win.panel->show();
        win.setEvent(meetingOf(1800, 2));
        // A dropped write on empty notes leaves them empty.
        win.beginAIStreamReplace();
        win.setNotes(QStringLiteral("draft"));
        win.endAIStreamReplace(false);
        QCOMPARE(win.notes(), QString());
        QVERIFY(win.revertButton->isHidden());
        win.endAIStreamReplace(true); // no snapshot: nothing
        QVERIFY(win.revertButton->isHidden());

        // Two writes in a row: Revert restores the text of the first.
        win.setNotes(QStringLiteral("mine"));
        win.beginAIStreamReplace();
        win.setNotes(QStringLiteral("first"));
        win.endAIStreamReplace(true);
        win.beginAIStreamReplace();
        QVERIFY(win.revertButton->isHidden());
        win.setNotes(QStringLiteral("second"));
        win.endAIStreamReplace(true);
        QCOMPARE(win.undoAction->text(), QStringLiteral("Undo AI Write"));
        win.revertClicked();
        QCOMPARE(win.notes(), QStringLiteral("first"));

        // Undo after typing undoes the typing first, then the AI write.
        win.setNotes(QStringLiteral("mine"));
        win.beginAIStreamReplace();
        win.setNotes(QStringLiteral("ai text"));
        win.endAIStreamReplace(true);
        QTest::keyClick(win.actionItemsView, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(win.actionItemsView, QStringLiteral("!"));
        QCOMPARE(win.undoAction->text(), QStringLiteral("Undo"));
        win.undoAction->trigger();
        QCOMPARE(win.notes(), QStringLiteral("ai text"));
        QCOMPARE(win.undoAction->text(), QStringLiteral("Undo AI Write"));
        win.undoAction->trigger();
        QCOMPARE(win.notes(), QStringLiteral("mine"));
    }

    void statusKinds()
    {
        WrapUpWindow win(m_clock);
        win.showStatus(QStringLiteral("Ready"), WrapUpWindow::StatusKind::success);
        m_clock.advance(std::chrono::seconds(2));
        win.showStatus(QStringLiteral("Later"), WrapUpWindow::StatusKind::info);
        m_clock.advance(std::chrono::seconds(3));
        QCOMPARE(win.statusField->text(), QStringLiteral("Later")); // the old clearing was cancelled
        QVERIFY(!win.statusContainer->isHidden());

        win.setTranscribingProgress(120);
        QCOMPARE(win.statusProgressBar->value(), 95);
        win.showStatus(QStringLiteral("Working"), WrapUpWindow::StatusKind::progress);
        QVERIFY(win.statusSpinner->isHidden() && !win.statusProgressBar->isHidden());
        win.setTranscribingProgress(-1);
        QVERIFY(!win.statusSpinner->isHidden() && win.statusProgressBar->isHidden());
        win.showStatus(QString(), WrapUpWindow::StatusKind::info);
        QVERIFY(win.statusContainer->isHidden() && win.statusSpinner->isHidden());
    }

    // A frame is restored only where one screen shows at least 200 × 200 points of it.
    void savedFrameNeedsAVisibleScreenArea()
    {
        const QRectF v = platform::panels::ScreenFrames::visibleFrame(QGuiApplication::primaryScreen());
        QVERIFY(v.width() >= 400 && v.height() >= 400);
        auto& defaults = platform::UserDefaults::standard();
        const auto store = [&](const QRectF& r) {
            defaults.setValue(WrapUpWindow::frameKey,
                              QVariantMap{{"x", r.x()}, {"y", r.y()}, {"w", r.width()}, {"h", r.height()}});
        };
        QVERIFY(!WrapUpWindow::savedFrame());
        store(QRectF(v.right() - 250, v.y(), 700, 150 + 0));
        QVERIFY(!WrapUpWindow::savedFrame());
        const QRectF shown(v.right() - 300, v.y() + v.height() - 300, 700, 560);
        store(shown);
        QCOMPARE(WrapUpWindow::savedFrame(), std::optional<QRectF>(shown));
        defaults.setValue(WrapUpWindow::frameKey,
                          QVariantMap{{"x", 1.0}, {"y", "no"}, {"w", 700}, {"h", 560}});
        QVERIFY(!WrapUpWindow::savedFrame());

        // Moving the panel stores its frame.
        WrapUpWindow win(m_clock);
        const QRectF moved(v.x() + 10, v.y() + 20, 700, 560);
        win.panel->setScreenFrame(moved);
        win.persistFrame();
        QCOMPARE(WrapUpWindow::savedFrame(), std::optional<QRectF>(moved));
    }
};

QTEST_MAIN(TestWrapUpPanel)
#include "tst_wrapup_panel.moc"
