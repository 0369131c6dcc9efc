// The "Callout" window: what it shows for a slot, which buttons it enables, the slot picker in
// step with the active slot, promoting typed text and emoji from the picker, the clipboard poll
// that runs only while the window is open, and a screenshot region into the slot.
#include "../shell/PrivateHome.h"
#include "CalloutCommands.h"
#include "CalloutScreenshot.h"
#include "CalloutState.h"
#include "CalloutWindowController.h"
#include "EmojiPicker.h"
#include "HUDTestSupport.h"
#include "PiPRegionCanvasView.h"
#include "core/Clock.h"
#include "screen/FakeScreenBackend.h"
#include "screen/RegionScreenshot.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace std::chrono_literals;

// Each test builds its own controller on a hand-driven clock, acts through its widgets or calls
// its click handlers directly, and then reads the result from the window and from
// CalloutState::shared(). That shared state, the active slot kept by CalloutCommands, the user
// defaults and the clipboard all outlive a controller, so the tests depend on init() putting them
// back. Changes are checked straight after the call that makes them, without running the event
// loop, so the controller has to react synchronously.
class TestCalloutWindow : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    // Time moves only when a test advances it, so the clipboard poll can be stepped without real
    // waiting.
    platform::ManualClock m_clock;

private slots:
    // Qt Test runs this before each test function and each data row. The typed-text test relies on
    // it: it expects callout-1 to be active although the test before it selected callout-3.
    void init()
    {
        PrivateHome::clearDefaults();
        CalloutState::shared().clearAll();
        QGuiApplication::clipboard()->clear();
    }

    // A row with an empty image goes in as text, the others as an image. Text is shown in quotes,
    // image data as whole kilobytes.
    void statusTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<QString>("shown");
        const QString sixty(60, u'a');
        QTest::newRow("60 characters whole") << sixty << QByteArray() << "\"" + sixty + "\"";
        // One character over the limit of 60 leaves 57 characters and the ellipsis, not 59 or 60.
        QTest::newRow("61 characters cut") << sixty + "b" << QByteArray() << "\"" + QString(57, u'a') + "…\"";
        // 61 user-perceived characters whose 57th is a family emoji: never cut inside it.
        const QString family = QStringLiteral("👨‍👩‍👧");
        // The family emoji takes 8 UTF-16 units: three surrogate pairs and two joiners. The string
        // is thus 68 units long but 61 characters to a reader, and a cut after 57 units would
        // leave half a surrogate pair.
        const QString emojiText = QString(56, u'x') + family + QString(4, u'y');
        QTest::newRow("emoji kept whole")
            << emojiText << QByteArray() << "\"" + QString(56, u'x') + family + "…\"";
        // 150000 / 1024 is 146.48 and shows as 146. The next row gives 0.88 and shows as 0, so the
        // size is rounded down, not to the nearest.
        QTest::newRow("150000 bytes") << QString() << QByteArray(150000, 'j') << "image (146 KB)";
        QTest::newRow("900 bytes") << QString() << QByteArray(900, 'j') << "image (0 KB)";
    }
    void statusTexts()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, image);
        QFETCH(QString, shown);
        if (image.isEmpty())
            CalloutState::shared().promoteText(text, QStringLiteral("callout-1"));
        else
            CalloutState::shared().promoteImage(image, QStringLiteral("callout-1"));
        QCOMPARE(CalloutWindowController::statusText(QStringLiteral("callout-1")), shown);
    }

    void buttonsFollowTheSlotsAndThePickerFollowsTheActiveSlot()
    {
        CalloutWindowController callout(m_clock);
        callout.showAndActivate();
        QCOMPARE(callout.statusValue()->text(), QStringLiteral("Nothing promoted in this slot."));
        QVERIFY(!callout.clearButton()->isEnabled());
        QVERIFY(!callout.clearAllButton()->isEnabled());
        QCOMPARE(callout.slotPicker()->currentText(), QStringLiteral("Lower Third"));

        CalloutState::shared().promoteText(QStringLiteral("Hello"), QStringLiteral("callout-3"));
        // The active slot is still the empty callout-1. Clear looks at the active slot alone,
        // while Clear All is enabled by content in another slot.
        QVERIFY(!callout.clearButton()->isEnabled());
        QVERIFY(callout.clearAllButton()->isEnabled());

        callout.slotPicker()->setCurrentIndex(1);
        // The handler is called by hand with the new index, so the test does not depend on which
        // combo box signal leads to it. Index 1 stands for callout-2.
        callout.slotPickerChanged(1);
        QCOMPARE(CalloutCommands::activeSlotID(), QStringLiteral("callout-2"));
        CalloutCommands::setActiveSlotID(QStringLiteral("callout-3")); // changed elsewhere
        QCOMPARE(callout.slotPicker()->currentText(), QStringLiteral("Top Banner"));
        QCOMPARE(callout.statusValue()->text(), QStringLiteral("\"Hello\""));
        QVERIFY(callout.clearButton()->isEnabled());
        // click() does nothing on a disabled button, so this step also needs the enabled state
        // checked above.
        callout.clearButton()->click();
        QVERIFY(!CalloutState::shared().content(QStringLiteral("callout-3")));
    }

    void typedTextAndPickedEmojiGoOnVideoTrimmed()
    {
        CalloutWindowController callout(m_clock);
        callout.showAndActivate();
        callout.emojiField()->setText(QStringLiteral("   "));
        callout.showEmojiClicked();
        QCOMPARE(callout.emojiField()->text(), QStringLiteral("   ")); // blank stays, nothing promoted
        QVERIFY(!CalloutState::shared().content(QStringLiteral("callout-1")));

        callout.emojiField()->setText(QStringLiteral("🎉🚀"));
        // The caret is put at the start on purpose: opening the picker has to move it to the end,
        // or the picked emoji would land before the existing ones.
        callout.emojiField()->setCursorPosition(0);
        callout.pickEmojiClicked();
        EmojiPicker* picker = EmojiPicker::current();
        QVERIFY(picker && picker->isVisible());
        // size() counts UTF-16 units, as cursorPosition() does: two emoji of two units each give
        // position 4.
        QCOMPARE(callout.emojiField()->cursorPosition(), int(QStringLiteral("🎉🚀").size())); // at the end
        picker->pick(QStringLiteral("👍"));
        // Spaces are added on both sides so that the stored text shows the trimming. Return in the
        // field promotes just as the button's handler does, and a successful promotion empties the
        // field.
        callout.emojiField()->setText(QStringLiteral("  ") + callout.emojiField()->text() +
                                      QStringLiteral(" "));
        QTest::keyClick(callout.emojiField(), Qt::Key_Return);
        QCOMPARE(CalloutState::shared().content(QStringLiteral("callout-1"))->text, QStringLiteral("🎉🚀👍"));
        QCOMPARE(callout.emojiField()->text(), QString());
        QCOMPARE(callout.statusValue()->text(), QStringLiteral("\"🎉🚀👍\""));
        QCoreApplication::processEvents();
        saveHUDScreenshot(callout.window()->grab().toImage(), QStringLiteral("callout-window"));
        saveHUDScreenshot(picker->grab().toImage(), QStringLiteral("callout-emoji-picker"));
    }

    void theClipboardPollRunsOnlyWhileTheWindowIsOpen()
    {
        CalloutWindowController callout(m_clock);
        callout.showAndActivate();
        // init() emptied the clipboard, so there is no image to paste yet.
        QVERIFY(!callout.pasteImageButton()->isEnabled());
        QImage picture(40, 30, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QGuiApplication::clipboard()->setImage(picture);
        m_clock.advance(1s);
        QVERIFY(callout.pasteImageButton()->isEnabled());
        callout.pasteImageClicked();
        // Only the start is compared, because the number of kilobytes depends on how the picture
        // was encoded.
        QCOMPARE(callout.statusValue()->text().left(7), QStringLiteral("image ("));

        // Text without an image turns the button off again at the next poll. This also sets up the
        // closed-window check below, which needs the button disabled before the image returns.
        QGuiApplication::clipboard()->setText(QStringLiteral("plain"));
        m_clock.advance(1s);
        QVERIFY(!callout.pasteImageButton()->isEnabled());

        callout.window()->close();
        QVERIFY(!callout.isPolling());
        QGuiApplication::clipboard()->setImage(picture);
        // Two seconds is twice the step that was enough for a poll above, so a poll still running
        // would have enabled the button.
        m_clock.advance(2s);
        QVERIFY(!callout.pasteImageButton()->isEnabled()); // no poll while closed
        callout.showAndActivate();                         // reopening refreshes at once
        QVERIFY(callout.pasteImageButton()->isEnabled());
    }

    void aScreenshotRegionGoesIntoTheSlotChosenWhenItStarted()
    {
        auto backend = std::make_shared<platform::FakeScreenBackend>();
        // The fake display takes the real primary screen's geometry, so the overlay and the
        // captured picture share the same coordinates.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        backend->setDisplay({7, screen}, QColor(Qt::yellow));
        // The factory is static and outlives this test. The lambda shares ownership of the
        // backend, and the last line of the test sets the factory back to null.
        CalloutScreenshot::setBackendFactory([backend] { return backend; });
        CalloutWindowController callout(m_clock);
        callout.showAndActivate();

        CalloutCommands::setActiveSlotID(QStringLiteral("callout-2"));
        callout.screenshotClicked();
        platform::RegionScreenshot* overlay = platform::RegionScreenshot::current();
        QVERIFY(overlay && overlay->isVisible());
        CalloutCommands::setActiveSlotID(QStringLiteral("callout-3")); // changed while dragging
        QTest::mousePress(overlay->view(), Qt::LeftButton, {}, QPoint(100, 50));
        QTest::mouseMove(overlay->view(), QPoint(300, 170));
        QTest::mouseRelease(overlay->view(), Qt::LeftButton, {}, QPoint(300, 170));
        const auto content = CalloutState::shared().content(QStringLiteral("callout-2"));
        QVERIFY(content && content->kind == CalloutState::Content::Kind::Image);
        const QImage stored = QImage::fromData(content->image);
        // The drag runs from (100, 50) to (300, 170), which gives 200 by 120 pixels, stored
        // without scaling.
        QCOMPARE(stored.size(), QSize(200, 120));
        // Yellow has full red and no blue. The pixel is the middle of the region, and the margins
        // allow for small colour changes in encoding.
        QVERIFY(qRed(stored.pixel(100, 60)) > 240 && qBlue(stored.pixel(100, 60)) < 40);
        QVERIFY(!CalloutState::shared().content(QStringLiteral("callout-3")));

        // Escape cancels: nothing changes.
        callout.screenshotClicked();
        // callout-3 is the active slot by now, so a cancelled region that was stored anyway would
        // show up there.
        QTest::keyClick(platform::RegionScreenshot::current()->view(), Qt::Key_Escape);
        QCOMPARE(platform::RegionScreenshot::current(), nullptr);
        QVERIFY(!CalloutState::shared().content(QStringLiteral("callout-1")));
        QVERIFY(!CalloutState::shared().content(QStringLiteral("callout-3")));
        CalloutScreenshot::setBackendFactory(nullptr);
    }
};

// The class is declared in this .cpp file, so its moc output has to be included here, after the
// class.
QTEST_MAIN(TestCalloutWindow)
#include "tst_callout_window.moc"
