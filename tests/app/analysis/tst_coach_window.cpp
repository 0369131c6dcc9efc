// The coach widget on the test desktop: its one line from a speech-metrics reading, the colours and
// the dot, and its windows by meeting phase, dismissal and configuration (screenshots under
// screenshots/).
#include "BrandPalette.h"
#include "CoachWindowController.h"
#include "HUDPanel.h"
#include "HUDWidgetFrameStore.h"
#include "HUDWidgetKit.h"
#include "HUDWidgetVisibility.h"
#include "SentimentColors.h"
#include "panels/Panel.h"
#include "panels/ScreenFrames.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <algorithm>

Q_DECLARE_METATYPE(SpeechMetrics)

namespace {

WidgetInfo coachWidget(const QString& id, double x = 0.3, double y = 0.2)
{
    WidgetInfo w;
    w.id = id;
    w.kind = QStringLiteral("coach");
    w.name = QStringLiteral("Coach");
    w.enabled = true;
    w.position = {x, y};
    w.size = {0.2, 0.05};
    w.renderTarget = QStringLiteral("private");
    return w;
}

SpeechMetrics reading(qint64 wpm, qint64 fillers, double talk, double duration = 600)
{
    SpeechMetrics m;
    m.wordsPerMinute = wpm;
    m.fillerCount60s = fillers;
    m.fillerCountTotal = fillers;
    m.talkTimeRatio = talk;
    m.meetingDurationSeconds = duration;
    m.talkTimeSeconds = talk * duration;
    return m;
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

} // namespace

class CoachWindowTest : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath("config")));
        platform::panels::Panel::setAnimationsEnabled(false);
    }
    void cleanup()
    {
        HUDWidgetVisibility::shared().restoreAll();
        SpeechMetricsStore::shared().reset();
    }

    void line_data()
    {
        const QColor white = BrandPalette::brandWhite();
        const QColor gray = BrandPalette::brandGray();
        const QColor amber = CoachColors::amber();
        const QColor red = CoachColors::red();
        QTest::addColumn<SpeechMetrics>("metrics");
        QTest::addColumn<QString>("duration");
        QTest::addColumn<QString>("pace");
        QTest::addColumn<QColor>("paceColor");
        QTest::addColumn<QString>("crutches");
        QTest::addColumn<QColor>("crutchesColor");
        QTest::addColumn<QString>("talk");
        QTest::addColumn<QColor>("talkColor");
        QTest::addColumn<QColor>("dot");

        QTest::newRow("before any reading")
            << SpeechMetrics{} << "0:00"
            << "\u2014 wpm" << gray << "0 crutches" << white << "0% talk" << white << CoachColors::idle();
        QTest::newRow("no pace yet, some talk: pace counts as good")
            << reading(0, 5, 0.3) << "10:00"
            << "\u2014 wpm" << gray << "5 crutches" << amber << "30% talk" << white << amber;
        QTest::newRow("129 wpm: amber")
            << reading(129, 2, 0.5) << "10:00"
            << "129 wpm" << amber << "2 crutches" << white << "50% talk" << white << amber;
        QTest::newRow("130 wpm, 3 crutches: healthy")
            << reading(130, 3, 0.599) << "10:00"
            << "130 wpm" << white << "3 crutches" << white << "60% talk" << white << CoachColors::healthy();
        QTest::newRow("109 wpm: red")
            << reading(109, 0, 0.2) << "10:00"
            << "109 wpm" << red << "0 crutches" << white << "20% talk" << white << red;
        QTest::newRow("110 wpm: amber")
            << reading(110, 0, 0.2) << "10:00"
            << "110 wpm" << amber << "0 crutches" << white << "20% talk" << white << amber;
        QTest::newRow("170 wpm, 8 crutches: red by the fillers")
            << reading(170, 8, 0.2) << "10:00"
            << "170 wpm" << white << "8 crutches" << red << "20% talk" << white << red;
        QTest::newRow("171 and 7 crutches: amber")
            << reading(171, 7, 0.2) << "10:00"
            << "171 wpm" << amber << "7 crutches" << amber << "20% talk" << white << amber;
        QTest::newRow("190 wpm: amber")
            << reading(190, 0, 0.2) << "10:00"
            << "190 wpm" << amber << "0 crutches" << white << "20% talk" << white << amber;
        QTest::newRow("191 wpm: red")
            << reading(191, 0, 0.2) << "10:00"
            << "191 wpm" << red << "0 crutches" << white << "20% talk" << white << red;
        QTest::newRow("150 wpm, 0.6 talk: amber")
            << reading(150, 3, 0.6) << "10:00"
            << "150 wpm" << white << "3 crutches" << white << "60% talk" << amber << amber;
        QTest::newRow("0.746 talk shows 75% in amber")
            << reading(150, 0, 0.746) << "10:00"
            << "150 wpm" << white << "0 crutches" << white << "75% talk" << amber << amber;
        QTest::newRow("0.75 talk: red")
            << reading(150, 0, 0.75) << "10:00"
            << "150 wpm" << white << "0 crutches" << white << "75% talk" << red << red;
        QTest::newRow("3725 s stay minutes")
            << reading(150, 1, 0.4, 3725.9) << "62:05"
            << "150 wpm" << white << "1 crutches" << white << "40% talk" << white << CoachColors::healthy();
    }
    void line()
    {
        QFETCH(SpeechMetrics, metrics);
        QFETCH(QString, duration);
        QFETCH(QString, pace);
        QFETCH(QColor, paceColor);
        QFETCH(QString, crutches);
        QFETCH(QColor, crutchesColor);
        QFETCH(QString, talk);
        QFETCH(QColor, talkColor);
        QFETCH(QColor, dot);
        SpeechMetricsStore store;
        store.publish(metrics);
        CoachCanvasView canvas(store);
        canvas.refresh();
        QCOMPARE(canvas.durationLabel()->text(), duration);
        QCOMPARE(canvas.wpmLabel()->text(), pace);
        QCOMPARE(CoachCanvasView::labelColor(canvas.wpmLabel()), paceColor);
        QCOMPARE(canvas.crutchesLabel()->text(), crutches);
        QCOMPARE(CoachCanvasView::labelColor(canvas.crutchesLabel()), crutchesColor);
        QCOMPARE(canvas.talkLabel()->text(), talk);
        QCOMPARE(CoachCanvasView::labelColor(canvas.talkLabel()), talkColor);
        QCOMPARE(canvas.statusDot()->color, dot);
    }

    void initialFrame_data()
    {
        QTest::addColumn<QRectF>("visible");
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        QTest::addColumn<QRectF>("frame");
        // Bottom-left frames; the visible frame starts 40 above the bottom (a bottom panel).
        QTest::newRow("top left, minimum size")
            << QRectF(0, 40, 1000, 700) << 0.0 << 0.0 << QRectF(0, 664, 360, 76);
        QTest::newRow("measured from the visible top")
            << QRectF(0, 40, 1000, 700) << 0.5 << 0.5 << QRectF(500, 314, 360, 76);
        QTest::newRow("kept on screen")
            << QRectF(0, 40, 1000, 700) << 0.9 << 0.99 << QRectF(640, 40, 360, 76);
        QTest::newRow("no screen") << QRectF() << 0.0 << 0.0 << QRectF(0, 644, 360, 76);
    }
    void initialFrame()
    {
        QFETCH(QRectF, visible);
        QFETCH(double, x);
        QFETCH(double, y);
        QFETCH(QRectF, frame);
        QCOMPARE(CoachWindow::initialFrame(coachWidget("w", x, y), visible), frame);
    }

    // Shown only while a meeting runs; hidden while paused (idle), dismissed or between meetings.
    // Each phase is looked at on the desktop.
    void visibilityByPhase_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("dismissed");
        QTest::addColumn<double>("alpha");
        QTest::addColumn<bool>("visible");
        QTest::newRow("foreground") << int(MeetingPhase::foreground) << false << 1.0 << true;
        QTest::newRow("background") << int(MeetingPhase::background) << false << 0.45 << true;
        QTest::newRow("preMeeting") << int(MeetingPhase::preMeeting) << false << 0.0 << false;
        QTest::newRow("postMeeting") << int(MeetingPhase::postMeeting) << false << 0.0 << false;
        QTest::newRow("idle (also the paused HUD)") << int(MeetingPhase::idle) << false << 0.0 << false;
        QTest::newRow("dismissed") << int(MeetingPhase::foreground) << true << 0.0 << false;
    }
    void visibilityByPhase()
    {
        QFETCH(int, phase);
        QFETCH(bool, dismissed);
        QFETCH(double, alpha);
        QFETCH(bool, visible);
        SpeechMetricsStore::shared().publish(reading(142, 2, 0.38, 1234));
        CoachWindowController controller;
        controller.setMeetingPhase(MeetingPhase(phase));
        controller.update({coachWidget("coach-phase", 0.3, 0.3)});
        CoachWindow& window = *controller.windows().at("coach-phase");
        if (dismissed)
            window.canvas()->dragHandle()->closeButton()->click();
        QCOMPARE(window.commandedAlpha, alpha);
        QCOMPARE(window.panel()->alphaValue(), alpha);
        QCOMPARE(window.panel()->isVisible(), visible);
        const QString name =
            QStringLiteral("coach-%1").arg(QString::fromLatin1(QTest::currentDataTag()).section(' ', 0, 0));
        if (visible) {
            QVERIFY(QTest::qWaitForWindowExposed(window.panel(), 30000));
            QCOMPARE(window.canvas()->wpmLabel()->text(), QStringLiteral("142 wpm"));
            QCOMPARE(window.canvas()->durationLabel()->text(), QStringLiteral("20:34"));
            QTest::qWait(100);
            QVERIFY(!screenshot(window.panel()->grab().toImage(), name).isEmpty());
        }
        QTest::qWait(100);
        QVERIFY(!screenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), name + "-desktop")
                     .isEmpty());
        if (dismissed) {
            HUDWidgetVisibility::shared().restore("coach");
            QVERIFY(window.panel()->isVisible());
            QCOMPARE(window.panel()->alphaValue(), 1.0);
        }
    }

    // Background and foreground switch the opacity of the same window.
    void backgroundAndForegroundSwitchOpacity()
    {
        CoachWindowController controller;
        controller.update({coachWidget("coach-switch")});
        HUDPanel* panel = controller.windows().at("coach-switch")->panel();
        QVERIFY(!panel->isVisible());
        controller.setMeetingPhase(MeetingPhase::background);
        QVERIFY(panel->isVisible());
        QCOMPARE(panel->alphaValue(), 0.45);
        controller.setMeetingPhase(MeetingPhase::foreground);
        QCOMPARE(panel->alphaValue(), 1.0);
        controller.setMeetingPhase(MeetingPhase::postMeeting);
        QVERIFY(!panel->isVisible());
    }

    // The window the user works in is fully opaque, and goes back to the phase's alpha once left.
    void aFocusedWindowIsOpaque()
    {
        CoachWindowController controller;
        controller.setMeetingPhase(MeetingPhase::background);
        controller.update({coachWidget("coach-key", 0.1, 0.7)});
        HUDPanel* panel = controller.windows().at("coach-key")->panel();
        QVERIFY(QTest::qWaitForWindowExposed(panel, 30000));
        QCOMPARE(panel->alphaValue(), 0.45);
        panel->makeKeyAndOrderFront();
        QTRY_VERIFY(panel->isKeyWindow());
        QTRY_COMPARE(panel->alphaValue(), 1.0);
        // A new phase leaves the key window alone.
        controller.setMeetingPhase(MeetingPhase::foreground);
        controller.setMeetingPhase(MeetingPhase::background);
        QCOMPARE(panel->alphaValue(), 1.0);
        QWidget other;
        other.setGeometry(600, 600, 200, 100);
        other.show();
        other.activateWindow();
        QTRY_VERIFY(!panel->isKeyWindow());
        QTRY_COMPARE(panel->alphaValue(), 0.45);
    }

    // The window follows readings written from the analyzer's thread.
    void followsTheStore()
    {
        CoachWindowController controller;
        controller.setMeetingPhase(MeetingPhase::foreground);
        controller.update({coachWidget("coach-live", 0.3, 0.5)});
        CoachCanvasView* canvas = controller.windows().at("coach-live")->canvas();
        QCOMPARE(canvas->wpmLabel()->text(), QStringLiteral("\u2014 wpm"));
        std::thread([] { SpeechMetricsStore::shared().publish(reading(195, 9, 0.8, 65)); }).join();
        QTRY_COMPARE(canvas->wpmLabel()->text(), QStringLiteral("195 wpm"));
        QCOMPARE(canvas->durationLabel()->text(), QStringLiteral("1:05"));
        QCOMPARE(canvas->statusDot()->color, CoachColors::red());
        QTest::qWait(100);
        screenshot(controller.windows().at("coach-live")->panel()->grab().toImage(), "coach-red");
    }

    // A changed widget keeps its window, frame and opacity; a removed one closes.
    void configurationChanges()
    {
        CoachWindowController controller;
        controller.setMeetingPhase(MeetingPhase::background);
        controller.update({coachWidget("a", 0.1, 0.1), coachWidget("b", 0.1, 0.6)});
        QCOMPARE(controller.windows().size(), size_t(2));
        CoachWindow* a = controller.windows().at("a").get();
        const QRectF frame = a->panel()->screenFrame();

        WidgetInfo changed = coachWidget("a", 0.8, 0.8);
        changed.config =
            WidgetConfig{{QStringLiteral("bg_color"), JSONValue::string(QStringLiteral("#203040"))}};
        controller.update({changed});
        QCOMPARE(controller.windows().size(), size_t(1));
        QCOMPARE(controller.windows().at("a").get(), a);
        QCOMPARE(a->panel()->screenFrame(), frame);
        QCOMPARE(a->panel()->alphaValue(), 0.45);
        QCOMPARE(hudChromeColor(a->canvas()), QColor(0x20, 0x30, 0x40));

        controller.update({});
        QVERIFY(controller.windows().empty());
    }

    // Where the other panels leave Coach only a low band (large type on a small screen), its
    // least height is one row: wide enough, the figures stand in the title bar's row in place of
    // the title, whole; figures that grow later leave their separators out rather than be cut. With
    // room for both rows the title comes back above them.
    void aLowBandTakesTheFiguresIntoTheTitleBarRow_data()
    {
        QTest::addColumn<QString>("scale");
        // At scale 1 the title bar and the figures fit the least height the window has anyway.
        for (const char* scale : {"1.5", "2"})
            QTest::newRow(scale) << QString::fromLatin1(scale);
    }
    void aLowBandTakesTheFiguresIntoTheTitleBarRow()
    {
        QFETCH(QString, scale);
        WidgetInfo widget = coachWidget(QStringLiteral("band-") + scale);
        widget.config = WidgetConfig{{QStringLiteral("font_scale"), JSONValue::string(scale)}};
        CoachWindow window(widget);
        HUDPanel* panel = window.panel();
        CoachCanvasView* canvas = window.canvas();
        canvas->dragHandle()->closeButton()->show(); // as the controller shows it
        panel->setAlphaValue(1);
        panel->orderFront();
        QVERIFY(QTest::qWaitForWindowExposed(panel, 30000));
        const int stacked = panel->leastHeightForWidth(360);
        // The narrowest width at which the figures need the least height, and that height.
        int width = 360, low = stacked;
        for (int w = 360; w <= 900; w += 4)
            if (panel->leastHeightForWidth(w) < low) {
                low = panel->leastHeightForWidth(w);
                width = w;
            }
        QVERIFY2(low < stacked,
                 qPrintable(QStringLiteral("%1 at 360, %2 at %3").arg(stacked).arg(low).arg(width)));
        const QList<QLabel*> figures{canvas->durationLabel(), canvas->wpmLabel(), canvas->crutchesLabel(),
                                     canvas->talkLabel()};
        const auto inPanel = [&](const QWidget* widget) {
            return QRect(widget->mapTo(panel, QPoint(0, 0)), widget->size());
        };
        // Inside the window at its full size, and clear of the close and collapse buttons.
        const auto fits = [&](const QLabel* label) {
            return panel->rect().contains(inPanel(label)) && label->width() >= label->sizeHint().width() &&
                   label->height() >= label->sizeHint().height();
        };
        const auto clear = [&](const QLabel* label) {
            return !inPanel(label).intersects(inPanel(canvas->dragHandle()->closeButton())
                                                  .united(inPanel(canvas->dragHandle()->collapseButton())));
        };
        const auto shown = [&](const QLabel* label) { return fits(label) && clear(label); };
        const auto whole = [&](const char* when) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            for (QLabel* label : figures) {
                const QRect at = inPanel(label);
                QVERIFY2(fits(label), qPrintable(QStringLiteral("%1: \"%2\" at %3,%4 %5x%6")
                                                     .arg(QLatin1String(when), label->text())
                                                     .arg(at.x())
                                                     .arg(at.y())
                                                     .arg(at.width())
                                                     .arg(at.height())));
                QVERIFY2(clear(label), qPrintable(label->text()));
            }
        };
        panel->resize(width, low);
        whole("one row");
        QVERIFY(!canvas->dragHandle()->titleLabel()->isVisible());
        screenshot(panel->grab().toImage(), QStringLiteral("coach-one-row-x") + scale);
        // A longer meeting and a faster pace: still one row, every figure whole (the window widens
        // by what they need where the separators alone do not make room).
        SpeechMetricsStore::shared().publish(reading(142, 12, 0.45, 6025));
        canvas->refresh();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // The window widens by a queued resize the window manager answers: wait for the figures to
        // stand whole, not only for the row.
        const auto inTheRow = [&] {
            return canvas->talkLabel()->mapTo(panel, QPoint(0, 0)).y() + canvas->talkLabel()->height() <= low;
        };
        QTRY_VERIFY_WITH_TIMEOUT(inTheRow() && std::all_of(figures.begin(), figures.end(), shown), 15000);
        whole("grown");
        QVERIFY(!canvas->dragHandle()->titleLabel()->isVisible());
        QCOMPARE(panel->height(), low);
        screenshot(panel->grab().toImage(), QStringLiteral("coach-one-row-grown-x") + scale);
        panel->resize(width, stacked);
        whole("two rows");
        QVERIFY(canvas->dragHandle()->titleLabel()->isVisible());
    }

    // A saved frame wins over the configured position, raised to the minimum size.
    void savedFrameIsUsed()
    {
        const QRectF visible = platform::panels::ScreenFrames::mainVisibleFrame();
        HUDWidgetFrameStore::save(QRectF(visible.x() + 40, visible.y() + 50, 200, 40), "coach-saved");
        CoachWindow window(coachWidget("coach-saved"));
        QCOMPARE(window.panel()->screenFrame(), QRectF(visible.x() + 40, visible.y() + 50, 360, 76));
    }
};

QTEST_MAIN(CoachWindowTest)
#include "tst_coach_window.moc"
