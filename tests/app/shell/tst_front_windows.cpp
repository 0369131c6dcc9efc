// Windows the user asks for while a meeting's panels show stand in front of them, on the test
// desktop with a meeting window: the two window pickers, the inset position editor, Settings and
// its alerts (also over the widget preview) and About over the Callout window. Each comes up as
// the active window with its controls in sight, takes the keys, and comes back in front when it is
// clicked after another program was in front.
#include "AppDelegate.h"
#include "AppMenu.h"
#include "CalloutComposerWindow.h"
#include "DeskModeHUDButton.h"
#include "DeskModePreference.h"
#include "DeskModeWindowPickerController.h"
#include "HUDController.h"
#include "HUDTestSupport.h"
#include "LaunchedDelegate.h"
#include "MenuPath.h"
#include "PiPPositionCanvasView.h"
#include "PiPPositionEditorController.h"
#include "PiPWindowPickerController.h"
#include "PreviewWindowController.h"
#include "PrivateHome.h"
#include "SettingsWindowController.h"
#include "ShownOnScreen.h"
#include "X11WindowPeer.h"
#include "XFocusWatch.h"
#include "XInput.h"
#include "core/BundleInfo.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"
#include "panels/Panel.h"
#include "panels/PanelHints.h"
#include "panels/Placement.h"
#include "panels/ScreenFit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <memory>
#include <xcb/xcb.h>

using namespace std::chrono_literals;

namespace {

// The window's own pixels as the X server holds them (not the screen's: a compositor may not
// have drawn them yet).
QImage serverPixels(QWindow* window)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !window->handle())
        return {};
    xcb_connection_t* c = x11->connection();
    const QSize size = window->size() * window->devicePixelRatio();
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, xcb_window_t(window->winId()), 0, 0,
                                          quint16(size.width()), quint16(size.height()), ~0u),
                            nullptr),
        &std::free);
    if (!reply || (reply->depth != 24 && reply->depth != 32) ||
        xcb_get_image_data_length(reply.get()) < size.width() * size.height() * 4)
        return {};
    return QImage(xcb_get_image_data(reply.get()), size.width(), size.height(), size.width() * 4,
                  QImage::Format_RGB32)
        .copy();
}

// Each control shows on the screen as the window draws it; the ones that do not, named. A busy
// machine's compositor can take a while to show what the window drew, and a panel standing over
// it stays there: waits up to 10 s for them.
QStringList hiddenControls(QWidget* window, const QList<QWidget*>& controls)
{
    QStringList hidden;
    const auto allShown = [&] {
        hidden.clear();
        for (QWidget* control : controls) {
            const QPoint centre = control->mapTo(window, control->rect().center());
            if (!shownAt(window, centre)) {
                const auto* button = qobject_cast<QAbstractButton*>(control);
                hidden << (button ? button->text() : QString::fromLatin1(control->metaObject()->className()));
            }
        }
        return hidden.isEmpty();
    };
    (void)QTest::qWaitFor(allShown, 10000);
    QWindow* handle = window->windowHandle();
    if (!hidden.isEmpty() && handle && platform::panels::PanelHints::compositorRunning()) {
        // mutter on a virtual screen copies a window's pixels only where the X server reported
        // damage, and under load it can miss a report: the screen keeps an older picture while the
        // X server holds the new one. An expose makes the window draw again, as the X server asks
        // after an overlap; what stands over a control, or a control never drawn, stays hidden.
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        xcb_clear_area(x11->connection(), 1, xcb_window_t(handle->winId()), 0, 0, 0, 0);
        xcb_flush(x11->connection());
        const QStringList stale = hidden;
        if (QTest::qWaitFor(allShown, 5000))
            qWarning().noquote() << "the compositor showed an older picture of" << window->windowTitle()
                                 << "until it drew again; hidden were:" << stale.join(QStringLiteral(", "));
    }
    if (!hidden.isEmpty()) { // what stood over them, and what the window would show
        saveDesktopScreenshot(QStringLiteral("front-window-hidden-controls"));
        saveHUDScreenshot(window->grab().toImage(), QStringLiteral("front-window-hidden-controls-own"));
        // What the X server holds for the window itself, which the compositor draws from: black
        // there is a drawing that never reached it.
        if (handle)
            saveHUDScreenshot(serverPixels(handle), QStringLiteral("front-window-hidden-controls-x"));
        qWarning().noquote() << "hidden controls: window" << window->geometry() << "frame"
                             << window->frameGeometry() << "exposed" << (handle && handle->isExposed())
                             << "state" << window->windowState() << "active" << window->isActiveWindow();
    }
    return hidden;
}

