// The callout composer: its stores, the canvas's slots, status line, text, emoji, pasted images
// and screenshots, and the windows that show only while summoned.
#include "../shell/PrivateHome.h"
#include "CalloutCommands.h"
#include "CalloutComposerCanvasView.h"
#include "CalloutComposerStores.h"
#include "CalloutComposerWindow.h"
#include "CalloutScreenshot.h"
#include "CalloutState.h"
#include "EmojiPicker.h"
#include "HUDTestSupport.h"
#include "HUDWidgetFrameStore.h"
#include "HUDWidgetVisibility.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"
#include "panels/ScreenFrames.h"
#include "screen/FakeScreenBackend.h"
#include "screen/RegionScreenshot.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace platform;

namespace {

// One scalar outside the basic plane, so it takes two UTF-16 units in a QString. The character
// counts below depend on that difference.
const QString wave = QString::fromUcs4(U"\U0001F44B");

// The defaults, the slot contents and the dismissed widget kinds are all shared by the whole
// process, so each of the three has to be put back for a test to start from a known state.
void resetCallouts()
{
    PrivateHome::clearDefaults();
    CalloutState::shared().clearAll();
    HUDWidgetVisibility::shared().restoreAll();
}

QString statusOf(const CalloutComposerCanvasView& canvas)
{
    return canvas.statusValue()->text();
}

QImage solid(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

} // namespace

// The tests drive real canvases and window controllers and read the results back from the shared
// stores, the callout state and the log. Nothing is passed between tests: init() resets the shared
// state and empties the log before each one, and before each data row.
class TestCalloutComposer : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    // Messages of the two callout categories in order of arrival, filled by the sink set in
    // initTestCase().
    QStringList m_log;

private slots:
    void initTestCase()
    {
        // Without animations a window takes its final alpha and visibility at once, which the
        // window tests read right after each toggle.
        platform::panels::Panel::setAnimationsEnabled(false);
        // Other categories are filtered out because some tests compare the whole log, or expect it
        // to be empty.
        Logger::setTestSink([this](const LogEntry& entry) {
            if (entry.category == QLatin1String("callout-composer") ||
                entry.category == QLatin1String("CalloutCommands"))
                m_log << entry.message;
        });
    }
    // The sink captures this object, so it has to be removed before the object goes away.
    void cleanupTestCase() { Logger::setTestSink(nullptr); }
    void init()
    {
        resetCallouts();
        m_log.clear();
    }

    // --- stores ---

    void recentEmojiKeepEightNewestFirstWithoutDuplicates()
    {
        int posts = 0;
        auto token = NotificationCenter::defaultCenter().addObserver(
            kestrelonRecentEmojisChanged, [&posts](const Notification&) { ++posts; });
        QStringList all;
        // U+1F600 to U+1F608 makes nine, one more than the store keeps, so the first recorded has
        // to fall out.
        for (char32_t c = 0x1F600; c < 0x1F609; ++c) // nine distinct emoji
            all << QString::fromUcs4(&c, 1);
        for (const QString& emoji : all)
            RecentEmojiStore::record(emoji);
        // Dropping the first and reversing the rest gives the newest first: U+1F608 down to
        // U+1F601.
        QStringList expected = all.mid(1);
        std::reverse(expected.begin(), expected.end());
        QCOMPARE(RecentEmojiStore::load(), expected); // the oldest dropped
        // The surrounding space and newline must be stripped before the lookup; otherwise this
        // would count as a new entry and push another one out.
        RecentEmojiStore::record(QStringLiteral(" ") + all.at(3) + QStringLiteral("\n"));
        expected.removeAll(all.at(3));
        expected.prepend(all.at(3));
        QCOMPARE(RecentEmojiStore::load(), expected); // moved to the front, not duplicated
        // Nine first records and one move to the front: a move posts as well.
        QCOMPARE(posts, 10);
        RecentEmojiStore::record(QStringLiteral(" \n"));
        QCOMPARE(posts, 10); // whitespace records nothing

        // Unreadable data reads as an empty list.
        UserDefaults::standard().setValue(QStringLiteral("kestrelon.composer.recentEmojis"),
                                          QByteArray("{\"a\":1}"));
        // Valid JSON, but an object where a list is expected.
        QCOMPARE(RecentEmojiStore::load(), QStringList());
        // One element that is not a string spoils the whole list; the readable "a" is not
        // salvaged.
        UserDefaults::standard().setValue(QStringLiteral("kestrelon.composer.recentEmojis"),
                                          QByteArray("[\"a\",2]"));
        QCOMPARE(RecentEmojiStore::load(), QStringList());
    }

