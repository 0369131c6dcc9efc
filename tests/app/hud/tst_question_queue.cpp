// The question queue: its stored lists, the canvas (add, tick, remove, keeping every view of one
// list in step), the Cockpit card with its restore entry, and the summoned window.
#include "../shell/PrivateHome.h"
#include "BrandPalette.h"
#include "CockpitController.h"
#include "CockpitWindow.h"
#include "FeatureCounterStore.h"
#include "HUDPanel.h"
#include "HUDTestSupport.h"
#include "HUDWidgetFrameStore.h"
#include "HUDWidgetVisibility.h"
#include "QuestionQueueWindowController.h"
#include "core/UserDefaults.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using platform::UserDefaults;

namespace {

// Reads the texts back from the rows in the layout, not from items(), so a view whose rows were
// not rebuilt shows up in a comparison. The empty-state label is a row of its own and is taken by
// its object name; a question row carries its text in a child label. Layout entries without a
// widget, such as spacers, add nothing, so an index here need not be a layout index.
QStringList rowTexts(const QuestionQueueCanvasView& canvas)
{
    QStringList texts;
    for (int i = 0; i < canvas.listStack()->count(); ++i)
        if (QWidget* row = canvas.listStack()->itemAt(i)->widget())
            if (auto* label = row->objectName() == QLatin1String("emptyLabel")
                                  ? qobject_cast<QLabel*>(row)
                                  : row->findChild<QLabel*>(QStringLiteral("questionLabel")))
                texts << label->text();
    return texts;
}

// Takes a layout position, counted from 0, which must exist: itemAt() gives null past the end and
// the result is used at once. Returns null when the row has no question label, so callers that
// depend on it check first.
QLabel* rowLabel(const QuestionQueueCanvasView& canvas, int index)
{
    QWidget* row = canvas.listStack()->itemAt(index)->widget();
    return row ? row->findChild<QLabel*>(QStringLiteral("questionLabel")) : nullptr;
}

// Puts the text in the field and calls addQuestion() directly, so no key events or keyboard focus
// are needed and the result can be checked on the next line.
void type(QuestionQueueCanvasView& canvas, const QString& text)
{
    canvas.inputField()->setText(text);
    canvas.addQuestion();
}

// Reading resets the counters, so a call reports the summons since the previous read, not a
// running total: two summons read as 2, and one more after that reads as 1. No snapshot counts as
// 0.
qint64 summonCount()
{
    const auto counters = FeatureCounterStore::shared().snapshotAndReset();
    return counters ? counters->value(QStringLiteral("cockpit_async_summoned_question_queue")) : 0;
}

} // namespace

// Stored lists, hidden kinds and feature counters live in shared stores that outlast a single
// test. init() therefore resets them before each test and data row; otherwise the list saved under
// "qa" by one test would turn up in the next one that uses the same id.
class TestQuestionQueue : public QObject
{
    Q_OBJECT
    PrivateHome m_home;

private slots:
    // Without animations a window reaches its final state at once, which lets the tests check
    // visibility and full opacity right after openAsync().
    void initTestCase() { platform::panels::Panel::setAnimationsEnabled(false); }
    void init()
    {
        PrivateHome::clearDefaults();
        HUDWidgetVisibility::shared().restoreAll();
        // The snapshot itself is dropped; the call is made for its reset, so summonCount() starts
        // from zero.
        FeatureCounterStore::shared().snapshotAndReset();
    }