QRegion panelsShown()
{
    QRegion shown;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (qobject_cast<platform::panels::Panel*>(window) && window->isVisible() &&
            window->windowOpacity() > 0)
            shown += platform::panels::Placement::coveredRegion(window);
    return shown;
}

// Our other windows kept above ordinary ones (Set-up, open at a first launch) also stand over a
// window that stepped back.
QRegion otherWindowsShown(const QWidget* except)
{
    QRegion shown;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window != except && !qobject_cast<platform::panels::Panel*>(window) && window->isVisible())
            shown += platform::panels::ScreenFit::frameGeometry(window);
    return shown;
}

QList<platform::panels::Panel*> shownPanels()
{
    QList<platform::panels::Panel*> panels;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* panel = qobject_cast<platform::panels::Panel*>(window); panel && panel->isVisible())
            panels << panel;
    return panels;
}

// The panels that had the X focus, for an instant too, from its start until the window manager
// has handled what the application asked of it.
class PanelFocusWatch
{
public:
    explicit PanelFocusWatch(const QList<platform::panels::Panel*>& panels)
        : m_panels(panels), m_watch(ids(panels))
    {
        m_started = m_watch.isConnected() && m_watch.sync(xConnection());
        m_watch.clear();
    }
    bool started() const { return m_started; }
    QStringList tookKeys()
    {
        QStringList took;
        if (!m_watch.sync(xConnection()))
            return {QStringLiteral("the window manager did not answer")};
        const QSet<quint32> focused = m_watch.focused();
        for (platform::panels::Panel* panel : m_panels)
            if (focused.contains(quint32(panel->windowHandle()->winId())))
                took << panel->windowTitle() + QStringLiteral(" (") +
                            QString::fromLatin1(panel->metaObject()->className()) + QLatin1Char(')');
        return took;
    }

private:
    static QList<quint32> ids(const QList<platform::panels::Panel*>& panels)
    {
        QList<quint32> ids;
        for (platform::panels::Panel* panel : panels)
            ids << quint32(panel->windowHandle()->winId());
        return ids;
    }
    QList<platform::panels::Panel*> m_panels;
    XFocusWatch m_watch;
    bool m_started = false;
};

// Sees every event the application delivers while it lives.
class EventWatch final : public QObject
{
public:
    explicit EventWatch(std::function<void(QObject*, QEvent*)> seen) : m_seen(std::move(seen))
    {
        qApp->installEventFilter(this);
    }
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        m_seen(receiver, event);
        return false;
    }

private:
    std::function<void(QObject*, QEvent*)> m_seen;
};

} // namespace

class FrontWindowsTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    platform::ManualClock m_clock{QDateTime::currentDateTimeUtc()};
    std::unique_ptr<AppDelegate> m_delegate;
    std::unique_ptr<X11WindowPeer> m_meeting, m_otherProgram;

    // Another program comes in front; a click on what shows of the window brings it back.
    void leaveAndClick(QWidget* window)
    {
        QVERIFY(m_otherProgram->send("raise"));
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::applicationState() != Qt::ApplicationActive, 15000);
        QTest::qWait(200);
        // A point of the window's frame that no panel and not the other program covers.
        const QRegion free = QRegion(platform::panels::ScreenFit::frameGeometry(window)) - panelsShown() -
                             otherWindowsShown(window) - QRegion(QRect(1200, 640, 160, 120));
        QVERIFY2(!free.isEmpty(), "the panels cover all of the window");
        const QRect part = *std::max_element(free.begin(), free.end(), [](const QRect& a, const QRect& b) {
            return qint64(a.width()) * a.height() < qint64(b.width()) * b.height();
        });
        const QPoint at = part.center();
        QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                         QStringLiteral("click"), QStringLiteral("1")}));
        QTRY_COMPARE(QApplication::activeWindow(), window);
    }

    // Chosen with real clicks, as the user does: the window opens with the click's X time, as it
    // does for the user.
    void chooseFromTheMenu(const char* path)
    {
        QMenu* menu = m_delegate->appMenu()->mainMenu();
        QAction* item = itemAt(menu, QString::fromUtf8(path));
        QVERIFY2(item && item->isEnabled(), path);
        QVERIFY(chooseWithClicks(menu, item));
    }

    // Settings, chosen from the menu; none when it did not open.
    QWidget* settingsFromTheMenu()
    {
        chooseFromTheMenu("Settings…");
        if (QTest::currentTestFailed() ||
            !QTest::qWaitFor([this] { return m_delegate->settingsWindowController() != nullptr; }))
            return nullptr;
        return m_delegate->settingsWindowController()->window();
    }

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::primaryScreen()->size(), QSize(1366, 768));
        platform::panels::Panel::setAnimationsEnabled(false);

        m_meeting = std::make_unique<X11WindowPeer>(
            QStringLiteral(X11_WINDOW_PEER), QStringLiteral("Zoom Meeting"), QRect(80, 120, 960, 540),
            QStringLiteral("2d3748"), QString(), QString(),
            QStringList{QStringLiteral("--class"), QStringLiteral("zoom,zoom")});
        m_otherProgram =
            std::make_unique<X11WindowPeer>(QStringLiteral(X11_WINDOW_PEER), QStringLiteral("Notes"),
                                            QRect(1200, 640, 160, 120), QStringLiteral("808080"));
        QVERIFY(m_meeting->window() && m_otherProgram->window() && m_meeting->send("raise"));

        // A meeting with the Cockpit's cards, the composer, the teleprompter and the question queue.
        m_delegate = launchPastSetUp(m_home.path(), &m_clock);
        QVERIFY(m_delegate);
        HUDController& hud = m_delegate->hud();
        m_clock.advance(1250ms);
        platform::NotificationCenter::defaultCenter().post(QStringLiteral("kestrelonMeetingStateChanged"),
                                                           {{"active", true}, {"phase", "foreground"}});
        std::vector<WidgetInfo> widgets;
        for (const auto& [id, kind] : {std::pair{"focus", "pomodoro"},
                                       {"stop", "hard_stop"},
                                       {"plan", "agenda"},
                                       {"composer", "callout_composer"},
                                       {"prompter", "teleprompter"},
                                       {"questions", "question_queue"}})
            widgets.push_back(hudWidget(QString::fromLatin1(id), QString::fromLatin1(kind), 0.3, {}));
        hud.update(widgets, HudLayout{HudLayout::panelRight});
        hud.toggleCalloutComposer();
        QTRY_VERIFY([] {
            for (QWidget* window : QApplication::topLevelWidgets())
                if (qobject_cast<CalloutComposerWindow*>(window) && window->isVisible())
                    return true;
            return false;
        }());
        QTest::qWait(300);
    }

    void cleanupTestCase()
    {
        m_delegate.reset();
        m_meeting.reset();
        m_otherProgram.reset();
    }

    void aPickerComesInFrontAndTakesTheArrowKeys_data()
    {
        QTest::addColumn<bool>("deskMode");
        QTest::newRow("picture-in-picture window") << false;
        QTest::newRow("desk mode window") << true;
    }
    void aPickerComesInFrontAndTakesTheArrowKeys()
    {
        QFETCH(bool, deskMode);
        chooseFromTheMenu(deskMode ? "Desk Mode/Window…" : "Picture-in-picture/Pick Window…");
        if (QTest::currentTestFailed())
            return;
        const auto shownPicker = [deskMode]() -> WindowPickerController* {
            WindowPickerController* picker =
                deskMode ? static_cast<WindowPickerController*>(DeskModeWindowPickerController::instance())
                         : PiPWindowPickerController::instance();
            return picker && picker->isVisible() ? picker : nullptr;
        };
        QTRY_VERIFY(shownPicker());
        WindowPickerController* picker = shownPicker();
        // Closed also when a check fails: the next case starts without it.
        const auto close = qScopeGuard([&] { picker->cancel(); });
        QVERIFY(QTest::qWaitForWindowExposed(picker, 30000));
        QTRY_VERIFY(picker->tableView()->rowCount() >= 2); // the meeting window and the other program
        QTRY_COMPARE(QApplication::activeWindow(), picker);
        QTest::qWait(300);
        const QList<QWidget*> controls{picker->tableView()->viewport(), picker->useButton(),
                                       picker->cancelButton()};
        saveDesktopScreenshot(QStringLiteral("front-window-picker-") + (deskMode ? "desk" : "pip"));
        QStringList hidden = hiddenControls(picker, controls);
        QVERIFY2(hidden.isEmpty(), qPrintable(hidden.join(QStringLiteral(", "))));

        // The keys reach it: arrows select a row.
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Down")}));
        QTRY_COMPARE(picker->tableView()->selectionModel()->selectedRows().size(), 1);
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Down")}));
        QTRY_COMPARE(picker->tableView()->selectionModel()->selectedRows().value(0).row(), 1);

        leaveAndClick(picker);
        QTest::qWait(300);
        hidden = hiddenControls(picker, controls);
        QVERIFY2(hidden.isEmpty(), qPrintable(hidden.join(QStringLiteral(", "))));
    }

    void thePositionEditorComesInFrontAndClosesOnEscape()
    {
        chooseFromTheMenu("Picture-in-picture/Edit Position…");
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY(PiPPositionEditorController::instance() &&
                    PiPPositionEditorController::instance()->isVisible());
        PiPPositionEditorController* editor = PiPPositionEditorController::instance();
        const auto close = qScopeGuard([editor] { editor->close(); });
        QVERIFY(QTest::qWaitForWindowExposed(editor, 30000));
        QTRY_COMPARE(QApplication::activeWindow(), editor);
        QTest::qWait(300);
        const QList<QWidget*> controls{static_cast<QWidget*>(editor->canvasView()), editor->snapButton()};
        QStringList hidden = hiddenControls(editor, controls);
        QVERIFY2(hidden.isEmpty(), qPrintable(hidden.join(QStringLiteral(", "))));
        leaveAndClick(editor);
        QTest::qWait(300);
        hidden = hiddenControls(editor, controls);
        QVERIFY2(hidden.isEmpty(), qPrintable(hidden.join(QStringLiteral(", "))));
        // Where the key went, should it not close the editor.
        QStringList escapeReached;
        EventWatch watch([&](QObject* receiver, QEvent* event) {
            if ((event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) &&
                static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
                escapeReached << QStringLiteral("%1 %2").arg(receiver->metaObject()->className()).arg(event->type());
        });
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
        const auto className = [](QObject* object) { return object ? object->metaObject()->className() : "none"; };
        QTRY_VERIFY2(!editor->isVisible(),
                     qPrintable(QStringLiteral("active: %1, X focus on the editor: %2, focus widget: %3, popup: "
                                               "%4, Escape reached: %5")
                                    .arg(className(QApplication::activeWindow()))
                                    .arg(platform::panels::PanelHints::activeWindow().value_or(0) ==
                                         quint32(editor->windowHandle()->winId()))
                                    .arg(className(QApplication::focusWidget()))
                                    .arg(className(QApplication::activePopupWidget()))
                                    .arg(escapeReached.join(QStringLiteral(", ")))));
    }

    // Settings during the meeting: its tick boxes show, and its alert stands above it. Opened over
    // the widget preview it stays a window of its own, and so does the alert.
    void settingsAndItsAlertsComeInFront_data()
    {
        QTest::addColumn<bool>("overPreview");
        QTest::newRow("during the meeting") << false;
        QTest::newRow("over the widget preview") << true;
    }
    void settingsAndItsAlertsComeInFront()
    {
        QFETCH(bool, overPreview);
        if (overPreview) {
            m_delegate->openWidgetPreview();
            QVERIFY(QTest::qWaitForWindowExposed(m_delegate->previewWindowController()->window(), 30000));
        }
        m_delegate->openSettings();
        SettingsWindowController& settings = *m_delegate->settingsWindowController();
        QWidget* window = settings.window();
        settings.showSection(SettingsWindowController::Section::privacy, false);
        QVERIFY(QTest::qWaitForWindowExposed(window, 30000));
        QTRY_COMPARE(QApplication::activeWindow(), window);
        QTest::qWait(300);
        QVERIFY(!window->windowHandle()->transientParent());
        QList<QWidget*> controls;
        auto* scroll = window->findChild<QScrollArea*>();
        scroll->ensureWidgetVisible(settings.clearAllHistoryBtn);
        QTest::qWait(100);
        const QRect viewport(QPoint(0, 0), scroll->viewport()->size());
        for (QAbstractButton* button : settings.sectionView(SettingsWindowController::Section::privacy)
                                           ->findChildren<QAbstractButton*>())
            if (button->isVisibleTo(window) &&
                viewport.contains(button->mapTo(scroll->viewport(), button->rect().center())))
                controls << button;
        QVERIFY(controls.contains(settings.clearAllHistoryBtn));
        saveDesktopScreenshot(QStringLiteral("front-window-settings") + (overPreview ? "-over-preview" : ""));
        QStringList hidden = hiddenControls(window, controls);
        QVERIFY2(hidden.isEmpty(), qPrintable(hidden.join(QStringLiteral(", "))));

        // "Clear all meeting history…" asks first; its buttons show above Settings.
        QStringList alertHidden{QStringLiteral("no alert")};
        QTimer::singleShot(0, this, [&] {
            QMessageBox* alert = nullptr;
            (void)QTest::qWaitFor([&] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                        alert = box;
                return alert && alert->windowHandle()->isExposed();
            });
            if (!alert)
                return;
            QTest::qWait(300);
            const QList<QAbstractButton*> buttons = alert->buttons();
            alertHidden = hiddenControls(alert, {buttons.begin(), buttons.end()});
            saveDesktopScreenshot(QStringLiteral("front-window-settings-alert") +
                                  (overPreview ? "-over-preview" : ""));
            alert->reject();
        });
        settings.clearAllHistoryBtn->click();
        QVERIFY2(alertHidden.isEmpty(), qPrintable(alertHidden.join(QStringLiteral(", "))));

        window->close();
        if (overPreview)
            m_delegate->previewWindowController()->close();
    }

    // A panel the user opens from the menu right after Settings came in front (the action items,
    // which the application makes key) takes the keys and keeps them, where a panel only raised
    // (xfwm4 activates it) hands them back.
    void aPanelMadeKeyRightAfterSettingsKeepsTheKeys()
    {
        QWidget* settings = settingsFromTheMenu();
        QVERIFY2(settings, "Settings did not open");
        const auto closeSettings = qScopeGuard([settings] { settings->close(); });
        QTRY_COMPARE(QApplication::activeWindow(), settings);

        chooseFromTheMenu("Cockpit/Show Action Items");
        if (QTest::currentTestFailed())
            return;
        const auto actionItems = []() -> QWidget* {
            for (QWidget* candidate : QApplication::topLevelWidgets())
                if (candidate->isVisible() && qobject_cast<platform::panels::Panel*>(candidate))
                    for (QWidget* child : candidate->findChildren<QWidget*>())
                        if (child->inherits("ActionItemsCanvasView"))
                            return candidate;
            return nullptr;
        };
        QWidget* panel = nullptr;
        QTRY_VERIFY((panel = actionItems()));
        QTRY_COMPARE(QApplication::activeWindow(), panel);
        // Keys handed back go within 2 s of Settings' raise: past that they stay.
        QTest::qWait(2500);
        QCOMPARE(QApplication::activeWindow(), panel);
    }

    // As Settings comes in front, chosen from the menu, the meeting's panels go under it and never
    // take the keys on the way, not even for an instant: a key typed then would reach a panel.
    void panelsNeverTakeTheKeysAsAWindowComesInFront()
    {
        const QList<platform::panels::Panel*> panels = shownPanels();
        QVERIFY(!panels.isEmpty());
        PanelFocusWatch watch(panels);
        QVERIFY(watch.started());

        QWidget* settings = settingsFromTheMenu();
        QVERIFY2(settings, "Settings did not open");
        const auto closeSettings = qScopeGuard([settings] { settings->close(); });
        QTRY_COMPARE(QApplication::activeWindow(), settings);
        const QStringList tookKeys = watch.tookKeys();
        QVERIFY2(tookKeys.isEmpty(), qPrintable(tookKeys.join(QStringLiteral(", "))));
        QCOMPARE(QApplication::activeWindow(), settings);
    }

    // A meeting's panels raised while the user types in Settings never take the keys, not even for
    // the instant before they would be handed back: a key typed then reached a panel, and a menu
    // open then closed.
    void panelsRaisedWhileSettingsHasTheKeysNeverTakeThem()
    {
        QWidget* settings = settingsFromTheMenu();
        QVERIFY2(settings, "Settings did not open");
        const auto closeSettings = qScopeGuard([settings] { settings->close(); });
        QTRY_COMPARE(QApplication::activeWindow(), settings);

        const QList<platform::panels::Panel*> panels = shownPanels();
        QVERIFY(!panels.isEmpty());
        PanelFocusWatch watch(panels);
        QVERIFY(watch.started());

        for (platform::panels::Panel* panel : panels)
            panel->orderFront();
        const QStringList tookKeys = watch.tookKeys();
        QVERIFY2(tookKeys.isEmpty(), qPrintable(tookKeys.join(QStringLiteral(", "))));
        QCOMPARE(QApplication::activeWindow(), settings);
    }

    void aboutComesInFrontOfTheCalloutWindow()
    {
        m_delegate->openCalloutPanel();
        QWidget* callout = nullptr;
        QTRY_VERIFY((callout = [] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->windowTitle() == QLatin1String("Callout"))
                    return w;
            return static_cast<QWidget*>(nullptr);
        }()));
        QVERIFY(QTest::qWaitForWindowExposed(callout, 30000));
        m_delegate->showAboutPanel();
        QMessageBox* about = nullptr;
        QTRY_VERIFY((about = qobject_cast<QMessageBox*>(QApplication::activeWindow())));
        QVERIFY(QTest::qWaitForWindowExposed(about, 30000));
        // Wherever the window manager put it: over the Callout window.
        about->move(callout->geometry().center() - about->rect().center());
        QTRY_VERIFY(about->frameGeometry().intersects(callout->frameGeometry()));
        QTest::qWait(300);
        const QList<QAbstractButton*> buttons = about->buttons();
        const QStringList hidden = hiddenControls(about, {buttons.begin(), buttons.end()});
        QVERIFY2(hidden.isEmpty(), qPrintable(hidden.join(QStringLiteral(", "))));
        about->close();
        callout->close();
    }
};

QTEST_MAIN(FrontWindowsTest)
#include "tst_front_windows.moc"
