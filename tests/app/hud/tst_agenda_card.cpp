// The agenda card: bound to the attributed meeting or the draft, seeded from notes, edited by
// typing, ticking and deleting, each saved.
#include "HUDTestSupport.h"
#include "MeetingAgendaCanvasView.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Turns the list into text by walking its layout. A row that is itself a label gives its text as
// it stands; another row gives its first child label, with the state of its checkbox in front.
// Layout items without a widget are skipped. A row with a child label must also hold a checkbox,
// since that pointer is used directly.
QStringList rows(const MeetingAgendaCanvasView& view)
{
    QStringList out;
    for (int i = 0; i < view.listLayout()->count(); ++i)
        if (QWidget* row = view.listLayout()->itemAt(i)->widget()) {
            if (auto* label = qobject_cast<QLabel*>(row))
                out << label->text();
            else if (auto* text = row->findChild<QLabel*>())
                out << (row->findChild<QCheckBox*>()->isChecked() ? "[x] " : "[ ] ") + text->text();
        }
    return out;
}

} // namespace

// Each test opens a store on its own subfolder of the one temporary directory, so an agenda saved
// by one test is not found by another.
class TestAgendaCard : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void showsTheDraftUntilBoundAndSeedsANewMeeting()
    {
        MeetingAgendaStore store(m_dir.filePath(QStringLiteral("a1")));
        MeetingAgendaCanvasView view(store);
        QCOMPARE(view.eventID(), std::optional(QStringLiteral("draft")));
        QCOMPARE(rows(view), QStringList{"Nothing yet. Add an item above to get started."});

        // The heading is dropped, and "- " and "2) " are both taken as item markers. The id holds
        // a slash and a colon, which not every file system takes in a file name, yet the agenda
        // must be found again under it below.
        view.bind(AgendaEvent{QStringLiteral("ev/1:x"), QStringLiteral("Agenda\n- Roadmap\n2) Budget")});
        QCOMPARE(rows(view), (QStringList{"[ ] Roadmap", "[ ] Budget"}));
        // The same id again does not reload, even with other notes.
        view.toggleDone(0);
        view.bind(AgendaEvent{QStringLiteral("ev/1:x"), QStringLiteral("- Something else")});
        QCOMPARE(rows(view), (QStringList{"[x] Roadmap", "[ ] Budget"}));
        // Back to the draft, and to the meeting again: its agenda is as left.
        view.bind(std::nullopt);
        QCOMPARE(view.eventID(), std::optional(QStringLiteral("draft")));
        // Bound without notes this time, so there is nothing to seed from: the rows and the tick
        // can only come from what was kept.
        view.bind(AgendaEvent{QStringLiteral("ev/1:x"), std::nullopt});
        QCOMPARE(rows(view), (QStringList{"[x] Roadmap", "[ ] Budget"}));
    }

    void typingTickingAndDeletingAreSaved()
    {
        const QString folder = m_dir.filePath(QStringLiteral("a2"));
        MeetingAgendaStore store(folder);
        MeetingAgendaCanvasView view(store);
        view.resize(360, 280);
        // No notes, so the agenda starts empty and each row below comes from typing.
        view.bind(AgendaEvent{QStringLiteral("m2"), std::nullopt});
        QTest::keyClicks(view.inputField(), QStringLiteral("  Intro round  "));
        QTest::keyClick(view.inputField(), Qt::Key_Return);
        QTest::keyClick(view.inputField(), Qt::Key_Return); // empty: nothing
        QTest::keyClicks(view.inputField(), QStringLiteral("Next steps"));
        QTest::keyClick(view.inputField(), Qt::Key_Return);
        // Return empties the field; otherwise "Next steps" would have been appended to the first
        // text.
        QCOMPARE(view.inputField()->text(), QString());
        // The spaces around "Intro round" are trimmed, and the Return on an empty field added no
        // row.
        QCOMPARE(rows(view), (QStringList{"[ ] Intro round", "[ ] Next steps"}));
        // Clicks the box inside the row instead of calling toggleDone, so the row's own connection
        // is covered too.
        view.listLayout()->itemAt(0)->widget()->findChild<QCheckBox*>()->click();
        QCOMPARE(rows(view), (QStringList{"[x] Intro round", "[ ] Next steps"}));
        // As on its card: the Cockpit's dark body behind it.
        QPalette dark = view.palette();
        dark.setColor(QPalette::Window, QColor(0x16, 0x1B, 0x22));
        view.setPalette(dark);
        view.setAutoFillBackground(true);
        view.show();
        saveHUDScreenshot(view.grab().toImage(), QStringLiteral("agenda-card"));
        view.listLayout()->itemAt(1)->widget()->findChild<QToolButton*>()->click();
        view.deleteItem(5); // out of range: nothing
        QCOMPARE(rows(view), QStringList{"[x] Intro round"});
        // A second store on the same folder has to find the one remaining item through what the
        // first one saved.
        MeetingAgendaStore reread(folder);
        QCOMPARE(reread.load(QStringLiteral("m2"), std::nullopt).size(), size_t(1));

        view.deleteItem(0);
        QCOMPARE(rows(view), QStringList{"Nothing yet. Add an item above to get started."});
        QFile file(folder + QStringLiteral("/m2.json"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Deleting the last item leaves a file with an empty array, not a missing file. The file
        // is named after the event id.
        QCOMPARE(file.readAll(), QByteArray("[]"));
    }

    // Each item typed into a shown card gets its room at once, a long one over several lines: the
    // card asked for none while the new rows waited to be shown, and stayed a row high.
    void aShownCardMakesRoomForEachItemTyped()
    {
        MeetingAgendaStore store(m_dir.filePath(QStringLiteral("a4")));
        MeetingAgendaCanvasView view(store);
        // Starts only 120 px high, so the list has to ask for more room as items arrive.
        view.resize(340, 120);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto* list = view.findChild<QScrollArea*>();
        QVERIFY(list);
        // The middle text is too long for one line of a 340 px card, so three items need at least
        // four lines.
        const QStringList typed{"Intro round", "Budget for the third quarter and what the team needs from it",
                                "Next steps"};
        for (const QString& text : typed) {
            QTest::keyClicks(view.inputField(), text);
            QTest::keyClick(view.inputField(), Qt::Key_Return);
        }
        const int line = view.inputField()->fontMetrics().height();
        // Checked straight after typing, with no wait: the request for room must not depend on a
        // later layout pass.
        QVERIFY2(list->minimumHeight() >= 4 * line,
                 qPrintable(QStringLiteral("the list asks %1 px for 3 items (4 lines or more)").arg(list->minimumHeight())));
        // Once shown, each row stands whole in the list.
        view.adjustSize();
        // Polled because the new size settles through the event loop. Each try maps every row into
        // viewport coordinates and wants its whole rectangle inside, so a row that is cut off or
        // scrolled out fails.
        QTRY_VERIFY([&] {
            const QRect shown(QPoint(0, 0), list->viewport()->size());
            for (int i = 0; i < view.listLayout()->count(); ++i)
                if (QWidget* row = view.listLayout()->itemAt(i)->widget();
                    row && !shown.contains(QRect(row->mapTo(list->viewport(), QPoint(0, 0)), row->size())))
                    return false;
            return true;
        }());
    }

    void followsChangesToItsOwnAgendaOnly()
    {
        MeetingAgendaStore store(m_dir.filePath(QStringLiteral("a3")));
        MeetingAgendaCanvasView view(store);
        view.bind(AgendaEvent{QStringLiteral("mine"), std::nullopt});
        store.save(QStringLiteral("other"), {{QUuid::createUuid(), QStringLiteral("Not mine"), false, {}}});
        // Delivers whatever the save queued, so that a reload wrongly caused by the other agenda
        // would show in the next check.
        QCoreApplication::processEvents();
        QCOMPARE(rows(view), QStringList{"Nothing yet. Add an item above to get started."});
        store.save(QStringLiteral("mine"),
                   {{QUuid::createUuid(), QStringLiteral("From elsewhere"), false, {}}});
        // Polled, so the reload may come through the event loop after the save.
        QTRY_COMPARE(rows(view), QStringList{"[ ] From elsewhere"});
        // A meeting-state change rebinds to the attributed meeting.
        MeetingAgendaCanvasView::lastActiveMeeting() = [] {
            return std::optional(AgendaEvent{"other", std::nullopt});
        };
        // The notification carries no meeting; the card asks the hook for it. The check below does
        // not wait, so the rebind has to happen within post(). It shows the item saved for "other"
        // above.
        platform::NotificationCenter::defaultCenter().post(QStringLiteral("kestrelonMeetingStateChanged"),
                                                           {{"active", true}, {"phase", "foreground"}});
        QCOMPARE(rows(view), QStringList{"[ ] Not mine"});
        // The hook is static and shared by all cards, so it is emptied again before the next user.
        MeetingAgendaCanvasView::lastActiveMeeting() = nullptr;
    }
};

QTEST_MAIN(TestAgendaCard)
#include "tst_agenda_card.moc"
