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

class TestCalloutWindow : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    platform::ManualClock m_clock;

private slots:
    void init()
    {
        PrivateHome::clearDefaults();
        CalloutState::shared().clearAll();
        QGuiApplication::clipboard()->clear();
    }

    void statusTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<QString>("shown");
        const QString sixty(60, u'a');
        QTest::newRow("60 characters whole") << sixty << QByteArray() << "\"" + sixty + "\"";
        QTest::newRow("61 characters cut") << sixty + "b" << QByteArray() << "\"" + QString(57, u'a') + "…\"";
        // 61 user-perceived characters whose 57th is a family emoji: never cut inside it.
        const QString family = QStringLiteral("👨‍👩‍👧");
        const QString emojiText = QString(56, u'x') + family + QString(4, u'y');
        QTest::newRow("emoji kept whole")
            << emojiText << QByteArray() << "\"" + QString(56, u'x') + family + "…\"";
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
        QVERIFY(!callout.clearButton()->isEnabled());
        QVERIFY(callout.clearAllButton()->isEnabled());

        callout.slotPicker()->setCurrentIndex(1);
        callout.slotPickerChanged(1);
        QCOMPARE(CalloutCommands::activeSlotID(), QStringLiteral("callout-2"));
        CalloutCommands::setActiveSlotID(QStringLiteral("callout-3")); // changed elsewhere
        QCOMPARE(callout.slotPicker()->currentText(), QStringLiteral("Top Banner"));
        QCOMPARE(callout.statusValue()->text(), QStringLiteral("\"Hello\""));
        QVERIFY(callout.clearButton()->isEnabled());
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
        callout.emojiField()->setCursorPosition(0);
        callout.pickEmojiClicked();
        EmojiPicker* picker = EmojiPicker::instance();
        QVERIFY(picker && picker->isVisible());
        QCOMPARE(picker->target(), callout.emojiField());
        QCOMPARE(callout.emojiField()->cursorPosition(), int(QStringLiteral("🎉🚀").size())); // at the end
        picker->pick(QStringLiteral("👍"));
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
        QVERIFY(!callout.pasteImageButton()->isEnabled());
        QImage picture(40, 30, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QGuiApplication::clipboard()->setImage(picture);
        m_clock.advance(1s);
        QVERIFY(callout.pasteImageButton()->isEnabled());
        callout.pasteImageClicked();
        QCOMPARE(callout.statusValue()->text().left(7), QStringLiteral("image ("));

        QGuiApplication::clipboard()->setText(QStringLiteral("plain"));
        m_clock.advance(1s);
        QVERIFY(!callout.pasteImageButton()->isEnabled());

        callout.window()->close();
        QVERIFY(!callout.isPolling());
        QGuiApplication::clipboard()->setImage(picture);
        m_clock.advance(2s);
        QVERIFY(!callout.pasteImageButton()->isEnabled()); // no poll while closed
        callout.showAndActivate();                         // reopening refreshes at once
        QVERIFY(callout.pasteImageButton()->isEnabled());
    }

    void aScreenshotRegionGoesIntoTheSlotChosenWhenItStarted()
    {
        CalloutCommands::setActiveSlotID(QStringLiteral("callout-2"));
        QImage screen(400, 300, QImage::Format_ARGB32_Premultiplied);
        screen.fill(Qt::blue);
        QPainter(&screen).fillRect(QRect(100, 50, 200, 120), Qt::yellow);
        auto* overlay = new CalloutScreenshot(screen, QRect(0, 0, 400, 300), CalloutCommands::activeSlotID());
        CalloutCommands::setActiveSlotID(QStringLiteral("callout-3"));
        overlay->commit(QRectF(100, 50, 200, 120));
        const auto content = CalloutState::shared().content(QStringLiteral("callout-2"));
        QVERIFY(content && content->kind == CalloutState::Content::Kind::Image);
        const QImage stored = QImage::fromData(content->image);
        QCOMPARE(stored.size(), QSize(200, 120));
        QVERIFY(qAbs(qRed(stored.pixel(100, 60)) - 255) < 12 && qBlue(stored.pixel(100, 60)) < 40);

        auto* cancelled = new CalloutScreenshot(screen, QRect(0, 0, 400, 300), QStringLiteral("callout-1"));
        cancelled->cancel();
        QVERIFY(!CalloutState::shared().content(QStringLiteral("callout-1")));

        // A ratio-2 picture: logical rectangles map to twice the pixels.
        QImage sharp(800, 600, QImage::Format_ARGB32_Premultiplied);
        sharp.setDevicePixelRatio(2);
        QCOMPARE(CalloutScreenshot::crop(sharp, QRectF(10, 10, 50, 40)).size(), QSize(100, 80));
        QVERIFY(CalloutScreenshot::crop(sharp, QRectF(500, 500, 50, 40)).isNull());
    }
};

QTEST_MAIN(TestCalloutWindow)
#include "tst_callout_window.moc"
