// The teleprompter on the test desktop: its panels by meeting phase, auto-show and dismissal, the
// saved frames, the script scrolling at the chosen speed on a manual clock, editing the Markdown
// script and keeping it across a restart, and a scrolling panel that stays above the meeting
// window without taking its focus.
#include "HUDWidgetVisibility.h"
#include "MeetingPreference.h"
#include "TeleprompterWindow.h"
#include "core/Clock.h"
#include "core/UserDefaults.h"
#include "panels/PanelHints.h"
#include "panels/ScreenFrames.h"
#include "text/TextView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>

using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::optional<JSONValue>)
Q_DECLARE_METATYPE(std::optional<QRectF>)
Q_DECLARE_METATYPE(std::optional<double>)

namespace {

WidgetInfo prompter(const QString& id, const WidgetConfig& config = {})
{
    WidgetInfo w;
    w.id = id;
    w.kind = QStringLiteral("teleprompter");
    w.name = QStringLiteral("Teleprompter");
    w.enabled = true;
    w.renderTarget = QStringLiteral("private");
    w.config = config;
    return w;
}

JSONValue text(const char* value)
{
    return JSONValue::string(QString::fromUtf8(value));
}

QString longScript()
{
    QStringList lines{QStringLiteral("# Quarterly update")};
    for (int i = 1; i <= 80; ++i)
        lines << QStringLiteral("Line %1 of the script, read at an even pace.\n").arg(i);
    return lines.join('\n');
}

QString screenshot(const QImage& image, const QString& name)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    const bool saved = image.save(path);
    qInfo().noquote() << (saved ? "screenshot:" : "screenshot FAILED:") << path;
    return saved ? path : QString();
}

void removeFrame(const QString& id)
{
    for (const char* field : {"originX", "originY", "width", "height"})
        platform::UserDefaults::standard().remove(
            QStringLiteral("kestrelon.teleprompter.%1.%2").arg(field, id));
}

class MeetingWindow : public QWidget
{
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(30, 60, 90)); }
};

} // namespace

class TeleprompterTest : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;

    // One canvas in its panel at the default size, scrolling on a manual clock.
    struct Rig
    {
        platform::ManualClock clock;
        std::unique_ptr<TeleprompterWindow> window;
        TeleprompterCanvasView* canvas = nullptr;
        explicit Rig(const WidgetInfo& widget)
        {
            window = std::make_unique<TeleprompterWindow>(widget, clock);
            canvas = window->canvas();
            window->panel()->orderFront();
            QVERIFY(QTest::qWaitForWindowExposed(window->panel(), 30000));
        }
        void ticks(int count)
        {
            for (int i = 0; i < count; ++i)
                clock.advance(TeleprompterCanvasView::tickInterval);
        }
    };

