/*
 * Drives the action item widgets without a user: the canvas that lists the items, its row actions,
 * the editable label, and the controller that shows one list as a cockpit card and as a summoned
 * window. Tests save a list to a store, build a view over it, call the handlers directly, and read
 * the result back from the store, from the widgets and from the shared counters, learning and
 * callout objects. Views hold a plain pointer to the store, so they must not outlive it. Reading
 * the counters also empties them, which makes the order of the checks matter.
 */
#include "ActionItemSender.h"
#include "ActionItemStore.h"
#include "ActionItemsCanvasView.h"
#include "ActionItemsEnvironment.h"
#include "ActionItemsWindowController.h"
#include "CalloutCommands.h"
#include "CalloutState.h"
#include "CockpitController.h"
#include "CockpitWindow.h"
#include "EditableLabel.h"
#include "FeatureCounterStore.h"
#include "FeedbackStore.h"
#include "HUDPanel.h"
#include "HUDWidgetVisibility.h"
#include "LearningStore.h"
#include "PrivateHome.h"
#include "ShownText.h"
#include "panels/Panel.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace {
// Makes an open item with a fresh id. The empty braces before the version are the completion date,
// so a test that wants a completed item sets done, and doneAt if it matters, afterwards.
ActionItem make(const QString& text, ActionItemSource source = ActionItemSource::manual,
                std::optional<QString> meeting = {}, std::optional<QString> title = {},
                std::optional<QString> version = {})
{
    return {QUuid::createUuid(), text, false, source, meeting, title, {}, version};
}

// Flattens groups to strings such as Alpha:2, so one comparison covers order, titles and sizes.
QStringList groupTitles(const std::vector<ActionItemsCanvasView::Group>& groups)
{
    QStringList titles;
    for (const auto& g : groups)
        titles << g.title + ':' + QString::number(g.items.size());
    return titles;
}

// SCREENSHOT_DIR must be defined by the build as a string literal, since it is joined to the slash
// at compile time. A failed save marks the test as failed but returns only from this helper.
void saveShot(QWidget* window, const QString& name)
{
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    QVERIFY(window->grab().save(QStringLiteral(SCREENSHOT_DIR "/") + name));
}
} // namespace

class TestActionItemsViews : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    // Replaced before each test. The views are locals of the test functions, so they are gone
    // before the store they point to is.
    std::unique_ptr<ActionItemStore> m_store;

    // Returns what was counted since the previous call and resets it. An isEmpty check therefore
    // covers just the actions after the last call, and a second call in a row would not see the
    // same numbers.
    QHash<QString, qint64> counters()
    {
        return FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>{});
    }