    // The rows store raw JSON and give the number of questions that must come out of it. An entry
    // needs a UUID as id, a text and a true or false "done"; lower-case ids and unknown keys are
    // accepted. The rejected arrays hold a single entry, so they say nothing about good neighbours
    // of a bad entry.
    void storedListsDecode_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<int>("count");
        QTest::newRow("not an array") << QByteArray(R"({"id":"x"})") << 0;
        QTest::newRow("no done") << QByteArray(
                                        R"([{"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","text":"a"}])")
                                 << 0;
        QTest::newRow("lower-case id, extra key")
            << QByteArray(R"([{"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","text":"a","done":true,"x":1}])")
            << 1;
        QTest::newRow("id no uuid") << QByteArray(R"([{"id":"question-1","text":"a","done":false}])") << 0;
        QTest::newRow("done as text")
            << QByteArray(R"([{"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","text":"a","done":"no"}])") << 0;
        QTest::newRow("broken JSON") << QByteArray("[{") << 0;
    }
    void storedListsDecode()
    {
        QFETCH(QByteArray, stored);
        QFETCH(int, count);
        // Written straight to the defaults rather than through save(), which takes finished items
        // and could not produce these broken values.
        platform::UserDefaults::standard().setValue(QuestionQueueStore::key(QStringLiteral("w")), stored);
        QCOMPARE(int(QuestionQueueStore::load(QStringLiteral("w")).size()), count);
        QuestionQueueCanvasView canvas(QStringLiteral("w"));
        // An unreadable value must look like an empty list in the canvas too, not just in load().
        if (count == 0) {
            QCOMPARE(rowTexts(canvas), QStringList{QuestionQueueCanvasView::emptyText});
            // Adding replaces the unreadable value with a list of one.
            type(canvas, QStringLiteral("First?"));
            QCOMPARE(QuestionQueueStore::load(QStringLiteral("w")).size(), size_t(1));
        }
    }

    // QUuid prints lower-case hex digits, so the expected id is raised to upper case before the
    // search. The item is already done, so the round trip also shows that a true flag survives.
    void savedJSONUsesUpperCaseIdsAndRoundTrips()
    {
        const QuestionQueueItem item{QUuid::createUuid(), QStringLiteral("Budget?"), true};
        const QByteArray json = QuestionQueueStore::encode({item});
        QVERIFY(json.contains(item.id.toString(QUuid::WithoutBraces).toUpper().toLatin1()));
        QCOMPARE(QuestionQueueStore::decode(json), std::vector<QuestionQueueItem>{item});
    }

    void addTickAndRemoveKeepTheStoredListAndTheNumbers()
    {
        QuestionQueueCanvasView canvas(QStringLiteral("meeting-a"));
        type(canvas, QStringLiteral("   "));
        QCOMPARE(canvas.inputField()->text(), QStringLiteral("   ")); // blank input stays, nothing added
        QVERIFY(canvas.items().empty());
        // The text is trimmed before it is stored, and the field is cleared once a question was
        // added. Blank input above did neither, so the user's spaces stay where they were.
        type(canvas, QStringLiteral("  Who owns the launch?  "));
        QCOMPARE(canvas.inputField()->text(), QString());
        type(canvas, QStringLiteral("Budget for Q3?"));
        type(canvas, QStringLiteral("Next steps?"));
        QCOMPARE(rowTexts(canvas),
                 (QStringList{"1. Who owns the launch?", "2. Budget for Q3?", "3. Next steps?"}));

        // Rows are counted from 0 while the numbers shown start at 1, so row 1 is "2. Budget for
        // Q3?". Ticking leaves the text and its number alone and changes the strike-out and the
        // colour.
        canvas.rowToggled(1, true);
        QCOMPARE(rowTexts(canvas).at(1), QStringLiteral("2. Budget for Q3?"));
        QVERIFY(rowLabel(canvas, 1)->font().strikeOut());
        QCOMPARE(rowLabel(canvas, 1)->palette().color(QPalette::WindowText), BrandPalette::brandGray());
        // Read from the store, not from the canvas, to show that a tick is saved as it happens.
        QVERIFY(QuestionQueueStore::load(QStringLiteral("meeting-a")).at(1).done);
        canvas.rowToggled(1, false);
        QVERIFY(!rowLabel(canvas, 1)->font().strikeOut());
        QCOMPARE(rowLabel(canvas, 1)->palette().color(QPalette::WindowText), BrandPalette::brandWhite());

        // The numbers come from the position in the list, so removing the first question moves "2.
        // Budget for Q3?" up to "1. Budget for Q3?".
        canvas.rowDeleted(0);
        QCOMPARE(rowTexts(canvas), (QStringList{"1. Budget for Q3?", "2. Next steps?"}));
        canvas.rowDeleted(7); // a stale tag
        canvas.rowToggled(-1, true);
        // The list holds two questions, so neither 7 nor -1 names a row. Both calls must leave the
        // view and the stored list equal and unchanged in size.
        QCOMPARE(QuestionQueueStore::load(QStringLiteral("meeting-a")), canvas.items());
        QCOMPARE(canvas.items().size(), size_t(2));
    }

    // The questions the agent's configuration prepares join the list, once each: one the user
    // removed stays removed, a new one is added at the end, and an unreadable stored list is
    // never written over.
    void theConfigurationsQuestionsJoinTheList()
    {
        QuestionQueueCanvasView canvas(QStringLiteral("prepared"));
        // Builds a widget whose "questions" setting is one string with a question per line, the
        // form in which the configuration delivers them.
        const auto configured = [](const char* questions) {
            return hudWidget(
                QStringLiteral("prepared"), QStringLiteral("question_queue"), 0.3,
                {{QStringLiteral("questions"), JSONValue::string(QString::fromUtf8(questions))}});
        };
        // Lines are trimmed and blank ones skipped, so this text with its two trailing line breaks
        // yields two questions.
        canvas.applyWidgetConfig(configured("What is the budget?\n  Who owns the launch?  \n\n"));
        QCOMPARE(rowTexts(canvas), (QStringList{"1. What is the budget?", "2. Who owns the launch?"}));
        type(canvas, QStringLiteral("Mine?"));
        canvas.rowDeleted(0);
        // Three questions are offered, but just one is new. The budget question was offered before
        // and then removed, so it stays away; the launch question is still in the list; "When do
        // we ship?" goes to the end, behind the user's own "Mine?".
        canvas.applyWidgetConfig(configured("What is the budget?\nWho owns the launch?\nWhen do we ship?"));
        QCOMPARE(rowTexts(canvas),
                 (QStringList{"1. Who owns the launch?", "2. Mine?", "3. When do we ship?"}));
        QCOMPARE(QuestionQueueStore::load(QStringLiteral("prepared")), canvas.items());
        // What the agent no longer offers is not remembered: the record never outgrows the offer.
        for (int round = 0; round < 50; ++round)
            canvas.applyWidgetConfig(configured(QStringLiteral("Round %1?").arg(round).toUtf8().constData()));
        // The record of offered questions has its own key, apart from the list. After the last
        // round it holds that round's single question, not fifty of them.
        QCOMPARE(UserDefaults::standard().arrayForKey(
                     QuestionQueueStore::configuredKey(QStringLiteral("prepared"))),
                 std::optional<QVariantList>(QVariantList{QStringLiteral("Round 49?")}));

        // Typing a question may replace an unreadable value, as storedListsDecode() shows, but a
        // configuration arriving by itself must not: the damaged bytes could still be the user's
        // list.
        UserDefaults::standard().setValue(QuestionQueueStore::key(QStringLiteral("damaged")),
                                          QByteArray("{oops"));
        QuestionQueueCanvasView damaged(QStringLiteral("damaged"));
        damaged.applyWidgetConfig(
            hudWidget(QStringLiteral("damaged"), QStringLiteral("question_queue"), 0.3,
                      {{QStringLiteral("questions"), JSONValue::string(QStringLiteral("Q?"))}}));
        // The raw bytes are compared because load() would give an empty list both for the damaged
        // value and for one that had been overwritten with nothing.
        QCOMPARE(UserDefaults::standard().dataForKey(QuestionQueueStore::key(QStringLiteral("damaged"))),
                 std::optional<QByteArray>(QByteArray("{oops")));
    }

    void aSaveReloadsOnlyTheViewsOfThatList()
    {
        // Two views share the id "A" and one has "B". The event loop does not run between typing
        // and checking, so the change has to reach a2 before addQuestion() returns.
        QuestionQueueCanvasView a1(QStringLiteral("A")), a2(QStringLiteral("A")), b(QStringLiteral("B"));
        type(a1, QStringLiteral("Shared?"));
        QCOMPARE(rowTexts(a2), QStringList{"1. Shared?"});
        QCOMPARE(rowTexts(b), QStringList{QuestionQueueCanvasView::emptyText});
        // A notification without a string id is ignored.
        platform::NotificationCenter::defaultCenter().post(kestrelonQuestionQueueChanged,
                                                           {{QStringLiteral("widgetID"), 5}});
        // The number 5 is no list id, so the views keep the rows they had.
        QCOMPARE(rowTexts(a2), QStringList{"1. Shared?"});
    }

    // Follows one card through its life: docked for the first widget, restyled, dismissed into a
    // restore entry, restored, and detached when no widget of the kind is left. The steps build on
    // each other, so their order matters.
    void theFirstWidgetDocksAsTheCockpitCard()
    {
        CockpitController cockpit;
        QuestionQueueWindowController controller;
        // Saved before the first update(), so the card finds the question when it is created.
        QuestionQueueStore::save({{QUuid::createUuid(), QStringLiteral("From A"), false}},
                                 QStringLiteral("qa"));
        const WidgetInfo a = hudWidget(QStringLiteral("qa"), QStringLiteral("question_queue"), 0.3,
                                       {{QStringLiteral("bg_color"), JSONValue::string("#203040")}});
        const WidgetInfo b = hudWidget(QStringLiteral("qb"), QStringLiteral("question_queue"));
        // Two widgets of the same kind still give one card, and the first in the list supplies its
        // id, list and colour.
        controller.update({a, b}, cockpit);
        QVERIFY(cockpit.window());
        QCOMPARE(cockpit.window()->orderedKinds(), std::vector{CockpitCardKind::questionQueue});
        QuestionQueueCanvasView* card = controller.cardCanvas();
        QVERIFY(card);
        QCOMPARE(card->widgetID(), QStringLiteral("qa"));
        // The docked card hides its drag handle, while the summoned window further down shows its
        // handle's close button.
        QVERIFY(card->dragHandle()->isHidden());
        QCOMPARE(rowTexts(*card), QStringList{"1. From A"});
        // rgb() drops the alpha, so the check is about the configured colour "#203040" and not
        // about how opaque the card is.
        QCOMPARE(hudChromeColor(card).rgb(), QColor(0x20, 0x30, 0x40).rgb());

        // A new first id only restyles the docked card; it keeps its list.
        const WidgetInfo renamed = hudWidget(QStringLiteral("qc"), QStringLiteral("question_queue"));
        controller.update({renamed}, cockpit);
        // The same pointer means that the card was restyled in place, not rebuilt.
        QCOMPARE(controller.cardCanvas(), card);
        QCOMPARE(card->widgetID(), QStringLiteral("qa"));
        // This widget brings no "bg_color", so the colour set by the previous one must give way to
        // the default instead of lingering.
        QCOMPARE(hudChromeColor(card), BrandPalette::brandCard());

        card->resize(320, 220);
        saveHUDScreenshot(card->grab().toImage(), QStringLiteral("question-queue-card"));

        // The card's × hides the kind: the card goes and a restore entry stays, also for an empty update.
        HUDWidgetVisibility::shared().dismiss(QStringLiteral("question_queue"));
        // The card reacts to the dismissal itself; no update() is needed in between.
        QVERIFY(!controller.cardCanvas());
        controller.update({}, cockpit);
        QVERIFY(cockpit.window());
        QCOMPARE(cockpit.window()->dismissedRestores.count(CockpitCardKind::questionQueue), size_t(1));
        QCOMPARE(cockpit.window()->dismissedRestores.at(CockpitCardKind::questionQueue).title,
                 QStringLiteral("Question Queue"));
        // The last update was empty, so the widget is offered again before the restore. While the
        // kind is hidden, this keeps the entry in place, which the next step reads with at().
        controller.update({a}, cockpit);
        // Its button restores the kind, and the card comes back with the first widget's list.
        cockpit.window()->dismissedRestores.at(CockpitCardKind::questionQueue).action();
        QVERIFY(controller.cardCanvas());
        QCOMPARE(rowTexts(*controller.cardCanvas()), QStringList{"1. From A"});
        QCOMPARE(cockpit.window()->dismissedRestores.count(CockpitCardKind::questionQueue), size_t(0));

        // No question queue any more: the card is detached.
        controller.update({}, cockpit);
        // An empty update that follows a restore removes the card, whereas the earlier one, with
        // the kind dismissed, left a restore entry behind.
        QVERIFY(!controller.cardCanvas());
    }

    // Walks the summoned window through the meeting phases. Outside a live meeting openAsync()
    // opens a window of its own even with a card docked; when a meeting goes live with a docked
    // card, the window closes and the card takes over.
    void summoningOpensItsOwnListOutsideALiveMeeting()
    {
        CockpitController cockpit;
        QuestionQueueWindowController controller;
        QuestionQueueStore::save({{QUuid::createUuid(), QStringLiteral("Card only"), false}},
                                 QStringLiteral("qa"));
        controller.update({hudWidget(QStringLiteral("qa"), QStringLiteral("question_queue"))}, cockpit);

        controller.openAsync();
        QuestionQueueWindow* window = controller.asyncSummonedWindow();
        QVERIFY(window && window->isUserSummoned);
        // The summoned window has a fixed id of its own, so it keeps a list apart from the card's,
        // as the checks on both row texts show.
        QCOMPARE(window->widgetID(), QuestionQueueWindowController::summonedWidgetID);
        QVERIFY(window->window()->isVisible());
        QCOMPARE(window->window()->alphaValue(), 1.0);
        QCOMPARE(rowTexts(*window->canvas()), QStringList{QuestionQueueCanvasView::emptyText});
        QVERIFY(!window->canvas()->dragHandle()->closeButton()->isHidden());
        type(*window->canvas(), QStringLiteral("Summoned only"));
        QCOMPARE(rowTexts(*controller.cardCanvas()), QStringList{"1. Card only"});
        window->window()->resize(340, 300);
        // Lets the resize and the new layout take effect before the picture is taken.
        QCoreApplication::processEvents();
        saveHUDScreenshot(window->window()->grab().toImage(), QStringLiteral("question-queue-summoned"));

        controller.openAsync(); // brings the same window forward
        QCOMPARE(controller.asyncSummonedWindow(), window);
        // Both calls count, also the second one that found the window already open. Reading the
        // counter here sets it back for the next check.
        QCOMPARE(summonCount(), 2);

        // A live meeting starting from a phase that is not live hands over to the docked card.
        controller.setMeetingPhase(MeetingPhase::background);
        QVERIFY(!controller.asyncSummonedWindow()); // idle → background: the Cockpit takes over
        controller.openAsync(); // live with a docked card: the Cockpit comes forward, no window
        QVERIFY(!controller.asyncSummonedWindow());
        // The summon counts even though the Citation came forward and no window opened; it is 1
        // rather than 3 because the previous read reset the counter.
        QCOMPARE(summonCount(), 1);
        controller.setMeetingPhase(MeetingPhase::postMeeting);
        controller.openAsync();
        QVERIFY(controller.asyncSummonedWindow());
        // The earlier window was closed, so this question comes from the stored list under the
        // summoned id and not from a view that was still alive.
        QCOMPARE(rowTexts(*controller.asyncSummonedWindow()->canvas()), QStringList{"1. Summoned only"});
        // The phase after a meeting is not live, so going live from there hands over to the card
        // again, just as it did from idle.
        controller.setMeetingPhase(MeetingPhase::background);
        QVERIFY(!controller.asyncSummonedWindow());
    }

    // A long question wraps at the row's width (not after every word) and shows every line whole.
    void longQuestionsWrapAtTheRowsWidth()
    {
        // No update() and no Cockpit are needed here: openAsync() opens the window without a
        // docked card.
        QuestionQueueWindowController controller;
        controller.openAsync();
        QuestionQueueWindow* window = controller.asyncSummonedWindow();
        QVERIFY(window);
        window->window()->resize(340, 320);
        type(*window->canvas(),
             QStringLiteral("Who signs off the budget for the second quarter, and by when do "
                            "they need the final numbers from us?"));
        type(*window->canvas(), QStringLiteral("Next steps?"));
        // The labels get their final width and height when the layout has run, so measuring before
        // this would read stale sizes.
        QCoreApplication::processEvents();
        QLabel* label = rowLabel(*window->canvas(), 0);
        QVERIFY(label);
        const int lineHeight = label->fontMetrics().lineSpacing();
        // In a window 340 wide, a label squeezed to the width of a word would stay far below 200.
        QVERIFY2(label->width() > 200, qPrintable(QString::number(label->width())));
        // heightForWidth() is the height the wrapped text needs at the label's actual width;
        // anything less would cut off a line.
        QVERIFY(label->height() >= label->heightForWidth(label->width()));
        // The question has twenty words. Wrapped at the row's width it takes two to four lines,
        // while a break after every word would need about twenty.
        QVERIFY(label->height() >= 2 * lineHeight && label->height() < 5 * lineHeight);
        // The short question must not lose its height to the long one above it.
        QVERIFY(rowLabel(*window->canvas(), 1)->height() >= lineHeight);
        saveHUDScreenshot(window->window()->grab().toImage(),
                          QStringLiteral("question-queue-long-questions"));
    }

    // In a narrow and in a wide window the question sits right beside its check box and the ✕
    // at the row's end: a glyph in the panel's text colour on the panel, not a white button.
    void rowsKeepTheirPartsTogether_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("narrow") << 300;
        // Here the row is much wider than the short question needs, which is where spare width
        // could open a gap between its parts.
        QTest::newRow("wide") << 720;
    }
    void rowsKeepTheirPartsTogether()
    {
        QFETCH(int, width);
        QuestionQueueWindowController controller;
        controller.openAsync();
        QuestionQueueWindow* window = controller.asyncSummonedWindow();
        QVERIFY(window);
        window->window()->resize(width, 300);
        type(*window->canvas(), QStringLiteral("Who signs off the budget?"));
        QCoreApplication::processEvents();
        QWidget* row = window->canvas()->listStack()->itemAt(0)->widget();
        auto* check = row->findChild<QCheckBox*>();
        QLabel* label = rowLabel(*window->canvas(), 0);
        auto* remove = row->findChild<QToolButton*>(); // the ✕
        QVERIFY(check && label && remove);
        // The box is drawn at the check box's left whatever width the row gives it.
        const int boxEnd = check->x() + check->sizeHint().width();
        QVERIFY2(label->x() - boxEnd <= 10,
                 qPrintable(QStringLiteral("check box ends at %1, the question starts at %2")
                                .arg(boxEnd)
                                .arg(label->x())));
        // QRect::right() is x + width - 1, so a button flush with the end of a 300 wide row has
        // its right at 299; 298 still passes.
        QVERIFY(remove->geometry().right() >= row->width() - 2);
        QVERIFY(!remove->geometry().intersects(label->geometry()));

        const QImage image = window->window()->grab().toImage();
        saveHUDScreenshot(image, QStringLiteral("question-queue-row-") + QTest::currentDataTag());
        // The picture shows the whole window, so the button's rectangle is mapped from its own
        // coordinates to the window's before pixels are read.
        const QRect box(remove->mapTo(window->window(), QPoint(0, 0)), remove->size());
        // One pixel in from the corner lies beside the glyph and off the outer edge, so it shows
        // what is painted behind the ✕.
        const QColor background = image.pixelColor(box.topLeft() + QPoint(1, 1));
        // A ratio of 1 means equal brightness. The limit of 1.2 allows slight differences in
        // drawing, but a white button on a dark panel would be far above it.
        QVERIFY2(BrandPalette::contrastRatio(background, hudChromeColor(window->canvas())) < 1.2,
                 qPrintable(background.name() + QStringLiteral(" behind the ✕")));
        // Starts at the lowest possible ratio and keeps the strongest pixel found, because the
        // smoothed edges of the glyph blend into the background and would pull an average down.
        double glyph = 1;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                glyph = std::max(glyph, BrandPalette::contrastRatio(image.pixelColor(x, y), background));
        QVERIFY2(glyph >= BrandPalette::minimumTextContrast, qPrintable(QString::number(glyph)));
    }

    // Both phases are live, so moving between them is no start of a meeting. The window stays open
    // although a card has been docked since, because the handover belongs to the step from a phase
    // that is not live.
    void backgroundToForegroundKeepsTheSummonedWindow()
    {
        CockpitController cockpit;
        QuestionQueueWindowController controller;
        controller.setMeetingPhase(MeetingPhase::background);
        controller.openAsync(); // no card yet: the standalone window
        controller.update({hudWidget(QStringLiteral("qa"), QStringLiteral("question_queue"))}, cockpit);
        controller.setMeetingPhase(MeetingPhase::foreground);
        QVERIFY(controller.asyncSummonedWindow());
    }

    void theSummonedWindowStaysWithoutACardAndItsCloseButtonOnlyClosesIt()
    {
        QuestionQueueWindowController controller;
        controller.openAsync();
        controller.setMeetingPhase(MeetingPhase::foreground);
        QVERIFY(controller.asyncSummonedWindow()); // no docked card
        controller.asyncSummonedWindow()->canvas()->dragHandle()->closeButton()->click();
        // Polls with the event loop running, since closing may finish after click() has returned.
        QTRY_VERIFY(!controller.asyncSummonedWindow());
        // The × of the docked card hides the whole kind; this one must not, or the next configured
        // widget would find its card hidden.
        QVERIFY(!HUDWidgetVisibility::shared().isDismissed(QStringLiteral("question_queue")));
    }

    void theFirstFrameAndTheStoredFrame()
    {
        const WidgetInfo summoned = QuestionQueueWindowController::summonedWidget();
        // An empty visible frame stands for no known screen and leads to a fixed frame.
        QCOMPARE(QuestionQueueWindow::initialFrame(summoned, QRectF()), QRectF(704, 216, 384, 360));
        // A visible frame above a bottom dock: the window's top sits 0.2 of the height below the top.
        const QRectF v(0, 50, 1000, 700);
        const QRectF frame = QuestionQueueWindow::initialFrame(summoned, v);
        // y grows upwards here, so y + height is the top edge. The visible frame reaches from 50
        // to 750, and 0.2 of its height is 140, which puts the window's top at 610.
        QCOMPARE(frame.y() + frame.height(), v.y() + v.height() - 0.2 * v.height());

        // Stored under the summoned id before the window is built, because the constructor picks
        // the frame up. Its 100 by 100 is smaller than the window allows, so the size grows to 260
        // by 220.
        HUDWidgetFrameStore::save(QRectF(120, 140, 100, 100),
                                  QuestionQueueWindowController::summonedWidgetID);
        QuestionQueueWindow window(summoned);
        QCOMPARE(window.window()->screenFrame().size(), QSizeF(260, 220)); // raised to the minimum
    }
};

QTEST_MAIN(TestQuestionQueue)
#include "tst_question_queue.moc"