    void draftsAreKeptPerWidgetAcrossCanvases()
    {
        {
            // Both canvases live in this block and are destroyed at its end, so the text found by
            // the next canvas can only come from the draft store. Two ids show that the drafts do
            // not mix.
            CalloutComposerCanvasView a(QStringLiteral("composer-a"));
            CalloutComposerCanvasView b(QStringLiteral("composer-b"));
            QTest::keyClicks(a.textView(), QStringLiteral("Hello"));
            QTest::keyClicks(b.textView(), QStringLiteral("Other"));
        }
        CalloutComposerCanvasView again(QStringLiteral("composer-a"));
        QCOMPARE(again.textView()->toPlainText(), QStringLiteral("Hello"));
        QCOMPARE(CalloutComposerDraftStore::load(QStringLiteral("composer-b")), QStringLiteral("Other"));
        // An id without a draft reads as empty text.
        QCOMPARE(CalloutComposerDraftStore::load(QStringLiteral("never")), QString());
    }

    // --- canvas: slots and status ---

    void theCheckboxesFollowTheSlotFlags()
    {
        CalloutCommands::setActiveSlotID(QStringLiteral("callout-2"));
        CalloutComposerCanvasView canvas(QStringLiteral("c"));
        CalloutComposerCanvasView other(QStringLiteral("d"));
        // Reads the boxes themselves, not selectedSlotIDs(), because the two differ when every
        // slot is off: no box is ticked, yet one id is still selected.
        const auto ticked = [](const CalloutComposerCanvasView& view) {
            QStringList on;
            for (const QString& id : CalloutCommands::slotIDs())
                if (view.slotCheckboxes().value(id)->isChecked())
                    on << id;
            return on;
        };
        QCOMPARE(ticked(canvas), QStringList{"callout-2"});
        QCOMPARE(canvas.selectedSlotIDs(), QStringList{"callout-2"});

        // Unticking the only ticked slot makes the first slot the active one, and its box shows it.
        canvas.slotCheckboxes().value("callout-2")->click();
        QCOMPARE(ticked(canvas), QStringList{"callout-1"});
        QCOMPARE(canvas.selectedSlotIDs(), QStringList{"callout-1"});
        // With every slot switched off, nothing is ticked and the first slot is still the target.
        canvas.slotCheckboxes().value("callout-1")->click();
        QCOMPARE(ticked(canvas), QStringList());
        QCOMPARE(canvas.selectedSlotIDs(), QStringList{"callout-1"});

        // Ticked in the order 3, then 1, but the selection comes back as 1, 3: it does not follow
        // the order of the clicks.
        canvas.slotCheckboxes().value("callout-3")->click();
        canvas.slotCheckboxes().value("callout-1")->click();
        QCOMPARE(canvas.selectedSlotIDs(), (QStringList{"callout-1", "callout-3"}));
        QCOMPARE(ticked(other), (QStringList{"callout-1", "callout-3"})); // every window agrees
    }