private slots:
    void initTestCase()
    {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath("config")));
        platform::panels::Panel::setAnimationsEnabled(false);
    }
    void cleanup()
    {
        HUDWidgetVisibility::shared().restoreAll();
        MeetingPreference::setAutoShowHUD(true);
    }

    void opacity_data()
    {
        QTest::addColumn<std::optional<JSONValue>>("value");
        QTest::addColumn<double>("opacity");
        QTest::newRow("absent") << std::optional<JSONValue>() << 0.6;
        QTest::newRow("0: no background") << std::optional(text("0")) << 0.0;
        QTest::newRow("45.5") << std::optional(text("45.5")) << 0.455;
        QTest::newRow("150: opaque") << std::optional(text("150")) << 1.0;
        QTest::newRow("negative") << std::optional(text("-20")) << 0.0;
        QTest::newRow("not a number") << std::optional(text("abc")) << 0.6;
        QTest::newRow("a JSON number is no setting") << std::optional(JSONValue::number(20)) << 0.6;
    }
    void opacity()
    {
        QFETCH(std::optional<JSONValue>, value);
        QFETCH(double, opacity);
        WidgetConfig config;
        if (value)
            config.insert(QStringLiteral("bg_opacity"), *value);
        QCOMPARE(TeleprompterCanvasView::parsedOpacity(prompter("o", config)), opacity);
    }

    void frames_data()
    {
        QTest::addColumn<QStringList>("stored"); // x, y, width, height; "-" leaves the key out
        QTest::addColumn<std::optional<QRectF>>("frame");
        const QRectF v(0, 40, 1000, 700); // bottom-left, a 40-point panel at the bottom
        QTest::newRow("three of four keys")
            << QStringList{"100", "100", "400", "-"} << std::optional<QRectF>();
        QTest::newRow("raised to the minimum size")
            << QStringList{"100", "100", "100", "50"} << std::optional(QRectF(100, 100, 360, 220));
        QTest::newRow("moved onto the visible frame")
            << QStringList{"900", "-50", "400", "300"} << std::optional(QRectF(600, 40, 400, 300));
        QTest::newRow("larger than the screen")
            << QStringList{"-10", "0", "2000", "900"} << std::optional(QRectF(0, 40, 1000, 700));
    }
    void frames()
    {
        QFETCH(QStringList, stored);
        QFETCH(std::optional<QRectF>, frame);
        const QString id = QStringLiteral("frame-%1").arg(QTest::currentDataTag());
        const char* fields[] = {"originX", "originY", "width", "height"};
        for (int i = 0; i < 4; ++i) {
            if (stored[i] != "-")
                platform::UserDefaults::standard().setValue(
                    QStringLiteral("kestrelon.teleprompter.%1.%2").arg(fields[i], id), stored[i].toDouble());
        }
        QCOMPARE(TeleprompterWindow::loadFrame(id, QRectF(0, 40, 1000, 700)), frame);
        QCOMPARE(TeleprompterWindow::defaultFrame(QRectF(0, 40, 1000, 700)), QRectF(270, 360, 460, 320));
    }

    void visibility_data()
    {
        QTest::addColumn<bool>("dismissed");
        QTest::addColumn<bool>("autoShow");
        QTest::addColumn<int>("phase");
        QTest::addColumn<std::optional<double>>("alpha");
        QTest::newRow("foreground") << false << true << int(MeetingPhase::foreground) << std::optional(1.0);
        QTest::newRow("background") << false << true << int(MeetingPhase::background) << std::optional(0.4);
        QTest::newRow("idle") << false << true << int(MeetingPhase::idle) << std::optional<double>();
        QTest::newRow("pre-meeting") << false << true << int(MeetingPhase::preMeeting)
                                     << std::optional<double>();
        QTest::newRow("post-meeting")
            << false << true << int(MeetingPhase::postMeeting) << std::optional<double>();
        QTest::newRow("auto-show off: always, also paused")
            << false << false << int(MeetingPhase::idle) << std::optional(1.0);
        QTest::newRow("dismissed") << true << false << int(MeetingPhase::foreground)
                                   << std::optional<double>();
    }
    void visibility()
    {
        QFETCH(bool, dismissed);
        QFETCH(bool, autoShow);
        QFETCH(int, phase);
        QFETCH(std::optional<double>, alpha);
        MeetingPreference::setAutoShowHUD(autoShow);
        TeleprompterWindowController controller;
        controller.setMeetingPhase(MeetingPhase(phase));
        controller.setCachedWidgets({prompter("vis")});
        if (dismissed) {
            QVERIFY(controller.windows().count("vis"));
            controller.windows().at("vis")->canvas()->closeButton()->click();
        }
        const auto found = controller.windows().find("vis");
        if (!alpha) {
            QVERIFY(found == controller.windows().end() || !found->second->panel()->isVisible());
            return;
        }
        QVERIFY(found != controller.windows().end());
        QVERIFY(found->second->panel()->isVisible());
        QCOMPARE(found->second->commandedAlpha, *alpha);
        QCOMPARE(found->second->panel()->alphaValue(), *alpha);
        QVERIFY(found->second->canvas()->closeButton()->isVisibleTo(found->second->panel()));
    }

    // A key panel stays fully opaque in the background phase and drops to 0.4 once left.
    void aKeyPanelKeepsFullOpacity()
    {
        TeleprompterWindowController controller;
        controller.setCachedWidgets({prompter("key")});
        TeleprompterPanel* panel = controller.windows().at("key")->panel();
        QVERIFY(QTest::qWaitForWindowExposed(panel, 30000));
        panel->makeKeyAndOrderFront();
        QTRY_VERIFY(panel->isKeyWindow());
        controller.setMeetingPhase(MeetingPhase::background);
        QCOMPARE(controller.windows().at("key")->commandedAlpha, 0.4);
        QCOMPARE(panel->alphaValue(), 1.0);
        QWidget other;
        other.setGeometry(600, 600, 200, 100);
        other.show();
        other.activateWindow();
        QTRY_VERIFY(!panel->isKeyWindow());
        QTRY_COMPARE(panel->alphaValue(), 0.4);
    }

    // A removed widget closes its panel; added again, it opens where it was left.
    void widgetsComeAndGoWithTheirFrames()
    {
        removeFrame("tp-frame");
        TeleprompterWindowController controller;
        controller.setCachedWidgets({prompter("tp-frame")});
        TeleprompterPanel* panel = controller.windows().at("tp-frame")->panel();
        QVERIFY(QTest::qWaitForWindowExposed(panel, 30000));
        const QRectF visible = platform::panels::ScreenFrames::mainVisibleFrame();
        const QRectF moved(visible.x() + 50, visible.y() + 60, 500, 300);
        panel->setScreenFrame(moved);
        QTRY_COMPARE(TeleprompterWindow::loadFrame("tp-frame"), std::optional(moved));
        controller.setCachedWidgets({});
        QVERIFY(controller.windows().empty());
        controller.setCachedWidgets({prompter("tp-frame")});
        QCOMPARE(controller.windows().at("tp-frame")->panel()->screenFrame(), moved);
    }

    // Points scrolled after 62 ticks (0.992 s) at each speed.
    void scrollsAtTheChosenSpeed_data()
    {
        QTest::addColumn<QString>("speed");
        QTest::addColumn<int>("points");
        QTest::newRow("very slow") << "very_slow" << 4;
        QTest::newRow("slow") << "slow" << 14;
        QTest::newRow("medium") << "medium" << 29;
        QTest::newRow("fast") << "fast" << 59;
        QTest::newRow("very fast") << "very_fast" << 99;
    }
    void scrollsAtTheChosenSpeed()
    {
        QFETCH(QString, speed);
        QFETCH(int, points);
        Rig rig(prompter(QStringLiteral("speed-") + speed, {{"content", JSONValue::string(longScript())},
                                                            {"scroll_speed", JSONValue::string(speed)}}));
        QCOMPARE(
            rig.canvas->speedLabel()->text(),
            QString::fromLatin1(TeleprompterCanvasView::speedSteps[size_t(rig.canvas->speedIndex())].label));
        QVERIFY(!rig.canvas->isScrolling());
        rig.canvas->playButton()->click();
        QVERIFY(rig.canvas->isScrolling());
        QCOMPARE(rig.canvas->playButton()->text(), QStringLiteral("\u23F8 Pause"));
        rig.ticks(62);
        QCOMPARE(rig.canvas->scrollPosition(), points);
        // Very slow moves one point every 0.2 s: not yet after 12 ticks (0.192 s) from the top.
        if (speed == "very_slow") {
            rig.canvas->resetToTop(); // from 4 points down: a move by hand, which stops the scroll
            QVERIFY(!rig.canvas->isScrolling());
            rig.canvas->playButton()->click();
            rig.ticks(12);
            QCOMPARE(rig.canvas->scrollPosition(), 0);
            rig.ticks(1);
            QCOMPARE(rig.canvas->scrollPosition(), 1);
        }
        rig.canvas->playButton()->click();
        const int stopped = rig.canvas->scrollPosition();
        rig.ticks(30);
        QCOMPARE(rig.canvas->scrollPosition(), stopped);
    }

    void speedButtonsAndSettings()
    {
        Rig rig(prompter("speeds", {{"content", JSONValue::string(longScript())},
                                    {"scroll_speed", text("warp")},
                                    {"auto_scroll", JSONValue::boolean(true)}}));
        // An unknown speed keeps medium; a JSON true is no "true".
        QCOMPARE(rig.canvas->speedIndex(), 2);
        QVERIFY(!rig.canvas->isScrolling());
        for (int i = 0; i < 4; ++i)
            rig.canvas->speedUpButton()->click();
        QCOMPARE(rig.canvas->speedLabel()->text(), QStringLiteral("Very fast"));
        for (int i = 0; i < 6; ++i)
            rig.canvas->speedDownButton()->click();
        QCOMPARE(rig.canvas->speedLabel()->text(), QStringLiteral("Very slow"));

        Rig autoStart(
            prompter("auto", {{"content", JSONValue::string(longScript())}, {"auto_scroll", text("true")}}));
        QVERIFY(autoStart.canvas->isScrolling());
        // A later update of the same widget neither restarts nor stops it.
        autoStart.canvas->playButton()->click();
        autoStart.canvas->setWidget(
            prompter("auto", {{"content", JSONValue::string(longScript())}, {"auto_scroll", text("true")}}));
        QVERIFY(!autoStart.canvas->isScrolling());
    }

    void scrollingStops()
    {
        // At the end of a short script, at the first whole-point step.
        Rig shortScript(prompter("short", {{"content", text("Just one line.")}}));
        shortScript.canvas->playButton()->click();
        shortScript.ticks(5);
        QVERIFY(!shortScript.canvas->isScrolling());
        QCOMPARE(shortScript.canvas->playButton()->text(), QStringLiteral("\u25B6 Play"));

        // By hand: a move of more than 2 points.
        Rig rig(prompter("manual",
                         {{"content", JSONValue::string(longScript())}, {"scroll_speed", text("fast")}}));
        rig.canvas->playButton()->click();
        rig.ticks(20);
        QVERIFY(rig.canvas->isScrolling());
        QScrollBar* bar = rig.canvas->textView()->verticalScrollBar();
        bar->setValue(bar->value() + 2);
        QVERIFY(rig.canvas->isScrolling());
        bar->setValue(bar->value() + 3);
        QVERIFY(!rig.canvas->isScrolling());

        // Back to top from further down counts as a move by hand too.
        rig.canvas->playButton()->click();
        rig.ticks(20);
        QVERIFY(rig.canvas->scrollPosition() > 2);
        rig.canvas->resetButton()->click();
        QVERIFY(!rig.canvas->isScrolling());
        QCOMPARE(rig.canvas->scrollPosition(), 0);
    }

    // A line scrolling out at the top leaves no cut-off letters above the first line read: the top
    // rows of the text show only the panel at every position, while the script's first line at
    // the top of the script is drawn whole.
    void linesScrollingOutLeaveNothingAtTheTop()
    {
        Rig rig(prompter("fade", {{"content", JSONValue::string(longScript())}}));
        platform::text::TextView* view = rig.canvas->textView();
        QWidget* panel = rig.window->panel();
        const QPoint top = view->viewport()->mapTo(panel, QPoint(0, 0));
        const int right = top.x() + view->viewport()->width() - 8;
        const auto largestDifference = [&](const QImage& image, int firstRow, int lastRow) {
            const QColor background = image.pixelColor(2, top.y() + firstRow);
            int largest = 0;
            for (int y = top.y() + firstRow; y <= top.y() + lastRow; ++y)
                for (int x = top.x(); x < right; ++x) {
                    const QColor c = image.pixelColor(x, y);
                    largest = std::max({largest, std::abs(c.red() - background.red()),
                                        std::abs(c.green() - background.green()),
                                        std::abs(c.blue() - background.blue())});
                }
            return largest;
        };
        QCOMPARE(rig.canvas->scrollPosition(), 0);
        const int whole = largestDifference(panel->grab().toImage(), 0, 40);
        QVERIFY2(whole > 150, "the first line is dimmed");
        for (int position = 1; position <= 72; ++position) {
            view->verticalScrollBar()->setValue(position);
            QCoreApplication::processEvents();
            const QImage image = panel->grab().toImage();
            const int difference = largestDifference(image, 0, 1);
            if (difference >= 40)
                screenshot(image, QStringLiteral("teleprompter-cut-line"));
            QVERIFY2(
                difference < 40,
                qPrintable(
                    QStringLiteral("scrolled %1: letters at the top (%2)").arg(position).arg(difference)));
            // Below the fade the lines keep their full brightness.
            const int below = largestDifference(image, 40, 120);
            QVERIFY2(below >= whole - 8, qPrintable(QStringLiteral("scrolled %1: text dimmed to %2 from %3")
                                                        .arg(position)
                                                        .arg(below)
                                                        .arg(whole)));
        }
    }

    // The script is edited as Markdown, shown rendered, and kept per widget across a restart.
    void editsTheScriptAndKeepsItAcrossARestart()
    {
        const WidgetInfo widget = prompter("edited", {{"content", text("Configured **script**")}});
        platform::UserDefaults::standard().remove(TeleprompterCanvasView::contentKeyPrefix + "edited");
        {
            Rig rig(widget);
            QCOMPARE(rig.canvas->textView()->toPlainText(), QStringLiteral("Configured script"));
            QVERIFY(!rig.canvas->emptyHint()->isVisibleTo(rig.canvas));
            rig.canvas->playButton()->click();
            rig.canvas->editButton()->click();
            QVERIFY(rig.canvas->isEditing());
            QVERIFY(!rig.canvas->isScrolling());
            QVERIFY(!rig.canvas->playButton()->isEnabled());
            QCOMPARE(rig.canvas->editButton()->text(), QStringLiteral("\u2713 Done"));
            QCOMPARE(rig.canvas->editor()->toPlainText(), QStringLiteral("Configured **script**"));
            rig.canvas->editor()->selectAll();
            QTest::keyClicks(rig.canvas->editor(), "# Opening");
            QTest::keyClick(rig.canvas->editor(), Qt::Key_Return);
            QTest::keyClick(rig.canvas->editor(), Qt::Key_Return);
            QTest::keyClicks(rig.canvas->editor(), "Thank you all for *joining*.");
            QTest::qWait(50);
            screenshot(rig.window->panel()->grab().toImage(), "teleprompter-editing");
            rig.canvas->editButton()->click();
            QVERIFY(!rig.canvas->isEditing());
            QVERIFY(rig.canvas->playButton()->isEnabled());
            QCOMPARE(rig.canvas->textView()->toPlainText(),
                     QStringLiteral("Opening\nThank you all for joining."));
            const QTextDocument* document = rig.canvas->textView()->document();
            const QFont heading = document->firstBlock().begin().fragment().charFormat().font();
            const QFont body = document->lastBlock().begin().fragment().charFormat().font();
            QVERIFY(heading.bold());
            QVERIFY(QFontMetricsF(heading).height() > QFontMetricsF(body).height());
            QTest::qWait(50);
            screenshot(rig.window->panel()->grab().toImage(), "teleprompter-rendered");
        }
        // What a new process reads from the settings file.
        QFile onDisk(platform::UserDefaults::standard().filePath());
        QVERIFY(onDisk.open(QIODevice::ReadOnly));
        const QByteArray stored = onDisk.readAll();
        QVERIFY(stored.contains("kestrelon.teleprompter.content.edited"));
        QVERIFY(stored.contains(R"("# Opening\n\nThank you all for *joining*.")"));
        TeleprompterWindowController controller;
        controller.setCachedWidgets({widget});
        QCOMPARE(controller.windows().at("edited")->canvas()->textView()->toPlainText(),
                 QStringLiteral("Opening\nThank you all for joining."));

        // An emptied script stays empty although the widget has content.
        TeleprompterCanvasView* canvas = controller.windows().at("edited")->canvas();
        canvas->editButton()->click();
        canvas->editor()->clear();
        canvas->editButton()->click();
        QCOMPARE(canvas->textView()->toPlainText(), QString());
        // ... and says how to add one.
        QVERIFY(canvas->emptyHint()->isVisibleTo(canvas));
        QCOMPARE(canvas->emptyHint()->text(), TeleprompterCanvasView::emptyScriptHint);
        TeleprompterWindow* emptied = controller.windows().at("edited").get();
        emptied->panel()->resize(420, 260);
        screenshot(emptied->panel()->grab().toImage(), "teleprompter-empty");
        canvas->editButton()->click();
        QVERIFY(!canvas->emptyHint()->isVisibleTo(canvas));
        canvas->editButton()->click();
        QCOMPARE(platform::UserDefaults::standard().stringForKey(TeleprompterCanvasView::contentKeyPrefix +
                                                                 "edited"),
                 std::optional(QString()));
    }

    // While it scrolls the panel floats above the meeting window, which keeps the focus.
    // The script, its editor and the empty-script hint grow with the widget's font scale, also when
    // a later configuration changes it, as the text of the other panels does.
    void theScriptFollowsTheFontScale_data()
    {
        QTest::addColumn<QString>("scale");
        QTest::addColumn<int>("pixels");
        QTest::newRow("1") << QStringLiteral("1") << 16;
        QTest::newRow("1.5") << QStringLiteral("1.5") << 24;
        QTest::newRow("2") << QStringLiteral("2") << 32;
    }
    void theScriptFollowsTheFontScale()
    {
        QFETCH(QString, scale);
        QFETCH(int, pixels);
        platform::UserDefaults::standard().remove(TeleprompterCanvasView::contentKeyPrefix + "scaled");
        Rig rig(prompter("scaled", {{"content", text("Good **morning**, everyone")}}));
        rig.canvas->setWidget(prompter("scaled", {{"content", text("Good **morning**, everyone")},
                                                  {"font_scale", JSONValue::string(scale)}}));
        const QTextDocument* document = rig.canvas->textView()->document();
        const QFont body = document->firstBlock().begin().fragment().charFormat().font();
        QCOMPARE(QFontInfo(body).pixelSize(), pixels);
        QCOMPARE(rig.canvas->editor()->font().pixelSize(), pixels);
        QCOMPARE(rig.canvas->emptyHint()->font().pixelSize(), qRound(13 * scale.toDouble()));
        QTest::qWait(50);
        screenshot(rig.window->panel()->grab().toImage(), QStringLiteral("teleprompter-font-scale-") + scale);
    }

    void scrollsAboveTheMeetingWindowWithoutTakingFocus()
    {
        QVERIFY(platform::panels::PanelHints::isAvailable());
        MeetingWindow meeting;
        meeting.setWindowTitle(QStringLiteral("Zoom Meeting"));
        meeting.setGeometry(200, 150, 1200, 800);
        meeting.show();
        meeting.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&meeting, 30000));

        platform::ManualClock clock;
        removeFrame("desk");
        TeleprompterWindowController controller(clock);
        controller.setCachedWidgets({prompter(
            "desk", {{"content", JSONValue::string(longScript())}, {"auto_scroll", text("true")}})});
        TeleprompterWindow& window = *controller.windows().at("desk");
        TeleprompterPanel* panel = window.panel();
        QVERIFY(QTest::qWaitForWindowExposed(panel, 30000));
        QTRY_VERIFY(platform::panels::PanelHints::netWmState(panel->windowHandle())
                        .value_or(QStringList())
                        .contains(QStringLiteral("_NET_WM_STATE_ABOVE")));
        QVERIFY(window.canvas()->isScrolling());
        for (int i = 0; i < 120; ++i) {
            clock.advance(TeleprompterCanvasView::tickInterval);
            QCoreApplication::processEvents();
        }
        QCOMPARE(window.canvas()->scrollPosition(), 57);
        QTest::qWait(200);
        QVERIFY(meeting.isActiveWindow());
        QVERIFY(!panel->isKeyWindow());
        // The panel is on top of the meeting window where they overlap.
        meeting.raise();
        QTest::qWait(200);
        const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        const QPoint inside = panel->geometry().center();
        QVERIFY2(screen.pixelColor(inside) != QColor(30, 60, 90), "the meeting window covers the panel");
        QVERIFY(!screenshot(screen, "teleprompter-over-meeting").isEmpty());
    }
};

QTEST_MAIN(TeleprompterTest)
#include "tst_teleprompter.moc"
