// The HUD on the test desktop (Xvfb + openbox), with real X input through xdotool: a HUD panel
// takes typing after a click; end to end, the stand-in agent's private widgets appear in the HUD
// window and the Cockpit (never in the camera's configuration), and a click on the pomodoro's
// start target starts it.
#include "../shell/LaunchedDelegate.h"
#include "../shell/PrivateHome.h"
#include "AppDelegate.h"
#include "CockpitCard.h"
#include "CockpitController.h"
#include "CockpitWindow.h"
#include "HUDController.h"
#include "HUDPanel.h"
#include "HUDTestSupport.h"
#include "HUDWidgetFrameStore.h"
#include "camera-device/CameraDeviceClient.h"
#include "core/Clock.h"
#include "core/Json.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "panels/WindowDrag.h"
#include "services/SystemExtensions.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Sends real pointer and key events from a separate process, then waits in the event loop until
// the application has acted on them. The helpers send the input, build widget JSON and wait for a
// window to stand in its final place; the tests use them in the order exposed, placed, clicked,
// because a global click position is right only once the window has settled. The last test starts
// the whole application delegate on a manual clock, posts meeting phases to it and follows the
// agent's widgets into the HUD, the Cockpit and the camera's property.
void xdotool(const QStringList& args)
{
    // Blocks until xdotool exits, so Qt handles the resulting events in a later wait. A tool that
    // can't be started gives -2 and a crash -1, which fail here as well. A failed QCOMPARE returns
    // from this helper alone: the calling test runs on to its own next check.
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), args), 0);
}

void moveTo(QPoint global)
{
    xdotool({"mousemove", "--sync", QString::number(global.x()), QString::number(global.y())});
}

void clickAt(QPoint global)
{
    // With --sync xdotool returns after the pointer has moved, so the click, sent by a second
    // process, lands at the new place.
    xdotool({"mousemove", "--sync", QString::number(global.x()), QString::number(global.y())});
    xdotool({"click", "1"});
}

// The id doubles as the name, so a search of the camera's bytes for an id would match either
// field.
QJsonObject widget(const QString& id, const QString& kind, const QString& target, double x, double y,
                   const QJsonObject& config)
{
    return {{"id", id},
            {"kind", kind},
            {"name", id},
            {"enabled", true},
            {"position", QJsonObject{{"x", x}, {"y", y}}},
            {"size", QJsonObject{{"width", 0.3}, {"height", 0.25}}},
            {"config", config},
            {"render_target", target}};
}

// Exposed is not yet placed: on a loaded machine the window manager's configure events that put a
// window where it was asked to stand can come after the first exposure, and a click computed from
// the geometry before them lands beside the window.
bool standsAt(const QWidget& window, const QRect& requested)
{
    // Waiting runs the event loop, which the configure events need in order to arrive. After 10 s
    // without an exact match it gives false, so callers wrap it in QVERIFY.
    return QTest::qWaitFor([&] { return window.geometry() == requested; }, 10000);
}

QString screenshot(const QString& name)
{
    return saveDesktopScreenshot(name);
}

} // namespace

// Qt Test runs the slots in the order of declaration on one object, so the home and the clock last
// through all of them.
class TestHUDDesktop : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    // Stands still between calls of advance(), so a debounce passes without a real wait and a
    // timestamp can be compared exactly.
    ManualClock m_clock{QDateTime::currentDateTimeUtc()};

    // Connects anew on each call, so a polling check sees what the device holds at that moment. No
    // device, no such property and a value of another type all come back as empty bytes.
    static QByteArray cameraWidgets()
    {
        auto client = CameraDeviceClient::connectToDevice(QStringLiteral("kestrelon"));
        const auto value = client ? client->property({QStringLiteral("vwcf")}) : std::nullopt;
        return value && std::holds_alternative<QByteArray>(*value) ? std::get<QByteArray>(*value)
                                                                   : QByteArray();
    }