    // Each row fills the first slot with either a text or an image; a zero in one column means
    // that the other one counts.
    void theStatusLineShowsWhatEverySlotHolds_data()
    {
        QTest::addColumn<int>("textLength");
        QTest::addColumn<int>("imageBytes");
        QTest::addColumn<QString>("status");
        const QString t36 = QString(36, QLatin1Char('a'));
        QTest::newRow("36 characters whole") << 36 << 0 << "LT: \"" + t36 + "\"    SD: \u2014    TB: \u2014";
        // One character over the limit costs more than one: 37 characters are cut to 33 and an
        // ellipsis, while 36 stay whole.
        QTest::newRow("37 characters cut")
            << 37 << 0 << "LT: \"" + QString(33, QLatin1Char('a')) + "\u2026\"    SD: \u2014    TB: \u2014";
        // 43520 / 1024 is 42.5 and shows as 42, so a KB is 1024 bytes here; dividing by 1000 would
        // give 43.
        QTest::newRow("43520 bytes") << 0 << 43520 << "LT: image (42 KB)    SD: \u2014    TB: \u2014";
        // Just below one KB shows as 0, so the size is rounded down, not to the nearest.
        QTest::newRow("1023 bytes") << 0 << 1023 << "LT: image (0 KB)    SD: \u2014    TB: \u2014";
    }
    void theStatusLineShowsWhatEverySlotHolds()
    {
        QFETCH(int, textLength);
        QFETCH(int, imageBytes);
        QFETCH(QString, status);
        CalloutComposerCanvasView canvas(QStringLiteral("c"));
        // With every slot empty the line shows three dashes in the dimmer colour, and there is
        // nothing to clear.
        QCOMPARE(statusOf(canvas), QStringLiteral("LT: \u2014    SD: \u2014    TB: \u2014"));
        QVERIFY(!canvas.clearButton()->isEnabled());
        QVERIFY(canvas.statusValue()->styleSheet().contains(QStringLiteral("8b949e"), Qt::CaseInsensitive));
        // The image is only a run of 'x' bytes: the status line needs its size, not a picture that
        // can be decoded.
        if (textLength)
            CalloutState::shared().promoteText(QString(textLength, QLatin1Char('a')),
                                               QStringLiteral("callout-1"));
        else
            CalloutState::shared().promoteImage(QByteArray(imageBytes, 'x'), QStringLiteral("callout-1"));
        // The content was promoted after the canvas was built and no events are processed in
        // between, so the line has to follow the state directly.
        QCOMPARE(statusOf(canvas), status);
        QVERIFY(canvas.clearButton()->isEnabled());
        QVERIFY(canvas.statusValue()->styleSheet().contains(QStringLiteral("f0f6fc"), Qt::CaseInsensitive));
    }

    void emojiCountAsOneCharacterInTheStatusLine()
    {
        CalloutComposerCanvasView canvas(QStringLiteral("c"));
        // 36 family emoji (several scalars each) are 36 characters: shown whole.
        const QString family = QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467");
        // One family is five scalars and eight UTF-16 units. Counted that way, 36 of them would be
        // 180 or 288 and be cut, so the limit of 36 must count whole visible characters.
        CalloutState::shared().promoteText(family.repeated(36), QStringLiteral("callout-2"));
        QVERIFY(statusOf(canvas).contains("SD: \"" + family.repeated(36) + "\""));
    }

    // --- canvas: actions ---

    void showOnVideoPutsTheTrimmedTextIntoEveryTickedSlot()
    {
        // Slots 1 and 3 are ticked with 2 left out between them, so a promotion to a mere range of
        // slots would show.
        CalloutCommands::setSlotActive(QStringLiteral("callout-1"), true);
        CalloutCommands::setSlotActive(QStringLiteral("callout-3"), true);
        CalloutComposerCanvasView canvas(QStringLiteral("c"));
        // Text that is blank after trimming is not promoted and leaves no log line either.
        canvas.textView()->setPlainText(QStringLiteral("   "));
        canvas.showOnVideoClicked();
        QCOMPARE(CalloutState::shared().content(QStringLiteral("callout-1")), std::nullopt);
        QVERIFY(m_log.isEmpty());

        canvas.textView()->setPlainText(QStringLiteral("  Hi ") + wave + QStringLiteral(" \n"));
        canvas.showOnVideoClicked();
        // Only the ends are trimmed: the space between "Hi" and the emoji stays.
        const auto expected = CalloutState::Content::makeText(QStringLiteral("Hi ") + wave);
        QCOMPARE(CalloutState::shared().content(QStringLiteral("callout-1")), std::optional(expected));
        QCOMPARE(CalloutState::shared().content(QStringLiteral("callout-2")), std::nullopt);
        QCOMPARE(CalloutState::shared().content(QStringLiteral("callout-3")), std::optional(expected));
        // H, i, the space and the emoji make 4; counted in UTF-16 units it would be 5.
        QCOMPARE(m_log, QStringList{"Composer promoted 4 chars to 2 slot(s)"});
        // Trimming works on the promoted text alone; the editor keeps its text, spaces and newline
        // included.
        QCOMPARE(canvas.textView()->toPlainText(), QStringLiteral("  Hi ") + wave + QStringLiteral(" \n"));
        QCOMPARE(statusOf(canvas), "LT: \"Hi " + wave + "\"    SD: \u2014    TB: \"Hi " + wave + "\"");
    }

