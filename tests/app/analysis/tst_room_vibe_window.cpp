// The Room Vibe window on the test desktop: it follows the room-tone store, shows by meeting phase,
// and a click on its row asks the assistant for a suggestion.
#include "FeatureCounterStore.h"
#include "HUDPanel.h"
#include "HUDWidgetKit.h"
#include "HUDWidgetVisibility.h"
#include "SentimentWindowController.h"
#include "core/NotificationCenter.h"
#include "panels/Panel.h"
#include "panels/ScreenFrames.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using Tone = SentimentSnapshot::Tone;
using Source = SentimentSnapshot::Source;

namespace {

WidgetInfo vibeWidget(const QString& id, double x = 0.7, double y = 0.1)
{
    WidgetInfo w;
    w.id = id;
    w.kind = QStringLiteral("sentiment");
    w.name = QStringLiteral("Room Vibe");
    w.enabled = true;
    w.position = {x, y};
    w.size = {0.18, 0.08};
    w.renderTarget = QStringLiteral("private");
    return w;
}

SentimentSnapshot reading(Tone tone, double confidence, Source source, const QStringList& triggers = {},
                          const QString& window = QString())
{
    SentimentSnapshot s;
    s.tone = tone;
    s.confidence = confidence;
    s.score = tone == Tone::engaged ? 0.6 : tone == Tone::tense ? -0.6 : 0;
    s.source = source;
    s.updatedAt = QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC);
    s.triggerWords = triggers;
    s.windowText = window;
    return s;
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

class RoomVibeWindowTest : public QObject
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
        SentimentStore::shared().update(SentimentSnapshot{});
    }

    void labels_data()
    {
        QTest::addColumn<SentimentSnapshot>("snapshot");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("tooltipLines"); // after the header; empty: the header alone
        QTest::newRow("no reading yet") << SentimentSnapshot{} << "listening\u2026"
                                        << "";
        QTest::newRow("unknown after an update") << reading(Tone::unknown, 0, Source::lexical) << "\u2014"
                                                 << "";
        QTest::newRow("lexical, repeated triggers")
            << reading(Tone::tense, 0.5, Source::lexical, {"sorry", "sorry", "actually"}) << "tense"
            << "Current: tense (confidence 50%)\nHeard: sorry, actually";
        QTest::newRow("seven triggers, six listed")
            << reading(Tone::engaged, 0.72, Source::lexical, {"a1", "a2", "a3", "a4", "a5", "a6", "a7"})
            << "engaged"
            << "Current: engaged (confidence 72%)\nHeard: a1, a2, a3, a4, a5, a6";
        QTest::newRow("model reading, 180 characters whole")
            << reading(Tone::neutral, 0.4, Source::llm, {}, " " + QString(180, 'w') + "\n") << "neutral"
            << "Current: neutral (confidence 40%)\nSource: on-device AI judgment\n\nRecent transcript:\n" +
                   QString(180, 'w');
        QTest::newRow("181 characters cut to the last 180")
            << reading(Tone::neutral, 0.4, Source::none, {}, "x" + QString(180, 'w')) << "neutral"
            << "Current: neutral (confidence 40%)\n\nRecent transcript:\n\u2026" + QString(180, 'w');
    }
    void labels()
    {
        QFETCH(SentimentSnapshot, snapshot);
        QFETCH(QString, label);
        QFETCH(QString, tooltipLines);
        QCOMPARE(SentimentCanvasView::labelText(snapshot), label);
        QCOMPARE(SentimentCanvasView::buildTooltip(snapshot),
                 tooltipLines.isEmpty() ? SentimentCanvasView::tooltipHeader
                                        : SentimentCanvasView::tooltipHeader + "\n\n" + tooltipLines);
    }

    void initialFrame_data()
    {
        QTest::addColumn<QRectF>("visible");
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        QTest::addColumn<QRectF>("frame");
        // Bottom-left frames: a visible frame starting 40 above the bottom (a bottom panel).
        QTest::newRow("top left") << QRectF(0, 40, 1000, 700) << 0.0 << 0.0 << QRectF(0, 680, 180, 60);
        QTest::newRow("measured from the visible top")
            << QRectF(0, 40, 1000, 700) << 0.5 << 0.5 << QRectF(500, 330, 180, 60);
        QTest::newRow("kept on screen at the bottom")
            << QRectF(0, 40, 1000, 700) << 0.95 << 0.99 << QRectF(820, 40, 180, 60);
        QTest::newRow("no screen") << QRectF() << 0.0 << 0.0 << QRectF(0, 660, 230.4, 60);
    }
    void initialFrame()
    {
        QFETCH(QRectF, visible);
        QFETCH(double, x);
        QFETCH(double, y);
        QFETCH(QRectF, frame);
        WidgetInfo widget = vibeWidget("w", x, y);
        widget.size = {0.18, 0.08};
        // The height (0.08 of the visible height) is raised to the 60 minimum.
        const QRectF got = SentimentWindow::initialFrame(widget, visible);
        QCOMPARE(got, frame);
    }

    void alphaByPhase_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("dismissed");
        QTest::addColumn<double>("alpha");
        QTest::addColumn<bool>("visible");
        QTest::newRow("foreground") << int(MeetingPhase::foreground) << false << 1.0 << true;
        QTest::newRow("background") << int(MeetingPhase::background) << false << 0.45 << true;
        QTest::newRow("pre-meeting") << int(MeetingPhase::preMeeting) << false << 0.0 << false;
        QTest::newRow("post-meeting") << int(MeetingPhase::postMeeting) << false << 0.0 << false;
        QTest::newRow("idle") << int(MeetingPhase::idle) << false << 0.0 << false;
        QTest::newRow("dismissed in the foreground") << int(MeetingPhase::foreground) << true << 0.0 << false;
    }
    void alphaByPhase()
    {
        QFETCH(int, phase);
        QFETCH(bool, dismissed);
        QFETCH(double, alpha);
        QFETCH(bool, visible);
        SentimentWindowController controller;
        controller.update({vibeWidget("vibe-1")});
        controller.setMeetingPhase(MeetingPhase(phase));
        if (dismissed)
            HUDWidgetVisibility::shared().dismiss("sentiment");
        SentimentWindow& window = *controller.windows().at("vibe-1");
        QCOMPARE(window.commandedAlpha, alpha);
        QCOMPARE(window.panel()->alphaValue(), alpha);
        QCOMPARE(window.panel()->isVisible(), visible);
        if (dismissed) {
            HUDWidgetVisibility::shared().restore("sentiment");
            QCOMPARE(window.panel()->alphaValue(), 1.0);
            QVERIFY(window.panel()->isVisible());
        }
    }

    void widgetsComeAndGo()
    {
        SentimentWindowController controller;
        controller.update({vibeWidget("a"), vibeWidget("b")});
        QCOMPARE(controller.windows().size(), size_t(2));
        controller.update({vibeWidget("b")});
        QCOMPARE(controller.windows().size(), size_t(1));
        QVERIFY(controller.windows().count("b"));
        controller.update({});
        QVERIFY(controller.windows().empty());
    }

    // On the desktop: the panel follows the store, and a click asks for a suggestion.
    void followsTheStoreAndAsksForASuggestion()
    {
        SentimentWindowController controller;
        controller.setMeetingPhase(MeetingPhase::foreground);
        controller.update({vibeWidget("vibe-desk", 0.35, 0.3)});
        SentimentWindow& window = *controller.windows().at("vibe-desk");
        HUDPanel* panel = window.panel();
        QVERIFY(QTest::qWaitForWindowExposed(panel, 30000));
        SentimentCanvasView* canvas = window.canvas();
        QCOMPARE(canvas->label()->text(), QStringLiteral("listening\u2026"));
        screenshot(panel->grab().toImage(), "room-vibe-listening");

        SentimentStore::shared().update(
            reading(Tone::engaged, 0.72, Source::lexical, {"yes", "great"}, "yes that's great, let's do it"));
        QCOMPARE(canvas->label()->text(), QStringLiteral("engaged"));
        QCOMPARE(canvas->dot()->color, SentimentColors::engaged());
        QVERIFY(canvas->actionRow()->toolTip().contains("Heard: yes, great"));
        QTest::qWait(100);
        const QString engaged = screenshot(panel->grab().toImage(), "room-vibe-engaged");
        QVERIFY(!engaged.isEmpty());

        // Written from another thread, as the analyzer does: the panel catches up on the main thread.
        std::thread([] { SentimentStore::shared().update(reading(Tone::tense, 0.9, Source::llm)); }).join();
        QTRY_COMPARE(canvas->label()->text(), QStringLiteral("tense"));
        QCOMPARE(canvas->dot()->color, SentimentColors::tense());
        QTest::qWait(100);
        screenshot(panel->grab().toImage(), "room-vibe-tense");
        screenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "room-vibe-desktop");

        QList<SentimentSnapshot> asked;
        platform::ObserverToken token = platform::NotificationCenter::defaultCenter().addObserver(
            kestrelonSentimentClickToSuggest, [&](const platform::Notification& n) {
                asked << n.userInfo.value(kestrelonSentimentSnapshot).value<SentimentSnapshot>();
            });
        FeatureCounterStore::shared().snapshotAndReset();
        ActionRowView* row = canvas->actionRow();
        const QPoint middle = row->rect().center();
        QTest::mousePress(row, Qt::LeftButton, {}, middle);
        QTest::mouseMove(row, middle + QPoint(3, 0));
        QTest::mouseRelease(row, Qt::LeftButton, {}, middle + QPoint(3, 0));
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first(), SentimentStore::shared().current());
        QCOMPARE(FeatureCounterStore::shared()
                     .snapshotAndReset()
                     .value_or(QHash<QString, qint64>{})
                     .value("room_vibe_clicks"),
                 1);
    }

    // The title bar is the HUD's: "Room Vibe", collapsing to the bar, and a close button that
    // hides the kind for the meeting.
    void theTitleBarIsTheHUDs()
    {
        HUDDragHandle::setAnimationsEnabled(false);
        SentimentWindowController controller;
        controller.setMeetingPhase(MeetingPhase::foreground);
        controller.update({vibeWidget("vibe-title", 0.35, 0.5)});
        SentimentWindow& window = *controller.windows().at("vibe-title");
        HUDPanel* panel = window.panel();
        QVERIFY(QTest::qWaitForWindowExposed(panel, 30000));
        HUDDragHandle* handle = window.canvas()->dragHandle();
        QCOMPARE(handle->titleLabel()->text(), QStringLiteral("Room Vibe"));
        QVERIFY(handle->closeButton()->isVisible());
        QVERIFY(handle->collapseButton()->isVisible());
        screenshot(panel->grab().toImage(), "room-vibe-title-bar");

        const int expanded = panel->height();
        handle->toggleCollapseClicked();
        QTRY_COMPARE(panel->height(), handle->collapsedWindowHeight()); // the whole bar shows
        QVERIFY(!window.canvas()->actionRow()->isVisible());
        handle->toggleCollapseClicked();
        QTRY_COMPARE(panel->height(), expanded);
        QVERIFY(window.canvas()->actionRow()->isVisible());

        QTest::mouseClick(handle->closeButton(), Qt::LeftButton);
        QVERIFY(HUDWidgetVisibility::shared().isDismissed(QStringLiteral("sentiment")));
    }

    // The panel the user works in keeps full alpha when the phase fades it, and fades once left.
    void keyPanelKeepsFullAlpha()
    {
        SentimentWindowController controller;
        controller.setMeetingPhase(MeetingPhase::foreground);
        controller.update({vibeWidget("vibe-key", 0.1, 0.6)});
        HUDPanel* panel = controller.windows().at("vibe-key")->panel();
        QVERIFY(QTest::qWaitForWindowExposed(panel, 30000));
        panel->makeKeyAndOrderFront();
        QTRY_VERIFY(panel->isKeyWindow());
        controller.setMeetingPhase(MeetingPhase::background);
        QCOMPARE(controller.windows().at("vibe-key")->commandedAlpha, 0.45);
        QCOMPARE(panel->alphaValue(), 1.0);
        QWidget other;
        other.setGeometry(600, 600, 200, 100);
        other.show();
        other.activateWindow();
        QTRY_VERIFY(!panel->isKeyWindow());
        QTRY_COMPARE(panel->alphaValue(), 0.45);
    }

    // A press that moves more than 4 px drags the panel and sends no click.
    void dragIsNoClick()
    {
        ActionRowView row;
        row.resize(200, 24);
        int clicks = 0;
        row.onClick = [&] { ++clicks; };
        QTest::mousePress(&row, Qt::LeftButton, {}, QPoint(20, 12));
        QTest::mouseMove(&row, QPoint(25, 12));
        QVERIFY(!row.isPressed());
        QTest::mouseRelease(&row, Qt::LeftButton, {}, QPoint(25, 12));
        QCOMPARE(clicks, 0);
    }
};

QTEST_MAIN(RoomVibeWindowTest)
#include "tst_room_vibe_window.moc"