private slots:
    // Without animations the tests can check widgets and windows straight after an action instead
    // of waiting for a transition.
    void initTestCase() { platform::panels::Panel::setAnimationsEnabled(false); }
    void init()
    {
        PrivateHome::clearDefaults();
        m_store =
            std::make_unique<ActionItemStore>(m_home.path() + QStringLiteral("/support/action-items.json"));
        // Starts from a stored empty list, since the file in the shared home may still hold the
        // items of the test before.
        m_store->save({});
        // Phase and meeting context live outside the view and the store, so values set by an
        // earlier test would otherwise carry over.
        ActionItemsEnvironment::meetingPhase() = {};
        ActionItemsEnvironment::setCurrentMeetingContext(std::nullopt);
        HUDWidgetVisibility::shared().restoreAll();
        // Lets work queued by the resets above run first. The counters are emptied last so that
        // anything this work records is not charged to the test.
        QCoreApplication::processEvents();
        counters();
    }

    void groupsByMeeting()
    {
        const auto groups = ActionItemsCanvasView::groupedItems(
            {make("a1", ActionItemSource::manual, "A", "Alpha"),
             make("b1", ActionItemSource::manual, "B", "Beta"), make("n1"),
             make("a2", ActionItemSource::manual, "A", "Other title"),
             make("c1", ActionItemSource::manual, "C", "  "), make("n2")});
        // Meeting C has a blank title and falls back to Meeting. A keeps the title of its first
        // item, not Other title. The order matches ranking meetings by their last item in the
        // list: c1 at index 4, a2 at 3, b1 at 1. Items without a meeting come last, although n2 is
        // the newest of all.
        QCOMPARE(groupTitles(groups), (QStringList{"Meeting:1", "Alpha:2", "Beta:1", "Earlier:2"}));
    }

    // Covers the limit of ten rows from both sides: 12 items hide 2, 11 hide 1 and need the
    // singular wording, and 10 need no expander.
    void collapsesAfterTenItems_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("expander");
        QTest::newRow("12") << 12 << "Show 2 older items";
        QTest::newRow("11") << 11 << "Show 1 older item";
        QTest::newRow("10") << 10 << "";
    }
    void collapsesAfterTenItems()
    {
        QFETCH(int, count);
        QFETCH(QString, expander);
        std::vector<ActionItem> items;
        for (int i = 0; i < count; ++i)
            items.push_back(make(QStringLiteral("item %1").arg(i), ActionItemSource::manual, "m", "Weekly"));
        m_store->save(items);
        ActionItemsCanvasView view(m_store.get());
        QCOMPARE(view.rowRefs().size(), std::min(count, 10));
        QCOMPARE(view.sectionHeaderViews().size(), size_t(1));
        // The header counts the whole group, including the rows that are hidden.
        QCOMPARE(view.sectionHeaderViews()[0]->findChild<QLabel*>("count")->text(), QString::number(count));
        QCOMPARE(view.expanderButton() ? view.expanderButton()->text() : QString(), expander);
        view.toggleShowAll();
        QCOMPARE(view.rowRefs().size(), count);
        // Once everything is shown the button exists even for 10 items, where there was none
        // before the toggle.
        QCOMPARE(view.expanderButton()->text(), QStringLiteral("Show fewer"));
    }

    void emptyListAndCalloutControls()
    {
        ActionItemsCanvasView empty(m_store.get());
        // The view is never shown, so isVisible would be false for its children. isVisibleTo asks
        // whether the placeholder would appear if the view did.
        QVERIFY(empty.emptyPlaceholder() && empty.emptyPlaceholder()->isVisibleTo(&empty));
        QVERIFY(!empty.sendAllButton()->isEnabled() && !empty.sendOpenButton()->isEnabled());

        ActionItem done = make("done");
        done.done = true;
        m_store->save({make("open"), done});
        ActionItemsCanvasView view(m_store.get());
        // There is an open item to send, but no meeting is active, and the tooltip has to say why
        // the button is off.
        QVERIFY(!view.sendAllButton()->isEnabled());
        QCOMPARE(view.sendAllButton()->toolTip(), ActionItemsCanvasView::sendAllInactiveTip);
        // The view follows meeting changes through this notification and reacts during the post
        // itself; no events are processed before the next check.
        platform::NotificationCenter::defaultCenter().post(QStringLiteral("kestrelonMeetingStateChanged"),
                                                           {{"phase", "foreground"}, {"active", true}});
        QVERIFY(view.sendAllButton()->isEnabled());
        QVERIFY(view.rowRefs()[view.items()[0].id].calloutBtn->isEnabled());
        // A completed item cannot be sent to the callout, even in an active meeting.
        QVERIFY(!view.rowRefs()[view.items()[1].id].calloutBtn->isEnabled());
        QVERIFY(view.rowRefs()[view.items()[1].id].label->label()->font().strikeOut());
    }

    void addingKeepsArchivedItems()
    {
        ActionItem old = make("archived");
        old.done = true;
        // Thirty days is well past the default archive window of seven, so the item is stored but
        // not shown.
        old.doneAt = QDateTime::currentDateTimeUtc().addDays(-30);
        m_store->save({old});
        platform::UserDefaults::standard().setValue(ActionItemStore::backfillKey, true);
        ActionItemsEnvironment::setCurrentMeetingContext(ActionItemMeetingContext{"evt", "Standup"});
        ActionItemsCanvasView view(m_store.get());
        QCOMPARE(view.items().size(), size_t(0));
        view.inputField()->setText(QStringLiteral("  Write the notes \n"));
        // The view shows no items at this point. Saving just what it shows plus the new one would
        // erase the archived item, so the addition has to go into the stored list.
        view.addItem();
        QCOMPARE(view.inputField()->text(), QString());
        const auto stored = m_store->load();
        QCOMPARE(stored.size(), size_t(2));
        // The text is trimmed at both ends, the line break included, and the new item is appended
        // and takes the id of the current meeting.
        QCOMPARE(stored[1].text, QStringLiteral("Write the notes"));
        QCOMPARE(stored[1].meetingID, std::optional<QString>("evt"));
        view.inputField()->setText(QStringLiteral("   "));
        // Text that is blank after trimming adds nothing.
        view.addItem();
        QCOMPARE(m_store->load().size(), size_t(2));
    }

    // Each row action changes the stored list and, for extracted items, records what the user did.
    void rowActionsRecordFeedback()
    {
        // One extracted item without a version, one with a version and one typed by hand. The
        // version becomes part of the counter name, and the manual item shows what must not be
        // counted.
        ActionItem autoItem = make("Send the deck", ActionItemSource::autoDetected, "m", "Weekly", {});
        ActionItem versioned = make("Book the venue", ActionItemSource::autoDetected, "m", "Weekly",
                                    QStringLiteral("action_items_local_v2_dedup"));
        ActionItem manual = make("Call Ann", ActionItemSource::manual, "m", "Weekly");
        m_store->save({autoItem, versioned, manual});
        ActionItemsCanvasView view(m_store.get());

        view.rowToggled(autoItem.id, true);
        auto c = counters();
        QCOMPARE(c.value("action_items_auto_completed"), 1);
        // The name joins its parts with two underscores. The part for a missing version has
        // underscores of its own, hence the run of four after accepted.
        QCOMPARE(c.value("feedback__actionItemsAuto__accepted____unversioned__"), 1);
        QVERIFY(m_store->load()[0].done && m_store->load()[0].doneAt);
        const auto exemplars = LearningStore::shared().recentExemplars("actionItemsAuto", 5);
        QCOMPARE(exemplars.size(), size_t(1));
        QCOMPARE(exemplars[0].artifactText, QStringLiteral("Send the deck"));
        // Reopening clears the completion date along with the flag and is not counted as feedback.
        view.rowToggled(autoItem.id, false);
        QVERIFY(!m_store->load()[0].done && !m_store->load()[0].doneAt);
        QVERIFY(counters().isEmpty());

        // The item stays completed from here on, which is why the lists sent further down hold two
        // items and not three.
        view.rowToggled(manual.id, true);
        QVERIFY(counters().isEmpty());

        view.rowToCallout(versioned.id);
        view.rowToCallout(versioned.id);
        // Sending the same item twice counts twice; there is no check for repeats.
        QCOMPARE(counters().value("feedback__actionItemsAuto__accepted__action_items_local_v2_dedup"), 2);
        QCOMPARE(CalloutState::shared().content(CalloutCommands::activeSlotID())->text,
                 QStringLiteral("Book the venue"));

        view.sendAllToCallout();
        QCOMPARE(CalloutState::shared().content(CalloutCommands::activeSlotID())->text,
                 QStringLiteral("\u2022 Send the deck\n\u2022 Book the venue"));

        // Sending hands the open items to the mail program and leaves the list as it was.
        QList<QUrl> opened;
        // Collects the links instead of starting a mail program, and returns true to report that
        // opening worked.
        ActionItemSender::setURLOpenerForTesting([&](const QUrl& url) {
            opened << url;
            return true;
        });
        const QByteArray before = ActionItemCodec::encode(m_store->load());
        view.sendOpenItems();
        view.rowSendTo(manual.id);
        // Cleared before the checks, because a failing QCOMPARE leaves the function at once and
        // the opener would keep a reference to the local list opened.
        ActionItemSender::setURLOpenerForTesting({});
        QCOMPARE(opened.size(), 2);
        QVERIFY(opened[0].toEncoded().contains("body=Action%20items%20from%20Weekly"));
        QVERIFY(opened[0].toEncoded().contains("-%20Send%20the%20deck%0A-%20Book%20the%20venue"));
        // A single row can be sent even though this item is already completed.
        QVERIFY(opened[1].toEncoded().startsWith("mailto:?subject=Action%20item:%20Call%20Ann&"));
        QCOMPARE(ActionItemCodec::encode(m_store->load()), before);
        // Counts the sends, not the items: one send of two open items and one of a single row make
        // 2, not 3.
        QCOMPARE(counters().value("action_items_sent"), 2);

        view.rowCopyText(manual.id);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Call Ann"));

        // With learning off the edit still raises the counters, but its wording must not be stored
        // as a correction.
        platform::UserDefaults::standard().setValue(QStringLiteral("kestrelon.learningEnabled"), false);
        view.commitEdit(autoItem.id, QStringLiteral("Send the deck to finance"));
        c = counters();
        QCOMPARE(c.value("action_items_auto_edited"), 1);
        QCOMPARE(c.value("feedback__actionItemsAuto__edited____unversioned__"), 1);
        QVERIFY(LearningStore::shared().recentCorrections("actionItemsAuto", 5).empty());
        QCOMPARE(m_store->load()[0].text, QStringLiteral("Send the deck to finance"));
        // Editing does not turn an extracted item into a manual one, so later actions on it are
        // still counted.
        QCOMPARE(m_store->load()[0].source, ActionItemSource::autoDetected);

        view.rowDeleted(versioned.id);
        c = counters();
        QCOMPARE(c.value("action_items_auto_dismissed"), 1);
        QCOMPARE(c.value("feedback__actionItemsAuto__dismissed__action_items_local_v2_dedup"), 1);
        QCOMPARE(m_store->load().size(), size_t(2));

        // An item that left the list in between: nothing happens.
        view.rowDeleted(QUuid::createUuid());
        // This item was deleted just above, as if a stale row were clicked. Neither the list nor
        // the counters may change.
        view.rowToggled(versioned.id, true);
        QVERIFY(counters().isEmpty());
        QCOMPARE(m_store->load().size(), size_t(2));
    }

    // With learning on an edit teaches the correction only: the old wording is never kept as an
    // example to imitate, so later prompts don't both match and avoid it.
    void editingAnExtractedItemTeachesOnlyTheCorrection()
    {
        // init does not wipe the learning store, and rowActionsRecordFeedback adds an example to
        // it, so the exact sizes below need a clean start.
        LearningStore::shared().wipeAll();
        platform::UserDefaults::standard().setValue(QStringLiteral("kestrelon.learningEnabled"), true);
        ActionItem autoItem = make("Send the deck", ActionItemSource::autoDetected, "m", "Weekly", {});
        m_store->save({autoItem});
        ActionItemsCanvasView view(m_store.get());
        view.commitEdit(autoItem.id, QStringLiteral("Send the deck to finance"));
        QCOMPARE(counters().value("feedback__actionItemsAuto__edited____unversioned__"), 1);
        const auto corrections = LearningStore::shared().recentCorrections("actionItemsAuto", 5);
        QCOMPARE(corrections.size(), size_t(1));
        QCOMPARE(corrections[0].before, QStringLiteral("Send the deck"));
        QCOMPARE(corrections[0].after, QStringLiteral("Send the deck to finance"));
        QVERIFY(LearningStore::shared().recentExemplars("actionItemsAuto", 5).empty());

        // Accepting the edited item afterwards is what keeps it as an example.
        view.rowToggled(autoItem.id, true);
        const auto exemplars = LearningStore::shared().recentExemplars("actionItemsAuto", 5);
        QCOMPARE(exemplars.size(), size_t(1));
        // The example holds the wording at the moment of acceptance, not the extracted one.
        QCOMPARE(exemplars[0].artifactText, QStringLiteral("Send the deck to finance"));
    }

    // A meeting's title from the calendar is shown as written; the agent's name for the widget
    // never replaces the window's own title.
    void outsideTextIsShownAsWritten()
    {
        m_store->save({make("Send the deck", ActionItemSource::manual, "m", shown::markup)});
        ActionItemsCanvasView view(m_store.get());
        // The same string is used as meeting title and as widget name, so a single match below
        // shows that just one of them reached a label.
        WidgetInfo widget = ActionItemsWindowController::asyncWidget();
        widget.name = shown::markup;
        view.applyWidgetConfig(widget);
        QStringList texts, tips;
        for (const QLabel* label : view.findChildren<QLabel*>()) {
            if (label->text() == shown::markup) {
                texts << shown::text(label);
                if (!label->toolTip().isEmpty())
                    tips << shown::toolTip(label->toolTip());
            }
        }
        QCOMPARE(texts, QStringList{shown::markup});
        QCOMPARE(tips, QStringList{shown::markup});
        QCOMPARE(view.dragHandle()->titleLabel()->text(), QStringLiteral("Action Items"));
    }

    // Walks through the ways an edit can end without a commit: cancelled, blank, and equal to the
    // old text once trimmed. Only the last edit differs, and it is committed trimmed, through the
    // Return key.
    void editableLabelCommitsOnlyChangedText()
    {
        EditableLabel label(QStringLiteral("old"));
        QStringList commits;
        label.onCommit = [&](const QString& t) { commits << t; };
        label.beginEditing();
        label.field()->setText(QStringLiteral("new"));
        label.endEditing(false);
        QCOMPARE(label.text(), QStringLiteral("old"));
        label.beginEditing();
        label.field()->setText(QStringLiteral("   "));
        label.endEditing(true);
        label.beginEditing();
        label.field()->setText(QStringLiteral(" old "));
        label.endEditing(true);
        QVERIFY(commits.isEmpty());
        label.beginEditing();
        label.field()->setText(QStringLiteral(" newer "));
        QTest::keyClick(label.field(), Qt::Key_Return);
        QCOMPARE(commits, QStringList{"newer"});
        QCOMPARE(label.text(), QStringLiteral("newer"));
    }

    // The Cockpit card and the summoned window are two views over the one list.
    void cardAndWindowShowTheSameList()
    {
        m_store->save({make("Send the deck to finance by Friday", ActionItemSource::autoDetected, "evt-1",
                            "Weekly sync"),
                       make("Book the venue", ActionItemSource::manual, "evt-1", "Weekly sync"),
                       make("Renew the domain")});
        m_store->mutate([](std::vector<ActionItem>& list) {
            list[1].done = true;
            list[1].doneAt = QDateTime::currentDateTimeUtc();
            return true;
        });
        CockpitController cockpit;
        ActionItemsWindowController controller(m_store.get());
        WidgetInfo widget = ActionItemsWindowController::asyncWidget();
        widget.id = QStringLiteral("w1");
        // Two widgets of the same kind go in, yet the cockpit gets a single section.
        controller.update({widget, ActionItemsWindowController::asyncWidget()}, cockpit);
        QVERIFY(controller.cardCanvas());
        QCOMPARE(cockpit.window()->sections().size(), size_t(1));
        controller.openAsync();
        ActionItemsWindow* window = controller.asyncSummonedWindow();
        QVERIFY(window);
        controller.openAsync();
        // Opening again reuses the window that is already there, while the counter below goes up
        // with each request and so reaches 2.
        QCOMPARE(controller.asyncSummonedWindow(), window);
        QCOMPARE(counters().value("cockpit_async_summoned_action_items"), 2);

        // Changes the store behind both views. They have to pick up the fourth item by themselves,
        // since nobody tells the controller.
        m_store->mutate([](std::vector<ActionItem>& list) {
            list.push_back(make("Added from elsewhere"));
            return true;
        });
        QCoreApplication::processEvents();
        QCOMPARE(controller.cardCanvas()->items(), window->canvas()->items());
        QCOMPARE(window->canvas()->items().size(), size_t(4));
        cockpit.window()->resize(340, 420);
        window->window()->resize(360, 437);
        saveShot(cockpit.window(), QStringLiteral("cockpit-card.png"));
        saveShot(window->window(), QStringLiteral("summoned-window.png"));

        // Dismissing the card removes it; restoring brings it back from the remembered widgets.
        HUDWidgetVisibility::shared().dismiss(ActionItemsWindowController::kind);
        QCoreApplication::processEvents();
        QVERIFY(!controller.cardCanvas());
        // An update that still contains the widget must not bring back a dismissed card. It stays
        // dismissed and is offered for restoring under its title.
        controller.update({widget}, cockpit);
        QCOMPARE(cockpit.window()->dismissedRestores.at(CockpitCardKind::actionItems).title,
                 QStringLiteral("Action Items"));
        HUDWidgetVisibility::shared().restore(ActionItemsWindowController::kind);
        QCoreApplication::processEvents();
        QVERIFY(controller.cardCanvas());
        // A meeting becoming active closes the summoned window while the card exists.
        controller.setMeetingPhase(MeetingPhase::preMeeting);
        QVERIFY(controller.asyncSummonedWindow());
        controller.setMeetingPhase(MeetingPhase::foreground);
        QVERIFY(!controller.asyncSummonedWindow());
        controller.update({}, cockpit);
        QVERIFY(!controller.cardCanvas());
        // With no widgets left the cockpit may have no window at all, which is as good as a window
        // without a restore entry.
        QVERIFY(!cockpit.window() ||
                cockpit.window()->dismissedRestores.count(CockpitCardKind::actionItems) == 0);
    }

    void summonedWindowKeepsItsFrame()
    {
        ActionItemsWindowController controller(m_store.get());
        controller.openAsync();
        ActionItemsWindow* window = controller.asyncSummonedWindow();
        QVERIFY(window && window->window()->isVisible());
        QCOMPARE(window->widgetID(), QStringLiteral("async-cockpit-action-items"));
        QVERIFY(window->canvas()->closeButton()->isVisibleTo(window->canvas()));
        const QRectF moved(140, 160, 320, 300);
        window->window()->setScreenFrame(moved);
        window->canvas()->closeButton()->click();
        // Let the close finish before asking the controller. The old window pointer must not be
        // used after this point.
        QCoreApplication::processEvents();
        QVERIFY(!controller.asyncSummonedWindow());
        controller.openAsync();
        // The frame has to come back in a newly opened window, not in one that was merely hidden.
        // Full opacity shows that closing leaves no faded state behind.
        QCOMPARE(controller.asyncSummonedWindow()->window()->screenFrame(), moved);
        QCOMPARE(controller.asyncSummonedWindow()->window()->alphaValue(), 1.0);
    }

    // Works the frame out for an area of 1440 by 875 that starts at y 25. The expected x is 0.55
    // of the width, the width a quarter of it, and the height half of 875.
    void initialFrame()
    {
        const QRectF frame = ActionItemsWindow::initialFrame(ActionItemsWindowController::asyncWidget(),
                                                             QRectF(0, 25, 1440, 875));
        QCOMPARE(frame.x(), 792.0);
        QCOMPARE(frame.width(), 360.0);
        QCOMPARE(frame.height(), 437.5);
        // The 175 is a fifth of 875, and 900 is the far edge of the area, 25 + 875. The result is
        // 262.5, so the frame ends at 700, which is 200 short of that edge.
        QCOMPARE(frame.y(), 900 - (25 + 175) - 437.5);
    }
};

QTEST_MAIN(TestActionItemsViews)
#include "tst_action_items_views.moc"