    void aPastedImageGoesIntoTheFirstTickedSlotOnly()
    {
        CalloutCommands::setSlotActive(QStringLiteral("callout-2"), true);
        CalloutCommands::setSlotActive(QStringLiteral("callout-3"), true);
        // With slot 1 off, slot 2 is the first ticked one and slot 3 is ticked too, so the test
        // can tell "first ticked" from both "first" and "every ticked".
        CalloutCommands::setSlotActive(QStringLiteral("callout-1"), false);
        CalloutComposerCanvasView canvas(QStringLiteral("c"));
        QGuiApplication::clipboard()->setText(QStringLiteral("no picture"));
        // Called by hand, so the test does not depend on when the clipboard reports its change.
        canvas.refreshPasteEnabled();
        QVERIFY(!canvas.pasteImageButton()->isEnabled());
        // Called directly, because a click on the disabled button would not reach it.
        canvas.pasteImageClicked(); // nothing on the clipboard: nothing changes
        QCOMPARE(CalloutState::shared().content(QStringLiteral("callout-2")), std::nullopt);

        // Twice as wide as the result expected below: 2048 x 1024 has to come out as 1024 x 512,
        // scaled with its proportions kept.
        QGuiApplication::clipboard()->setImage(solid(QSize(2048, 1024), Qt::green));
        canvas.refreshPasteEnabled();
        QVERIFY(canvas.pasteImageButton()->isEnabled());
        canvas.pasteImageButton()->click();
        const auto side = CalloutState::shared().content(QStringLiteral("callout-2"));
        // The kind is checked before the bytes are decoded, since a slot may hold text instead of
        // an image.
        QVERIFY(side && side->kind == CalloutState::Content::Kind::Image);
        QCOMPARE(QImage::fromData(side->image).size(), QSize(1024, 512));
        QCOMPARE(CalloutState::shared().content(QStringLiteral("callout-3")), std::nullopt);
        // Only the start is compared, because the size in KB depends on how the picture was
        // encoded.
        QVERIFY(statusOf(canvas).startsWith(QStringLiteral("LT: \u2014    SD: image (")));
    }

    void clearEmptiesOnlyTheTickedSlots()
    {
        // Each slot is filled with its own id as text, so a slot emptied by mistake is noticed.
        for (const QString& id : CalloutCommands::slotIDs())
            CalloutState::shared().promoteText(id, id);
        CalloutCommands::setSlotActive(QStringLiteral("callout-2"), true);
        CalloutCommands::setSlotActive(QStringLiteral("callout-1"), false);
        CalloutComposerCanvasView canvas(QStringLiteral("c"));
        canvas.textView()->setPlainText(QStringLiteral("kept"));
        canvas.clearButton()->click();
        QVERIFY(CalloutState::shared().content(QStringLiteral("callout-1")));
        QCOMPARE(CalloutState::shared().content(QStringLiteral("callout-2")), std::nullopt);
        QVERIFY(CalloutState::shared().content(QStringLiteral("callout-3")));
        // Clearing concerns the slots only; the draft in the editor stays.
        QCOMPARE(canvas.textView()->toPlainText(), QStringLiteral("kept"));
    }

    // --- canvas: emoji ---

    void aQuickEmojiReplacesTheSelectionAndBecomesRecentEverywhere()
    {
        CalloutComposerCanvasView canvas(QStringLiteral("c"));
        // A second canvas that is not touched at first, to show that the recent emoji are shared
        // and that its row refreshes by itself.
        CalloutComposerCanvasView other(QStringLiteral("d"));
        QCOMPARE(canvas.quickEmojiRowEmojis(), CalloutComposerCanvasView::quickPickEmojis());
        // The heart is two scalars, the sign and a variation selector, and both have to survive as
        // one entry.
        QCOMPARE(canvas.quickEmojiRowEmojis().at(1), QString::fromUcs4(U"\u2764\uFE0F"));
        // The canvas is never shown, so isVisible() would be false in any case. isVisibleTo()
        // tells whether the label would appear along with its canvas.
        QVERIFY(!canvas.recentsTitleLabel()->isVisibleTo(&canvas));

        canvas.textView()->setPlainText(QStringLiteral("Go team"));
        // textCursor() returns a copy, so the selection takes effect only once the cursor is set
        // back on the editor.
        QTextCursor cursor = canvas.textView()->textCursor();
        cursor.setPosition(3);
        cursor.setPosition(7, QTextCursor::KeepAnchor); // "team"
        canvas.textView()->setTextCursor(cursor);
        const QString rocket = CalloutComposerCanvasView::quickPickEmojis().at(7);
        canvas.quickEmojiClicked(rocket);
        QCOMPARE(canvas.textView()->toPlainText(), QStringLiteral("Go ") + rocket);
        // Text inserted by a button is saved as a draft just as typed text is.
        QCOMPARE(CalloutComposerDraftStore::load(QStringLiteral("c")), QStringLiteral("Go ") + rocket);
        QCOMPARE(other.recentsRowEmojis(), QStringList{rocket});
        QVERIFY(other.recentsTitleLabel()->isVisibleTo(&other));

        // A recent emoji's button inserts it too and keeps it at the front.
        const QString fire = CalloutComposerCanvasView::quickPickEmojis().at(6);
        canvas.quickEmojiClicked(fire);
        QCOMPARE(other.recentsRowEmojis(), (QStringList{fire, rocket}));
        // The row reads fire, rocket, so index 1 is the rocket. It goes into the editor of the
        // canvas whose button was clicked, and the new order reaches the other canvas.
        other.recentsRowButtons().at(1)->click();
        QCOMPARE(other.textView()->toPlainText(), rocket);
        QCOMPARE(canvas.recentsRowEmojis(), (QStringList{rocket, fire}));
    }