private slots:
    // With animations on, a value such as the Cockpit's alpha, which is compared right after a
    // phase change without a wait, could still be on its way.
    void initTestCase() { platform::panels::Panel::setAnimationsEnabled(false); }

    void aHUDPanelTakesTypingAfterAClick()
    {
        HUDPanel panel;
        auto* field = new QLineEdit(&panel);
        auto* layout = new QVBoxLayout(&panel);
        layout->addWidget(field);
        panel.setGeometry(600, 400, 320, 80);
        panel.orderFront();
        QVERIFY(QTest::qWaitForWindowExposed(&panel, 30000));
        QVERIFY(standsAt(panel, QRect(600, 400, 320, 80)));
        QVERIFY(panel.canBecomeKey());
        QVERIFY(!panel.canBecomeMain());
        clickAt(field->mapToGlobal(field->rect().center()));
        QTRY_VERIFY(panel.isKeyWindow());
        // The typed keys go to whichever window has the X input focus, so the wait for key status
        // has to come first.
        xdotool({"type", "--delay", "20", "hello"});
        QTRY_COMPARE(field->text(), QStringLiteral("hello"));
    }

    void aDraggedCockpitIsBackWhereItWasLeftAfterARestart()
    {
        // The forced mode is static and outlives the window, so the end of the test sets it back
        // to nullopt.
        platform::panels::WindowDrag::setForcedMode(platform::panels::WindowDrag::Mode::Manual);
        QRect dropped;
        {
            // The inner block destroys this window before the second one is built, which leaves
            // the stored frame as the link between them.
            CockpitWindow cockpit;
            cockpit.setAlphaValue(1);
            // Read before the window is shown: this is the requested geometry that standsAt waits
            // for.
            const QRect before = cockpit.geometry();
            cockpit.orderFront();
            QVERIFY(QTest::qWaitForWindowExposed(&cockpit, 30000));
            QVERIFY(standsAt(cockpit, before));
            const QPoint grip = before.topLeft() + QPoint(60, 12); // the header strip
            xdotool({"mousemove", "--sync", QString::number(grip.x()), QString::number(grip.y())});
            xdotool({"mousedown", "1"});
            // Two moves with the button held. Both are measured from the press point, so the total
            // is (-300, -80), the same offset the window must have moved.
            xdotool({"mousemove", "--sync", QString::number(grip.x() - 150), QString::number(grip.y() - 40)});
            xdotool({"mousemove", "--sync", QString::number(grip.x() - 300), QString::number(grip.y() - 80)});
            xdotool({"mouseup", "1"});
            QTRY_COMPARE(cockpit.geometry().topLeft(), before.topLeft() - QPoint(300, 80));
            dropped = cockpit.geometry();
        }
        // A new window (as after a relaunch) takes the stored frame.
        CockpitWindow again;
        // The second window is never shown; its geometry must already be right when the
        // constructor returns.
        QCOMPARE(again.geometry(), dropped);
        platform::panels::WindowDrag::setForcedMode(std::nullopt);
    }

    void theCockpitReordersCollapsesAndFadesWithThePhase()
    {
        CockpitController cockpit;
        std::vector<std::pair<CockpitCardKind, QString>> cards{
            {CockpitCardKind::pomodoro, "Pomodoro"},
            {CockpitCardKind::hardStop, "Hard Stop"},
            {CockpitCardKind::actionItems, "Action Items"}};
        for (const auto& [kind, title] : cards) {
            auto* body = new QLabel(title + QStringLiteral(" body"));
            body->setStyleSheet(QStringLiteral("color: #F0F6FC; padding: 8px;"));
            cockpit.addCard(kind, title, body, [] {});
        }
        cockpit.setMeetingPhase(MeetingPhase::foreground);
        CockpitWindow* window = cockpit.window();
        QVERIFY(QTest::qWaitForWindowExposed(window, 30000));
        QCOMPARE(window->alphaValue(), 1.0);
        QTest::qWait(200);
        QVERIFY(!screenshot(QStringLiteral("cockpit-desktop-foreground")).isEmpty());

        // Right-click on the last card's header, then "Move to top".
        CockpitCard* actions = window->sections().at(CockpitCardKind::actionItems);
        moveTo(actions->mapToGlobal(QPoint(60, 10)));
        xdotool({"click", "3"});
        // xdotool may have exited before Qt handles the click, so the popup is waited for; until
        // it opens, the cast gives null.
        QTRY_VERIFY(qobject_cast<QMenu*>(QApplication::activePopupWidget()));
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QAction* toTop = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == QLatin1String("Move to top"))
                toTop = action;
        QVERIFY(toTop);
        QTest::qWait(100);
        QVERIFY(!screenshot(QStringLiteral("cockpit-desktop-card-menu")).isEmpty());
        // actionGeometry is in the menu's own coordinates and has to be mapped before a real click
        // can use it.
        clickAt(menu->mapToGlobal(menu->actionGeometry(toTop).center()));
        QTRY_COMPARE(window->orderedKinds(),
                     (std::vector{CockpitCardKind::actionItems, CockpitCardKind::pomodoro,
                                  CockpitCardKind::hardStop}));
        // Checked without a wait: the order must be stored by the time the window reports it, as
        // names rather than enum numbers.
        QCOMPARE(
            UserDefaults::standard().object(QStringLiteral("kestrelon.cockpit.card.order")).toStringList(),
            (QStringList{"action_items", "pomodoro", "hard_stop"}));

        // The header's chevron collapses it to its title bar, top edge kept, and back.
        const QRectF expanded = window->screenFrame();
        clickAt(window->collapseButton()->mapToGlobal(window->collapseButton()->rect().center()));
        QTRY_COMPARE(window->screenFrame().height(), 32.0);
        // Screen frames count y upwards, so top() is the lower edge and top() plus height the
        // upper one. A frame at y 500 and 300 high has its upper edge at 800; collapsed to 32 it
        // must sit at y 768.
        QCOMPARE(window->screenFrame().top() + 32, expanded.top() + expanded.height());
        QTest::qWait(200);
        QVERIFY(!screenshot(QStringLiteral("cockpit-desktop-collapsed")).isEmpty());
        clickAt(window->collapseButton()->mapToGlobal(window->collapseButton()->rect().center()));
        QTRY_COMPARE(window->screenFrame(), expanded);

        // Faded while the meeting is in the background, hidden when idle.
        cockpit.setMeetingPhase(MeetingPhase::background);
        QCOMPARE(window->alphaValue(), 0.45);
        // 0.45 lies between the steps 114/255 (0.447) and 115/255 (0.451), and the tolerance
        // admits both.
        QVERIFY(std::abs(window->windowOpacity() - 0.45) < 0.01); // the X property holds 1/255 steps
        QVERIFY(window->isVisible());
        QTest::qWait(200);
        QVERIFY(!screenshot(QStringLiteral("cockpit-desktop-background")).isEmpty());
        cockpit.setMeetingPhase(MeetingPhase::idle);
        QTRY_VERIFY(!window->isVisible());
    }

    void theAgentsPrivateWidgetsShowInHUDPanelsAndTheStartTargetStartsTheTimer()
    {
        // Both variables are set before the delegate is built, since a child process inherits the
        // environment as it is when it starts.
        qputenv("KESTRELON_TEST_PROPERTY_WRITER", QFile::encodeName(QCoreApplication::applicationFilePath()));
        qputenv("KESTRELON_CAMERA_SOURCE", "synthetic");
        const QJsonObject config{
            {"widgets",
             QJsonArray{
                 widget("greeting", "name_card", "public", 0.05, 0.7, {{"name", "Ada Lovelace"}}),
                 widget("focus", "pomodoro", "private", 0.6, 0.1, {{"duration_minutes", "25"}}),
                 widget("stop", "hard_stop", "private", 0.6, 0.4, {{"end_time", "17:30"}}),
                 widget("plan", "agenda", "private", 0.6, 0.4, {{"items", "Not shown on the card"}}),
                 widget("clock", "time", "private", 0.6, 0.7, {{"template", "card"}}),
                 widget("qr", "qr_code", "private", 0.6, 0.7, {{"url", "https://kestrelon.example/join"}})}},
            {"hud_layout", "panel_right"}};
        const QString configPath = QDir(m_home.path()).filePath(QStringLiteral("agent-config.json"));
        QFile file(configPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(config).toJson());
        // Closing flushes the buffered JSON, so the whole configuration is on disk before the
        // agent is given its path.
        file.close();

        setUpAlreadyDone();
        auto delegate = delegateWithStandInAgent(m_home.path(), m_clock, configPath);
        delegate->applicationDidFinishLaunching();
        QVERIFY(settlePastSetUp(*delegate));
        HUDController& hud = delegate->hud();

        // Five of the six widgets are private. Three of them become Cockpit cards (pomodoro, hard
        // stop, agenda), which leaves two for the panel.
        QTRY_COMPARE_WITH_TIMEOUT(hud.cachedPanelWidgets().size(), size_t(2), 15000);
        // With auto-show on, the application asks for idle at launch; it applies after the debounce.
        m_clock.advance(1250ms);
        QCOMPARE(hud.phase(), MeetingPhase::idle);
        QTRY_VERIFY(!hud.window()->isVisible());
        // The meeting application comes to the front.
        NotificationCenter::defaultCenter().post(QStringLiteral("kestrelonMeetingStateChanged"),
                                                 {{"active", true}, {"phase", "foreground"}});
        // Foreground applies as soon as it is posted, while idle needs the clock advanced first.
        QCOMPARE(hud.phase(), MeetingPhase::foreground);
        QTRY_VERIFY(hud.window()->isVisible());
        QCOMPARE(hud.window()->alphaValue(), 1.0);
        CockpitWindow* cockpit = hud.cockpit().window();
        QVERIFY(cockpit);
        QTRY_VERIFY(cockpit->isVisible());
        QCOMPARE(cockpit->orderedKinds(), (std::vector{CockpitCardKind::pomodoro, CockpitCardKind::hardStop,
                                                       CockpitCardKind::meetingAgenda}));

        // The camera is told only of the public widget.
        QTRY_VERIFY_WITH_TIMEOUT(cameraWidgets().contains("greeting"), 20000);
        // Empty bytes would pass these checks too, so the wait for "greeting" must come before
        // them. The quotes make each id match as a whole string: "stop" is not found inside
        // "hard_stop".
        for (const char* id : {"\"focus\"", "\"stop\"", "\"plan\"", "\"clock\"", "\"qr\""})
            QVERIFY2(!cameraWidgets().contains(id), id);

        HUDCanvasView* pomodoro = hud.dockedCanvas(CockpitCardKind::pomodoro);
        QVERIFY(pomodoro && pomodoro->isVisible());
        QTest::qWait(300);
        QVERIFY(!screenshot(QStringLiteral("hud-desktop")).isEmpty());

        // A click on the start target, at its flipped position, starts the timer.
        pomodoro->render(QSizeF(pomodoro->size()));
        std::optional<HitRect> start;
        for (const HitRect& hit : pomodoro->lastHitRects())
            if (hit.action == QLatin1String("start_timer"))
                start = hit;
        QVERIFY(start);
        const QImage before = pomodoro->grab().toImage();
        // Gives the click a time of its own, so a timestamp from an earlier moment can't satisfy
        // the comparison below.
        m_clock.advance(1s);
        const QPointF c = start->rect.center();
        // Hit rectangles count y from the bottom, Qt from the top: in a canvas 120 high, a centre
        // at y 30 is clicked at 120 - 30 = 90.
        clickAt(pomodoro->mapToGlobal(QPoint(int(c.x()), int(pomodoro->height() - c.y()))));
        // The clock stands still while this polls, so the expected time stays the same until the
        // click has been handled.
        QTRY_COMPARE(pomodoro->applyOverrides(pomodoro->widgets.at(0)).updatedAt,
                     std::optional(isoDateString(m_clock.now())));
        QTRY_VERIFY(pomodoro->grab().toImage() != before);
        QVERIFY(!screenshot(QStringLiteral("hud-desktop-timer-started")).isEmpty());

        // Idle after the meeting: both fade out after the debounce.
        NotificationCenter::defaultCenter().post(QStringLiteral("kestrelonMeetingStateChanged"),
                                                 {{"active", false}, {"phase", "idle"}});
        m_clock.advance(1250ms);
        QTRY_VERIFY(!hud.window()->isVisible());
        QTRY_VERIFY(!cockpit->isVisible());

        // The application goes first, so it is no longer there when its camera service is stopped.
        delegate.reset();
        QVERIFY(systemextensions::stopService(QStringLiteral("com.kestrelon.app.cameraextension"),
                                              SystemExtensionDirectories::standard()));
    }
};

QTEST_MAIN(TestHUDDesktop)
#include "tst_hud_e2e.moc"