    void typingRecordsTheEmojiBeforeTheCursor()
    {
        CalloutComposerCanvasView canvas(QStringLiteral("c"));
        canvas.textView()->setFocus();
        QTest::keyClicks(canvas.textView(), QStringLiteral("a"));
        canvas.textView()->insertPlainText(wave); // as typed from an input method
        // The letter typed before it is not recorded, only the emoji.
        QCOMPARE(RecentEmojiStore::load(), QStringList{wave});
        // The cursor behind the letter, then a space: nothing new.
        QTextCursor cursor = canvas.textView()->textCursor();
        // Position 1 lies between the letter and the emoji. After the space the character before
        // the cursor is that space, so the emoji further on must not be taken as newly typed.
        cursor.setPosition(1);
        canvas.textView()->setTextCursor(cursor);
        QTest::keyClick(canvas.textView(), Qt::Key_Space);
        QCOMPARE(canvas.textView()->toPlainText(), QStringLiteral("a ") + wave);
        QCOMPARE(RecentEmojiStore::load(), QStringList{wave});
    }

    void thePaletteInsertsThePickedEmoji()
    {
        CalloutComposerCanvasView canvas(QStringLiteral("c"));
        canvas.resize(360, 480);
        canvas.show();
        canvas.textView()->setPlainText(QStringLiteral("Launch "));
        // setPlainText() leaves the cursor at the start, so without this the emoji would land
        // before "Launch ".
        canvas.textView()->moveCursor(QTextCursor::End);
        canvas.pickEmojiButton()->click();
        EmojiPicker* picker = EmojiPicker::current();
        QVERIFY(picker && picker->isVisible());
        QVERIFY(!EmojiPicker::emojiFontFamily().isEmpty());
        saveHUDScreenshot(picker->grab().toImage(), QStringLiteral("emoji-picker"));
        const QString party = QString::fromUcs4(U"\U0001F389");
        QToolButton* button = nullptr;
        // The buttons are told apart by their identifier property, which holds the emoji itself.
        for (QToolButton* candidate : picker->buttons())
            if (candidate->property("identifier").toString() == party)
                button = candidate;
        QVERIFY(button);
        button->click();
        // Picking closes the palette within the click, so neither the picker nor the button is
        // used after this.
        QCOMPARE(EmojiPicker::current(), nullptr);
        QCOMPARE(canvas.textView()->toPlainText(), QStringLiteral("Launch ") + party);
        QCOMPARE(RecentEmojiStore::load(), QStringList{party});
    }

    // --- screenshot ---

    void aScreenshotCutsTheDraggedRegionIntoTheFirstTickedSlot()
    {
        auto backend = std::make_shared<FakeScreenBackend>();
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        // The fake display covers the primary screen in a single colour, so a cut from anywhere in
        // it has a known colour.
        backend->setDisplay({7, screen}, QColor(200, 40, 160));
        // The factory hands out this same backend each time, which lets the error set further down
        // reach the next screenshot.
        CalloutScreenshot::setBackendFactory([backend] { return backend; });
        CalloutCommands::setSlotActive(QStringLiteral("callout-3"), true);
        CalloutCommands::setSlotActive(QStringLiteral("callout-1"), false);
        CalloutComposerCanvasView canvas(QStringLiteral("c"));

        canvas.screenshotButton()->click();
        RegionScreenshot* overlay = RegionScreenshot::current();
        QVERIFY(overlay && overlay->isVisible());
        RegionSelectionView* view = overlay->view();
        // The drag from (100, 100) to (300, 200) spans 200 x 100, the size expected of the stored
        // picture; (100, 50) is then its centre.
        QTest::mousePress(view, Qt::LeftButton, {}, QPoint(100, 100));
        QTest::mouseMove(view, QPoint(300, 200));
        saveHUDScreenshot(overlay->grab().toImage(), QStringLiteral("region-screenshot-overlay"));
        QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(300, 200));
        // Releasing the button both takes the picture and closes the overlay, without a wait.
        QCOMPARE(RegionScreenshot::current(), nullptr);
        const auto banner = CalloutState::shared().content(QStringLiteral("callout-3"));
        QVERIFY(banner && banner->kind == CalloutState::Content::Kind::Image);
        const QImage picture = QImage::fromData(banner->image);
        QCOMPARE(picture.size(), QSize(200, 100));
        const QColor centre = picture.pixelColor(100, 50);
        // Up to 7 steps off are accepted for red and blue, which leaves room for small changes
        // when the picture is encoded and decoded.
        QVERIFY2(std::abs(centre.red() - 200) < 8 && std::abs(centre.blue() - 160) < 8,
                 qPrintable(centre.name()));
        QVERIFY(
            m_log.contains(QStringLiteral("captureScreenshot: opened the region picker for slot callout-3")));

        // Escape cancels: the slot keeps its picture.
        canvas.screenshotButton()->click();
        // The second click opened a new overlay, as the first one ended with its drag.
        QTest::keyClick(RegionScreenshot::current()->view(), Qt::Key_Escape);
        QCOMPARE(RegionScreenshot::current(), nullptr);
        // Compared with the whole earlier content, so even a replacement by an equally sized
        // picture would fail.
        QCOMPARE(CalloutState::shared().content(QStringLiteral("callout-3")), banner);
        QVERIFY(m_log.contains(QStringLiteral("captureScreenshot: no region captured — user cancelled")));

        // A screen that cannot be captured opens nothing and changes nothing.
        backend->setOpenError(ScreenError{ScreenErrorCode::CaptureFailed, QStringLiteral("no picture")});
        // The backend now fails on opening, so no overlay may appear: the failure has to be
        // noticed before the picker is shown.
        canvas.screenshotButton()->click();
        QCOMPARE(RegionScreenshot::current(), nullptr);
        QCOMPARE(CalloutState::shared().content(QStringLiteral("callout-3")), banner);
        QVERIFY(m_log.contains(QStringLiteral("captureScreenshot: the screen could not be captured")));
        // The factory is static and holds the fake backend, so it is taken out again for the tests
        // that follow.
        CalloutScreenshot::setBackendFactory(nullptr);
    }

    // The selection is in view coordinates, the expected cut in picture pixels. The view is 100 x
    // 100 and the picture 200 x 200, so every number doubles.
    void theCutFollowsTheViewToPictureScale_data()
    {
        QTest::addColumn<QRectF>("selection");
        QTest::addColumn<QRect>("pixels");
        QTest::newRow("inside") << QRectF(10, 20, 30, 40) << QRect(20, 40, 60, 80);
        // The selection reaches to 140 in a view of 100, so only 10 x 10 of it remains, which is
        // 20 x 20 pixels from (180, 180).
        QTest::newRow("over the edge") << QRectF(90, 90, 50, 50) << QRect(180, 180, 20, 20);
        // Nothing of the selection lies in the view; the empty rectangle stands for a null image.
        QTest::newRow("outside") << QRectF(150, 150, 10, 10) << QRect();
    }
    void theCutFollowsTheViewToPictureScale()
    {
        QFETCH(QRectF, selection);
        QFETCH(QRect, pixels);
        QImage picture(200, 200, QImage::Format_RGB32);
        // Each pixel carries its own x in red and y in green, both below 256. Comparing one corner
        // pixel therefore proves where the cut begins.
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 200; ++x)
                picture.setPixel(x, y, qRgb(x, y, 0));
        const QImage cut = RegionScreenshot::crop(picture, selection, QSizeF(100, 100)); // a 2× screen
        QCOMPARE(cut.isNull(), pixels.isEmpty());
        if (!cut.isNull()) {
            QCOMPARE(cut.size(), pixels.size());
            QCOMPARE(cut.pixel(0, 0), picture.pixel(pixels.topLeft()));
        }
    }

    // --- windows ---

    void theDefaultFrameFollowsTheWidgetsPlace_data()
    {
        QTest::addColumn<QRectF>("visible");
        QTest::addColumn<QRectF>("frame");
        // Half of 1440 gives x 720. A width of 0.2 x 1440 = 288 is raised to 320 and a height of
        // 0.4 x 820 = 328 to 360; y is 820 - 82 - 360 = 378.
        QTest::newRow("visible frame above a dock") << QRectF(0, 80, 1440, 820) << QRectF(720, 378, 320, 360);
        // An empty rectangle is replaced by 1280 x 720: x is half of 1280, and 72 is a tenth of
        // 720. Both sizes come out below the minimum and are raised to 320 x 360.
        QTest::newRow("no screen") << QRectF() << QRectF(640, 720 - 72 - 360, 320, 360);
        // 0.2 x 3000 and 0.4 x 2000 give 600 x 800, above the minimum, so the size is taken as
        // computed.
        QTest::newRow("large screen") << QRectF(0, 0, 3000, 2000) << QRectF(1500, 2000 - 200 - 800, 600, 800);
    }
    void theDefaultFrameFollowsTheWidgetsPlace()
    {
        QFETCH(QRectF, visible);
        QFETCH(QRectF, frame);
        WidgetInfo widget = hudWidget(QStringLiteral("c"), QStringLiteral("callout_composer"));
        // Position and size are fractions of the screen, which is what makes the three rows differ
        // for one and the same widget.
        widget.position = {0.5, 0.1};
        widget.size = {0.2, 0.4};
        QCOMPARE(CalloutComposerWindow::initialFrame(widget, visible), frame);
    }

    void composerWindowsShowOnlyWhileSummonedAndNotClosed()
    {
        CalloutComposerWindowController controller;
        const WidgetInfo a = hudWidget(QStringLiteral("ca"), QStringLiteral("callout_composer"));
        const WidgetInfo b = hudWidget(QStringLiteral("cb"), QStringLiteral("callout_composer"));
        controller.update({a, b});
        // Counts a window only when it is visible and both its actual and its commanded alpha are
        // 1, so one that is half faded, or shown against its command, is left out.
        const auto shown = [&controller] {
            QStringList ids;
            for (const auto& [id, window] : controller.windows())
                if (window->isVisible() && window->alphaValue() == 1.0 && window->commandedAlpha == 1.0)
                    ids << id;
            return ids;
        };
        QCOMPARE(controller.windows().size(), size_t(2));
        // A window exists from the first update on; summoning changes its alpha and visibility and
        // does not create it.
        QCOMPARE(controller.window("ca")->alphaValue(), 0.0);
        QVERIFY(!controller.window("ca")->isVisible()); // not summoned: created hidden

        controller.toggleSummoned();
        QCOMPARE(shown(), (QStringList{"ca", "cb"})); // one toggle shows both
        saveHUDScreenshot(controller.window("ca")->grab().toImage(), QStringLiteral("callout-composer"));
        controller.toggleSummoned();
        QCOMPARE(shown(), QStringList());

        // The close button closes the kind for the meeting; a restore brings the windows back.
        controller.toggleSummoned();
        // One window's button is clicked, yet both windows go, because the dismissal is recorded
        // for the widget kind. The summon itself stays on, and that is why a restore can bring
        // them back without another toggle.
        controller.window("ca")->canvas()->dragHandle()->closeButton()->click();
        QVERIFY(HUDWidgetVisibility::shared().isDismissed(QStringLiteral("callout_composer")));
        QCOMPARE(shown(), QStringList());
        QVERIFY(controller.summoned());
        // The first toggle ends the summon and the second starts it again, so the controller is
        // summoned, though dismissed, when the restore comes.
        controller.toggleSummoned();
        controller.toggleSummoned(); // summoning while closed shows nothing
        QCOMPARE(shown(), QStringList());
        HUDWidgetVisibility::shared().restore(QStringLiteral("callout_composer"));
        QCOMPARE(shown(), (QStringList{"ca", "cb"}));

        // A new configuration of an existing widget restyles it but neither moves nor hides it.
        const QRectF before = controller.window("ca")->screenFrame();
        // The position changes together with the colour: the new position must be ignored for an
        // open window, while the new configuration is taken over.
        WidgetInfo restyled = a;
        restyled.position = {0.0, 0.0};
        restyled.config =
            WidgetConfig{{QStringLiteral("bg_color"), JSONValue::string(QStringLiteral("#203040"))}};
        controller.update({restyled, b});
        QCOMPARE(controller.window("ca")->screenFrame(), before);
        QCOMPARE(controller.window("ca")->widget().config, restyled.config);
        QCOMPARE(shown(), (QStringList{"ca", "cb"}));

        // An empty list closes every window.
        controller.update({});
        QVERIFY(controller.windows().empty());
    }

    void enteringIdleEndsASummon()
    {
        CalloutComposerWindowController controller;
        // A single widget is enough here, as the summon belongs to the controller and not to a
        // window.
        controller.update({hudWidget(QStringLiteral("c"), QStringLiteral("callout_composer"))});
        // Summoned while idle: another idle keeps it.
        controller.toggleSummoned();
        // Idle after idle is no change of phase, so it does not end the summon; only the step from
        // another phase to idle does.
        controller.setMeetingPhase(MeetingPhase::idle);
        QVERIFY(controller.summoned());
        QVERIFY(controller.window("c")->isVisible());
        // Summoned during a meeting: the fall back to idle hides it for good.
        controller.setMeetingPhase(MeetingPhase::foreground);
        QVERIFY(controller.window("c")->isVisible()); // the phase itself shows nothing
        // The same call as above, but now coming from foreground, so the summon ends.
        controller.setMeetingPhase(MeetingPhase::idle);
        QVERIFY(!controller.summoned());
        QVERIFY(!controller.window("c")->isVisible());
        // The summon was ended, not suspended: the next meeting does not bring the window back.
        controller.setMeetingPhase(MeetingPhase::foreground);
        QVERIFY(!controller.window("c")->isVisible());
    }

    void aMovedWindowComesBackWhereItWasLeft()
    {
        const WidgetInfo widget = hudWidget(QStringLiteral("moved"), QStringLiteral("callout_composer"));
        QRectF left;
        {
            CalloutComposerWindowController controller;
            controller.update({widget});
            controller.toggleSummoned();
            CalloutComposerWindow* window = controller.window("moved");
            window->setScreenFrame(QRectF(200, 150, 400, 420));
            // Read back from the window, so the later checks compare with the frame it really
            // took.
            left = window->screenFrame();
            // The move is stored at once, not when the window closes. The stored 400 x 420 is
            // larger than the size passed here and comes back unchanged.
            QCOMPARE(HUDWidgetFrameStore::load(QStringLiteral("moved"), QSizeF(320, 360)),
                     std::optional(left));
            // The same id after an empty list: a new window at the stored frame.
            controller.update({});
            // The empty list before this dropped the window but not its stored frame, so the same
            // id opens in its old place.
            controller.update({widget});
            QCOMPARE(controller.window("moved")->screenFrame(), left);
        }
        // A stored width below the minimum opens at 320.
        HUDWidgetFrameStore::save(QRectF(200, 150, 200, 420), QStringLiteral("moved"));
        CalloutComposerWindow again(widget);
        QCOMPARE(again.screenFrame().width(), 320.0);
    }

    void aKeyWindowKeepsItsAlphaUntilItResigns()
    {
        CalloutComposerWindowController controller;
        controller.update({hudWidget(QStringLiteral("k"), QStringLiteral("callout_composer"))});
        CalloutComposerWindow* window = controller.window("k");
        controller.toggleSummoned();
        // Changes the actual alpha only; the commanded alpha stays at the 1.0 that the summon gave
        // it.
        window->setAlphaValue(0.6);
        // The key events are called directly, so the test needs no window system to hand out the
        // focus.
        window->windowDidResignKey();
        QCOMPARE(window->alphaValue(), 1.0); // the commanded alpha
        // Ends the summon, which takes the commanded alpha to 0 before the window is told that it
        // became key.
        controller.toggleSummoned();
        window->windowDidBecomeKey(); // hidden: becoming key does not fade it in
        QCOMPARE(window->alphaValue(), 0.0);
    }
};

QTEST_MAIN(TestCalloutComposer)
#include "tst_callout_composer.moc"
