// Every panel the application opens for the stand-in agent's configuration with every private
// kind, on the 1366x768 test desktop with a system tray and a meeting window, at font scales 1,
// 1.5 and 2: as the window manager places them (X11 geometry), no panel covers another's title
// strip or the tray icon, and each stays on the screen. A screenshot of the whole desktop per
// scale goes under screenshots/. Without a compositor a see-through Cockpit stays hidden rather
// than opaque over the wrap-up.
#include "AgentConfigHandling.h"
#include "AppDelegate.h"
#include "AppMenu.h"
#include "BriefingWindow.h"
#include "BriefingWindowController.h"
#include "CalloutComposerCanvasView.h"
#include "CalloutComposerWindow.h"
#include "CockpitCard.h"
#include "CockpitController.h"
#include "CockpitWindow.h"
#include "DeskModeHUDButton.h"
#include "ExtensionStatusController.h"
#include "HUDController.h"
#include "HUDTestSupport.h"
#include "HUDWidgetKit.h"
#include "LaunchedDelegate.h"
#include "MeetingAgendaCanvasView.h"
#include "MovablePanel.h"
#include "PrivateHome.h"
#include "RecapAvailabilityStore.h"
#include "SampleConfiguration.h"
#include "TestTray.h"
#include "X11WindowPeer.h"
#include "XInput.h"
#include "XStacking.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"
#include "panels/Panel.h"
#include "panels/PanelHints.h"
#include "panels/Placement.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <memory>
#include <xcb/xcb.h>

using namespace std::chrono_literals;

namespace {

class NoExtensions : public platform::SystemExtensionManager
{
public:
    void submitRequest(std::shared_ptr<platform::SystemExtensionRequest>) override {}
};

QJsonObject widget(const char* id, const char* kind, double x, double y, double width, double height,
                   QJsonObject config = {})
{
    return {{"id", id},
            {"kind", kind},
            {"name", id},
            {"enabled", true},
            {"position", QJsonObject{{"x", x}, {"y", y}}},
            {"size", QJsonObject{{"width", width}, {"height", height}}},
            {"config", config},
            {"render_target", "private"}};
}

// The stand-in agent's sample configuration with every private kind it lacks added where a
// dashboard puts them, all private widgets at the font scale.
QJsonObject configuration(const QString& scale, const QDateTime& now)
{
    QJsonObject sample = sampleConfiguration(now);
    QJsonArray widgets = sample.value(QStringLiteral("widgets")).toArray();
    const QString soon = now.addSecs(25 * 60).toUTC().toString(Qt::ISODate);
    for (const QJsonObject& added : {
             widget("assistant", "ai_prompt", 0.68, 0.05, 0.28, 0.40),
             widget("composer", "callout_composer", 0.05, 0.10, 0.30, 0.50),
             widget("actions", "action_items", 0.60, 0.50, 0.30, 0.35),
             widget("coach", "coach", 0.70, 0.60, 0.22, 0.22),
             widget("vibe", "sentiment", 0.70, 0.35, 0.22, 0.18),
             widget("captions", "live_captions", 0.20, 0.85, 0.60, 0.08),
             widget("plan", "agenda", 0.60, 0.40, 0.25, 0.25),
             widget("local-clock", "time", 0.78, 0.04, 0.19, 0.08,
                    {{"template", "card"}, {"timezone", "Europe/London"}}),
             widget("weather", "weather", 0.78, 0.14, 0.19, 0.08,
                    {{"weather_text", "21°C Sunny, E wind 12 km/h"}}),
             widget("quote", "stock_quote", 0.78, 0.24, 0.19, 0.08,
                    {{"ticker", "KSTR"},
                     {"stock_price", "42.00"},
                     {"stock_change_percent", "+1.2%"},
                     {"stock_direction", "up"}}),
             widget(
                 "coming-up", "calendar_peek", 0.78, 0.34, 0.19, 0.12,
                 {{"calendar_event_title", "Quarterly planning review"}, {"calendar_event_starts_at", soon}}),
         })
        widgets.append(added);
    for (QJsonValueRef value : widgets) {
        QJsonObject w = value.toObject();
        if (w.value(QStringLiteral("render_target")).toString() != QLatin1String("private"))
            continue;
        QJsonObject config = w.value(QStringLiteral("config")).toObject();
        config.insert(QStringLiteral("font_scale"), scale);
        w.insert(QStringLiteral("config"), config);
        value = w;
    }
    sample.insert(QStringLiteral("widgets"), widgets);
    return sample;
}

// The window's frame as the X server has it, and what of it shows (its mask).
QRegion shownOnScreen(QWidget* window)
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"),
                                              QString::number(window->windowHandle()->winId())});
    QRect frame = window->geometry();
    if (xdotool.waitForFinished() && xdotool.exitCode() == 0) {
        QHash<QString, int> values;
        for (const QByteArray& line : xdotool.readAllStandardOutput().split('\n')) {
            const int eq = line.indexOf('=');
            if (eq > 0)
                values.insert(QString::fromLatin1(line.left(eq)), line.mid(eq + 1).toInt());
        }
        frame = QRect(values.value("X"), values.value("Y"), values.value("WIDTH"), values.value("HEIGHT"));
    }
    const QRegion mask = window->mask();
    return mask.isEmpty() ? QRegion(frame) : mask.translated(frame.topLeft()).intersected(frame);
}

// Where a panel is moved and closed: its drag handle, else the band along its top.
QRegion titleStrip(QWidget* panel)
{
    if (const auto* handle = panel->findChild<HUDDragHandle*>(); handle && handle->isVisibleTo(panel))
        return QRect(handle->mapToGlobal(QPoint(0, 0)), handle->size());
    return QRect(panel->geometry().topLeft(), QSize(panel->width(), std::min(panel->height(), 32)));
}

// What a user clicks or types into in a panel.
QList<QWidget*> controlsOf(QWidget* panel)
{
    QList<QWidget*> controls;
    for (QWidget* child : panel->findChildren<QWidget*>()) {
        // What shows of it: a control scrolled out of its panel's view is in no one's way.
        if (!child->isVisibleTo(panel) || child->visibleRegion().isEmpty())
            continue;
        const auto* text = qobject_cast<QTextEdit*>(child);
        const auto* plain = qobject_cast<QPlainTextEdit*>(child);
        if (qobject_cast<QAbstractButton*>(child) || qobject_cast<QLineEdit*>(child) ||
            (text && !text->isReadOnly()) || (plain && !plain->isReadOnly()))
            controls << child;
    }
    return controls;
}

QString nameOf(QWidget* control)
{
    if (auto* button = qobject_cast<QAbstractButton*>(control); button && !button->text().isEmpty())
        return button->text();
    if (!control->accessibleName().isEmpty())
        return control->accessibleName();
    if (!control->toolTip().isEmpty())
        return control->toolTip();
    return QString::fromLatin1(control->metaObject()->className());
}

QString describe(QWidget* window)
{
    const QString title = window->windowTitle();
    return title.isEmpty() ? QString::fromLatin1(window->metaObject()->className()) : title;
}

QString describe(const QRegion& region)
{
    const QRect r = region.boundingRect();
    return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// A real click of the pointer (through the X server and the window manager, as a user's) at the
// middle of a widget.
bool clickInto(QWidget* widget)
{
    const QPoint at = widget->mapToGlobal(widget->rect().center());
    return xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                    QStringLiteral("click"), QStringLiteral("1")});
}

QWidget* shownWindowTitled(const QString& title)
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->windowTitle() == title)
            return window;
    return nullptr;
}

// The title bar the window manager draws above an X window: from its frame's top to the
// window's, across the window's width.
QRect titleBarOf(quint32 window)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c || !window)
        return {};
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto reply = [](auto* r) {
        return std::unique_ptr<std::remove_pointer_t<decltype(r)>, decltype(&std::free)>(r, &std::free);
    };
    xcb_window_t frame = window;
    for (int depth = 0; depth < 8; ++depth) {
        const auto up = reply(xcb_query_tree_reply(c, xcb_query_tree(c, frame), nullptr));
        if (!up || up->parent == root || up->parent == XCB_WINDOW_NONE)
            break;
        frame = up->parent;
    }
    const auto frameGeometry = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, frame), nullptr));
    const auto clientGeometry = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    const auto origin =
        reply(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr));
    if (!frameGeometry || !clientGeometry || !origin || origin->dst_y <= frameGeometry->y)
        return {};
    return QRect(origin->dst_x, frameGeometry->y, clientGeometry->width, origin->dst_y - frameGeometry->y);
}

// A point of the panel's title strip (else of the panel) that is no control: a click there only
// brings the panel forward.
std::optional<QPoint> quietSpot(QWidget* panel)
{
    const QRect strip = titleStrip(panel).boundingRect();
    const QRect area = strip.isEmpty() ? panel->geometry() : strip;
    for (int x = area.left() + 6; x < area.right() - 6; x += 4) {
        const QPoint at(x, area.center().y());
        QWidget* under = panel->childAt(panel->mapFromGlobal(at));
        bool control = false;
        for (QWidget* w = under; w && w != panel; w = w->parentWidget())
            control = control || qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                      qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w);
        if (!control)
            return at;
    }
    return std::nullopt;
}

} // namespace

class TestDesktopLayout : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    NoExtensions m_extensions;
    std::unique_ptr<ExtensionStatusController> m_extensionStatus;
    QProcess m_tray;
    platform::ManualClock m_clock{QDateTime::currentDateTimeUtc()};
    std::unique_ptr<X11WindowPeer> m_meeting;
    std::unique_ptr<AppDelegate> m_delegate;
    QJsonObject m_sent;

    // The application launched with the stand-in agent's configuration while no meeting runs,
    // beside a meeting window. pastFirstLaunch: the pill's first-time explanation was seen.
    void launch(const QString& scale, bool pastFirstLaunch)
    {
        if (pastFirstLaunch) {
            setUpAlreadyDone();
        } else {
            PrivateHome::clearDefaults(); // the application's own places, not ones a user dragged to
            platform::UserDefaults::standard().setValue(AppDelegate::onboardingCompletedKey, true);
        }

        // The stand-in meeting: a Zoom window the captions strip stands under.
        m_meeting = std::make_unique<X11WindowPeer>(
            QStringLiteral(X11_WINDOW_PEER), QStringLiteral("Zoom Meeting"), QRect(80, 120, 960, 540),
            QStringLiteral("2d3748"), QString(), QString(),
            QStringList{QStringLiteral("--class"), QStringLiteral("zoom,zoom")});
        QVERIFY(m_meeting->window() && m_meeting->send("raise"));

        // The stand-in agent sends the configuration, as at a real launch.
        m_sent = configuration(scale, m_clock.now());
        QFile file(QDir(m_home.path()).filePath(QStringLiteral("agent-configuration.json")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(m_sent).toJson());
        file.close();
        AppDelegateConfiguration launch;
        launch.agent.baseEnvironment = QProcessEnvironment::systemEnvironment();
        launch.agent.baseEnvironment.insert(QStringLiteral("KESTRELON_AGENT_CONFIG"), file.fileName());
        launch.agent.baseEnvironment.insert(QStringLiteral("KESTRELON_AGENT_INTERVAL_MS"),
                                            QStringLiteral("600000"));
        launch.agent.stopGrace = 1000ms;
        launch.clock = &m_clock;
        launch.extensionStatus = m_extensionStatus.get();
        m_delegate = std::make_unique<AppDelegate>(std::move(launch));
        m_delegate->setInstanceDirectory(QDir(m_home.path()).filePath(QStringLiteral("instance")));
        m_delegate->applicationDidFinishLaunching();
        QSystemTrayIcon* tray = m_delegate->appMenu()->trayIcon();
        QVERIFY(tray);
        // Docked in the tray at the top right (before that it reports a place at the origin).
        QTRY_VERIFY_WITH_TIMEOUT(tray->geometry().x() > 683 && tray->geometry().width() > 0, 30000);
        HUDController& hud = m_delegate->hud();
        QTRY_VERIFY_WITH_TIMEOUT(hud.configurationCount() >= 1, 20000);
        m_clock.advance(1250ms); // idle at launch, after the debounce
    }

    static void enterPhase(const char* phase)
    {
        platform::NotificationCenter::defaultCenter().post(
            QStringLiteral("kestrelonMeetingStateChanged"),
            {{"active", QByteArray(phase) != "idle"}, {"phase", QString::fromLatin1(phase)}});
    }

    static void waitForShownPanels()
    {
        // Waiting runs events, which may delete a panel (the pill rebuilt).
        QList<QPointer<QWidget>> panels;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (qobject_cast<platform::panels::Panel*>(window))
                panels << window;
        for (const QPointer<QWidget>& window : panels)
            QTRY_VERIFY(!window || !window->isVisible() || window->windowHandle()->isExposed());
    }

    // In the order users meet it: the application launched while no meeting runs, then a
    // meeting starts and the panels come up, the pill with its first-time explanation.
    void startMeeting(const QString& scale)
    {
        launch(scale, false);
        if (QTest::currentTestFailed())
            return;
        enterPhase("foreground");
        QTRY_VERIFY_WITH_TIMEOUT(DeskModeHUDButton::shared().tooltipPopover() &&
                                     DeskModeHUDButton::shared().tooltipPopover()->isVisible(),
                                 5000);
        waitForShownPanels();
    }

    // What the desktop shows wrong now: panels that overlap, leave the screen or cover the tray
    // icon, a title strip under another panel (by X stacking), the composer's controls off the
    // screen or its tick boxes small beside their type, Coach's figures cut.
    QStringList faults(const QString& scale, CalloutComposerWindow* composer)
    {
        QStringList found;
        QSystemTrayIcon* tray = m_delegate->appMenu()->trayIcon();
        std::vector<std::pair<QWidget*, QRegion>> panels;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (qobject_cast<platform::panels::Panel*>(window) && window->isVisible() &&
                window->windowOpacity() > 0)
                panels.emplace_back(window, shownOnScreen(window));
        if (panels.size() < 5)
            found << QStringLiteral("only %1 panels show").arg(panels.size());
        QList<QWidget*> shownPanels;
        for (const auto& [window, shown] : panels)
            shownPanels << window;
        const QHash<const QWidget*, OnScreen> stacking = xStacking(shownPanels);
        if (stacking.size() != shownPanels.size())
            found << QStringLiteral("the X stacking of %1 panels is unknown")
                         .arg(shownPanels.size() - stacking.size());
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        for (size_t i = 0; i < panels.size(); ++i) {
            const auto& [window, shown] = panels[i];
            if (!screen.contains(shown.boundingRect()))
                found << describe(window) + QStringLiteral(" leaves the screen ") + describe(shown);
            if (shown.intersects(tray->geometry()))
                found << describe(window) + QLatin1Char(' ') + describe(shown) +
                         QStringLiteral(" covers the tray icon ") + describe(QRegion(tray->geometry()));
            for (size_t j = i + 1; j < panels.size(); ++j)
                if (shown.intersects(panels[j].second))
                    found << describe(window) + QLatin1Char(' ') + describe(shown) + QStringLiteral(" and ") +
                                 describe(panels[j].first) + QLatin1Char(' ') + describe(panels[j].second) +
                                 QStringLiteral(" overlap");
        }
        // Every button and tick box of the composer is on the screen; each tick box grows with its
        // label.
        for (QAbstractButton* button : composer->findChildren<QAbstractButton*>()) {
            if (!button->isVisibleTo(composer))
                continue;
            const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
            if (!screen.contains(onScreen))
                found << QStringLiteral("the composer's \"%1\" leaves the screen").arg(button->text());
            if (auto* box = qobject_cast<QCheckBox*>(button)) {
                QStyleOptionButton option;
                option.initFrom(box);
                const int indicator = box->style()->pixelMetric(QStyle::PM_IndicatorWidth, &option, box);
                const int text = box->fontMetrics().height();
                if (indicator < 0.7 * text)
                    found << QStringLiteral("the \"%1\" tick box is %2 px beside %3 px type")
                                 .arg(box->text())
                                 .arg(indicator)
                                 .arg(text);
            }
        }
        // Coach's figures stay whole at every scale: on one line or wrapped, never run off its edge.
        for (const auto& [window, shown] : panels) {
            if (describe(window) != QLatin1String("Coach"))
                continue;
            for (QLabel* label : window->findChildren<QLabel*>()) {
                if (!label->isVisibleTo(window) || label->text().isEmpty() || label->width() == 0)
                    continue;
                const QRect inWindow(label->mapTo(window, QPoint(0, 0)), label->size());
                if (!window->rect().contains(inWindow) || label->width() < label->sizeHint().width() ||
                    label->height() < label->sizeHint().height())
                    found << QStringLiteral("Coach's \"%1\" is cut").arg(label->text());
            }
        }
        // No text of a panel is squeezed below its lines: a card too short for its wrapped text
        // would cut its last line (what lies beyond a scrolling stack's fold is not cut).
        for (const auto& [window, shown] : panels)
            for (QLabel* label : window->findChildren<QLabel*>())
                if (label->isVisibleTo(window) && !label->text().isEmpty() && label->width() > 0 &&
                    label->height() < (label->wordWrap() ? label->heightForWidth(label->width())
                                                         : label->sizeHint().height()) -
                                          1)
                    found << QStringLiteral("%1's \"%2\" is cut: %3 px of %4")
                                 .arg(describe(window), label->text().left(40))
                                 .arg(label->height())
                                 .arg(label->wordWrap() ? label->heightForWidth(label->width())
                                                        : label->sizeHint().height());
        // No panel covers another's title strip (its drag handle, else its top band), the strip's
        // close button or another control: each can be moved, closed and used.
        for (const auto& [window, shown] : panels) {
            auto* panel = static_cast<platform::panels::Panel*>(window);
            if (panel->ignoresMouseEvents() || qobject_cast<HUDPopover*>(panel))
                continue;
            const QRegion title = titleStrip(panel);
            for (const auto& [other, otherShown] : panels) {
                if (other == window || stacking.value(other).level <= stacking.value(window).level)
                    continue;
                if (otherShown.intersects(title))
                    found << describe(other) + QLatin1Char(' ') + describe(otherShown) +
                                 QStringLiteral(" covers the title strip of ") + describe(window) +
                                 QLatin1Char(' ') + describe(title);
                for (QWidget* control : controlsOf(panel))
                    if (const QRect at = control->visibleRegion().boundingRect().translated(
                            control->mapToGlobal(QPoint(0, 0)));
                        otherShown.intersects(at) && !title.intersects(at))
                        found << describe(other) +
                                     QStringLiteral(" covers %1's control \"%2\" %3")
                                         .arg(describe(window), nameOf(control), describe(QRegion(at)));
            }
        }
        Q_UNUSED(scale);
        return found;
    }

    CalloutComposerWindow* shownComposer()
    {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* found = qobject_cast<CalloutComposerWindow*>(window); found && found->isVisible())
                return found;
        return nullptr;
    }

    void briefingJoined(const QString& scale)
    {
        launch(scale, true);
        if (QTest::currentTestFailed())
            return;
        auto& defaults = platform::UserDefaults::standard();
        defaults.setValue(QStringLiteral("kestrelonPreMeetingBriefing"), true);
        defaults.setValue(QStringLiteral("kestrelonAIBriefingEnabled"), false);
        QList<QUrl> opened;
        BriefingWindow::setURLOpenerForTesting([&](const QUrl& url) {
            opened << url;
            return true;
        });
        const auto forget = qScopeGuard([] { BriefingWindow::setURLOpenerForTesting({}); });

        // The calendar names the next meeting, with its link; the pre-meeting phase offers its
        // briefing on the pill.
        CalendarEvent review;
        review.id = QStringLiteral("review-1");
        review.title = QStringLiteral("Design review");
        review.startsAt = m_clock.now().addSecs(180);
        review.endsAt = m_clock.now().addSecs(1980);
        review.meetingLink = QUrl(QStringLiteral("https://zoom.us/j/5551234"));
        m_delegate->setPendingMeetingEvents(review, {review});
        enterPhase("preMeeting");
        DeskModeHUDButton& pill = DeskModeHUDButton::shared();
        QTRY_VERIFY(pill.window() && pill.window()->isVisible() && pill.button(QStringLiteral("briefing")));
        QTRY_VERIFY(pill.window()->windowHandle()->isExposed());
        QVERIFY(clickInto(pill.button(QStringLiteral("briefing"))));
        BriefingWindowController& briefings = m_delegate->briefingController();
        QTRY_VERIFY_WITH_TIMEOUT(briefings.window() && briefings.window()->panel->isVisible() &&
                                     briefings.window()->panel->windowHandle()->isExposed() &&
                                     briefings.window()->joinButton->isVisible(),
                                 10000);
        BriefingPanel* briefing = briefings.window()->panel;
        QVERIFY(clickInto(briefings.window()->joinButton));
        QTRY_COMPARE(briefings.userJoinedEventID(), std::optional<QString>(review.id));
        QCOMPARE(opened, QList<QUrl>{*review.meetingLink});

        // The meeting starts; the briefing stays.
        enterPhase("foreground");
        QTRY_VERIFY(m_delegate->hud().cockpit().window() &&
                    m_delegate->hud().cockpit().window()->isVisible());
        QTRY_VERIFY(pill.button(QStringLiteral("callout")));
        waitForShownPanels();
        QVERIFY(briefing->isVisible());
        QVERIFY(clickInto(pill.button(QStringLiteral("callout"))));
        QTRY_VERIFY(shownComposer() && shownComposer()->windowHandle()->isExposed());
        CalloutComposerWindow* composer = shownComposer();
        QCoreApplication::sendPostedEvents();
        saveDesktopScreenshot(QStringLiteral("desktop-layout-briefing-scale-") + scale);
        QStringList found = faults(scale, composer);
        QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("briefing joined, composer summoned:\n") +
                                             found.join(QLatin1Char('\n'))));

        // A click into each panel, as a user does to read or move it.
        QList<QPointer<QWidget>> clickable;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* panel = qobject_cast<platform::panels::Panel*>(window);
                panel && panel->isVisible() && panel->windowOpacity() > 0 && !panel->ignoresMouseEvents())
                clickable << panel;
        for (const QPointer<QWidget>& panel : clickable) {
            if (!panel || !panel->isVisible())
                continue;
            const std::optional<QPoint> spot = quietSpot(panel);
            if (!spot)
                continue;
            QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(spot->x()),
                             QString::number(spot->y()), QStringLiteral("click"), QStringLiteral("1")}));
            if (panel->windowHandle() && !(panel->windowHandle()->flags() & Qt::WindowDoesNotAcceptFocus))
                QTRY_VERIFY2(panel->isActiveWindow(),
                             qPrintable(describe(panel) + QStringLiteral(" is not active")));
            QTest::qWait(300); // what the window manager restacks after the click
            found = faults(scale, composer);
            QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("after a click into %1 at (%2,%3):\n")
                                                     .arg(describe(panel))
                                                     .arg(spot->x())
                                                     .arg(spot->y()) +
                                                 found.join(QLatin1Char('\n'))));
        }
        saveDesktopScreenshot(QStringLiteral("desktop-layout-briefing-scale-%1-clicked").arg(scale));

        // The briefing closed: the panels take back the room they gave it.
        const auto panelsArea = [&] {
            qint64 sum = 0;
            for (QWidget* window : QApplication::topLevelWidgets())
                if (auto* panel = qobject_cast<platform::panels::Panel*>(window);
                    panel && panel != briefing && panel->isVisible() && !panel->ignoresMouseEvents())
                    sum += qint64(panel->width()) * panel->height();
            return sum;
        };
        const qint64 whileOpen = panelsArea();
        QVERIFY(clickInto(briefings.window()->closeButton));
        QTRY_VERIFY(!briefing->isVisible());
        QTRY_VERIFY2(panelsArea() > whileOpen, "the panels keep to the room they had beside the briefing");
        QTest::qWait(300);
        saveDesktopScreenshot(QStringLiteral("desktop-layout-briefing-scale-%1-closed").arg(scale));
        found = faults(scale, composer);
        QVERIFY2(found.isEmpty(),
                 qPrintable(QStringLiteral("after the briefing closed:\n") + found.join(QLatin1Char('\n'))));
    }

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::primaryScreen()->size(), QSize(1366, 768));
        // The tray ./run gives its private desktop.
        const QString trayProblem = startTestTray(m_tray);
        QVERIFY2(trayProblem.isEmpty(), qPrintable(trayProblem));
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        platform::panels::Panel::setAnimationsEnabled(false);
        ExtensionStatusController::Dependencies extensions;
        extensions.manager = &m_extensions;
        extensions.listDevices = [] { return std::vector<ExtensionStatusController::CameraDevice>(); };
        m_extensionStatus = std::make_unique<ExtensionStatusController>(extensions);
    }
    void cleanupTestCase()
    {
        m_tray.terminate();
        m_tray.waitForFinished(5000);
    }

    // The composer summoned during the meeting finds its place beside the other panels, and the
    // arrangement holds while the user works in it: after a click into its text field and after
    // Settings opened with Ctrl+, and closed with Escape.
    //
    // Or the user opens the briefing of the next meeting from the pill, presses its join button
    // and the meeting starts with the briefing still open: the panels stand around it, the
    // composer summoned from the pill too, also after a click into each panel, and take the
    // room back once the briefing is closed.
    void noPanelCoversAnother_data()
    {
        QTest::addColumn<QString>("scale");
        QTest::addColumn<bool>("briefing");
        for (const char* scale : {"1", "1.5", "2"})
            QTest::newRow(scale) << QString::fromLatin1(scale) << false;
        for (const char* scale : {"1", "1.5", "2"})
            QTest::addRow("briefing joined, composer summoned, a click into each panel, %s", scale)
                << QString::fromLatin1(scale) << true;
    }
    void noPanelCoversAnother()
    {
        QFETCH(QString, scale);
        QFETCH(bool, briefing);
        if (briefing) {
            briefingJoined(scale);
            return;
        }
        startMeeting(scale);
        if (QTest::currentTestFailed())
            return;
        HUDController& hud = m_delegate->hud();
        // Where the panels find room, they leave the meeting window's title bar (its grip and
        // buttons) in sight.
        if (scale != QLatin1String("2")) {
            const QRect titleBar = titleBarOf(m_meeting->window());
            QVERIFY(!titleBar.isEmpty());
            for (QWidget* window : QApplication::topLevelWidgets())
                if (qobject_cast<platform::panels::Panel*>(window) && window->isVisible() &&
                    window->windowOpacity() > 0)
                    QVERIFY2(!shownOnScreen(window).intersects(titleBar),
                             qPrintable(describe(window) +
                                        QStringLiteral(" covers the meeting window's title bar ") +
                                        describe(QRegion(titleBar))));
        }
        hud.toggleCalloutComposer();
        CalloutComposerWindow* composer = nullptr;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* found = qobject_cast<CalloutComposerWindow*>(window))
                composer = found;
        QVERIFY(composer);
        QTRY_VERIFY(composer->isVisible() && composer->windowHandle()->isExposed());
        // The bubble stays above the panels it has to stand over: what shows in its margin where
        // they overlap is the bubble's own background.
        HUDPopover* bubble = DeskModeHUDButton::shared().tooltipPopover();
        QVERIFY(bubble);
        const auto bubbleShows = [&] {
            QRegion others;
            for (QWidget* window : QApplication::topLevelWidgets())
                if (window != bubble && qobject_cast<platform::panels::Panel*>(window) && window->isVisible())
                    others += platform::panels::Placement::coveredRegion(window);
            const QRect overlap = others.intersected(bubble->geometry()).boundingRect();
            const int y = overlap.isEmpty() ? bubble->height() / 2 : overlap.center().y() - bubble->y();
            const QPoint inner(6, std::clamp(y, 12, bubble->height() - 12));
            const QColor own = bubble->grab().toImage().pixelColor(inner * bubble->devicePixelRatioF());
            const QPoint at = bubble->mapToGlobal(inner);
            const QColor shown = QGuiApplication::primaryScreen()
                                     ->grabWindow(0, at.x(), at.y(), 1, 1)
                                     .toImage()
                                     .pixelColor(0, 0);
            if (shown != own)
                qInfo().noquote() << "the bubble shows" << shown.name() << "instead of" << own.name() << "at"
                                  << at;
            return shown == own;
        };
        QTRY_VERIFY_WITH_TIMEOUT(bubbleShows(), 3000);
        QCoreApplication::sendPostedEvents();
        saveDesktopScreenshot(QStringLiteral("desktop-layout-scale-") + scale);
        QStringList found = faults(scale, composer);
        QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
        // Where the free room below holds it, the composer shows its content whole.
        if (scale == QLatin1String("1"))
            QCOMPARE(composer->canvas()->contentScroll()->verticalScrollBar()->maximum(), 0);

        // The column is raised again whenever its widgets change; the bubble stays above it.
        const auto publication =
            AgentConfigHandling::preparePublication(m_sent, AgentConfigHandling::LiveContent{});
        QVERIFY(publication);
        hud.update(publication->privateWidgets, publication->layout);
        QTRY_VERIFY_WITH_TIMEOUT(bubbleShows(), 3000);

        // The first thing a user does in the composer: a click into its text field.
        bubble->close();
        QVERIFY(clickInto(composer->canvas()->textView()));
        QTRY_VERIFY(composer->isActiveWindow());
        QTest::qWait(300); // what the window manager restacks after the click
        found = faults(scale, composer);
        saveDesktopScreenshot(QStringLiteral("desktop-layout-scale-%1-clicked").arg(scale));
        QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("after a click into the composer:\n") +
                                             found.join(QLatin1Char('\n'))));

        // Settings from its shortcut, and away again with Escape.
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+comma")}));
        QTRY_VERIFY_WITH_TIMEOUT(shownWindowTitled(QStringLiteral("kestrelon Settings")), 5000);
        QTRY_VERIFY(shownWindowTitled(QStringLiteral("kestrelon Settings"))->isActiveWindow());
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
        QTRY_VERIFY(!shownWindowTitled(QStringLiteral("kestrelon Settings")));
        QTest::qWait(300);
        found = faults(scale, composer);
        QVERIFY2(found.isEmpty(),
                 qPrintable(QStringLiteral("after Ctrl+, and Escape:\n") + found.join(QLatin1Char('\n'))));
    }

    // The agenda card in the Cockpit shows each item the user typed whole below its input, a long
    // one wrapped over lines among them, also after a turn of the wheel over its list: the Cockpit
    // scrolls to each (a list scrolling inside the card left a row cut under the input).
    void theAgendaCardShowsEveryItemWholeBelowItsInput_data()
    {
        QTest::addColumn<QString>("scale");
        for (const char* scale : {"1", "1.5", "2"})
            QTest::newRow(scale) << QString::fromLatin1(scale);
    }
    void theAgendaCardShowsEveryItemWholeBelowItsInput()
    {
        QFETCH(QString, scale);
        MeetingAgendaStore& store = MeetingAgendaStore::shared();
        const QString draft = QStringLiteral("draft");
        store.save(draft, {});
        const auto forget = qScopeGuard([&] { store.save(draft, {}); });
        startMeeting(scale);
        if (QTest::currentTestFailed())
            return;
        CockpitWindow* cockpit = m_delegate->hud().cockpit().window();
        QVERIFY(cockpit);
        QTRY_VERIFY(cockpit->sections().count(CockpitCardKind::meetingAgenda));
        auto* agenda = qobject_cast<MeetingAgendaCanvasView*>(
            cockpit->sections().at(CockpitCardKind::meetingAgenda)->body());
        QVERIFY(agenda);
        for (const char* text :
             {"Intro round", "Budget for the third quarter and what the team needs from it", "Next steps"}) {
            QTest::keyClicks(agenda->inputField(), QString::fromLatin1(text));
            QTest::keyClick(agenda->inputField(), Qt::Key_Return);
        }
        QCOMPARE(agenda->items().size(), size_t(3));
        auto* list = agenda->findChild<QScrollArea*>();
        auto* stack = cockpit->findChild<QScrollArea*>(QStringLiteral("cockpitStack"));
        QVERIFY(list && stack);
        cockpit->scrollToSection(CockpitCardKind::meetingAgenda);
        const QPoint middle = list->viewport()->rect().center();
        QWheelEvent wheel(middle, list->viewport()->mapToGlobal(middle), QPoint(), QPoint(0, -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(list->viewport(), &wheel);

        // Each row where the Cockpit is scrolled to it, measured afresh: the store's change
        // notification builds the rows again.
        const auto faults = [&] {
            QStringList found;
            QScrollBar* bar = stack->verticalScrollBar();
            const QRect input = agenda->inputField()->geometry();
            const QRect shown(list->viewport()->mapTo(agenda, QPoint(0, 0)), list->viewport()->size());
            for (int i = 0; i < agenda->listLayout()->count(); ++i) {
                QWidget* row = agenda->listLayout()->itemAt(i)->widget();
                if (!row)
                    continue;
                const QString text = QLatin1Char('"') + row->findChild<QLabel*>()->text() + QLatin1Char('"');
                const QRect inAgenda(row->mapTo(agenda, QPoint(0, 0)), row->size());
                if (inAgenda.intersects(input))
                    found << text + QStringLiteral(" under the input");
                if (!shown.contains(inAgenda))
                    found << text + QStringLiteral(" cut by its list");
                const QRect inStack(row->mapTo(stack->widget(), QPoint(0, 0)), row->size());
                bar->setValue(std::min(inStack.top(), inStack.bottom() + 1 - stack->viewport()->height()));
                if (!stack->viewport()->rect().contains(inStack.translated(0, -bar->value())))
                    found << text + QStringLiteral(" out of the Cockpit's reach");
            }
            return found;
        };
        // Should a row stay cut: the sizes that decided it.
        const auto sizes = [&] {
            QStringList rows;
            for (int i = 0; i < agenda->listLayout()->count(); ++i)
                if (QWidget* row = agenda->listLayout()->itemAt(i)->widget())
                    rows << QStringLiteral("%1x%2@%3").arg(row->width()).arg(row->height()).arg(row->y());
            return QStringLiteral("agenda %1x%2, list viewport %3x%4 (minimum %5, scrolled %6), rows %7")
                .arg(agenda->width())
                .arg(agenda->height())
                .arg(list->viewport()->width())
                .arg(list->viewport()->height())
                .arg(list->minimumHeight())
                .arg(list->verticalScrollBar()->value())
                .arg(rows.join(QLatin1Char(' ')));
        };
        QTRY_VERIFY2(faults().isEmpty(), qPrintable(faults().join(QLatin1Char('\n')) + QLatin1Char('\n') + sizes()));
        cockpit->scrollToSection(CockpitCardKind::meetingAgenda);
        QCoreApplication::processEvents();
        saveDesktopScreenshot(QStringLiteral("desktop-layout-scale-%1-agenda").arg(scale));
    }

    // "Show Action Items" and "Show Question Queue" in a meeting bring the Cockpit forward with
    // the card in view, where at large type it stood below the fold of the Cockpit's stack.
    void showingACardFromTheMenuScrollsItIntoView_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<int>("kind");
        QTest::newRow("action items")
            << QStringLiteral("Show Action Items") << int(CockpitCardKind::actionItems);
        QTest::newRow("question queue")
            << QStringLiteral("Show Question Queue") << int(CockpitCardKind::questionQueue);
    }
    void showingACardFromTheMenuScrollsItIntoView()
    {
        QFETCH(QString, item);
        QFETCH(int, kind);
        startMeeting(QStringLiteral("2"));
        if (QTest::currentTestFailed())
            return;
        CockpitWindow* cockpit = m_delegate->hud().cockpit().window();
        QVERIFY(cockpit);
        QTRY_VERIFY(cockpit->sections().count(CockpitCardKind(kind)));
        const CockpitCard* card = cockpit->sections().at(CockpitCardKind(kind));
        auto* stack = cockpit->findChild<QScrollArea*>(QStringLiteral("cockpitStack"));
        QVERIFY(stack);
        // The card's top line (its title) and as much below it as the stack shows.
        const auto inView = [&] {
            const QRect shown = stack->viewport()->rect();
            const QRect frame(card->mapTo(stack->viewport(), QPoint(0, 0)), card->size());
            return shown.contains(frame) || (frame.top() == shown.top() && frame.height() > shown.height());
        };
        QVERIFY2(!inView(), "the card stands in view at the start: nothing to check");
        QAction* action = nullptr;
        const std::function<void(const QMenu*)> search = [&](const QMenu* menu) {
            for (QAction* entry : menu->actions()) {
                if (entry->text() == item)
                    action = entry;
                else if (entry->menu())
                    search(entry->menu());
            }
        };
        search(m_delegate->appMenu()->mainMenu());
        QVERIFY(action);
        // Chosen with real clicks: the activation carries the user's time, which window managers
        // that prevent focus stealing (xfwm4) ask for.
        QVERIFY(chooseWithClicks(m_delegate->appMenu()->mainMenu(), action));
        QTRY_VERIFY(inView());
        QTRY_VERIFY(cockpit->isActiveWindow());
        saveDesktopScreenshot(
            QStringLiteral("desktop-layout-scale-2-shown-") +
            QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
    }

    // The meeting ends while its panels are still up and the pill gains its recap button: it
    // stays where it stood (its right edge and top, as in the corner it starts from) rather than
    // jumping to wherever a pill of the new width fits, also once the panels have gone.
    void thePillStaysWhereItStoodWhenTheMeetingEnds()
    {
        const auto forget = qScopeGuard([] { RecapAvailabilityStore::shared().dismiss(); });
        startMeeting(QStringLiteral("1"));
        if (QTest::currentTestFailed())
            return;
        DeskModeHUDButton& pill = DeskModeHUDButton::shared();
        QTRY_VERIFY(pill.window() && pill.window()->isVisible());
        const QRect before = pill.window()->geometry();
        platform::NotificationCenter::defaultCenter().post(QStringLiteral("kestrelonMeetingStateChanged"),
                                                           {{"active", false}, {"phase", "postMeeting"}});
        // What the application does for a meeting the calendar named.
        CalendarEvent meeting;
        meeting.id = QStringLiteral("ended-1");
        meeting.title = QStringLiteral("Design review");
        RecapAvailabilityStore::shared().markAvailable(meeting);
        const auto kept = [&](const char* when) {
            QTRY_VERIFY(pill.window() && pill.window()->isVisible() &&
                        pill.window()->findChild<QWidget*>(QStringLiteral("recap")));
            const QRect after = pill.window()->geometry();
            QVERIFY2(after.right() == before.right() && after.top() == before.top(),
                     qPrintable(
                         QStringLiteral("%1: from %2 to %3")
                             .arg(QLatin1String(when), describe(QRegion(before)), describe(QRegion(after)))));
        };
        kept("with the recap button");
        if (QTest::currentTestFailed())
            return;
        m_clock.advance(1250ms); // the meeting's panels go
        QTRY_VERIFY(!m_delegate->hud().cockpit().window() ||
                    !m_delegate->hud().cockpit().window()->isVisible());
        kept("once the panels have gone");
    }

    // Also after a failed row: the next one starts from an empty desktop.
    void cleanup()
    {
        if (m_delegate) {
            // The meeting ends: its panels go.
            platform::NotificationCenter::defaultCenter().post(QStringLiteral("kestrelonMeetingStateChanged"),
                                                               {{"active", false}, {"phase", "idle"}});
            m_clock.advance(1250ms);
            m_delegate->applicationWillTerminate();
            m_delegate.reset();
        }
        m_meeting.reset();
        // The pill outlives the delegate: its first-time bubble must not stay for the next scale.
        if (HUDPopover* bubble = DeskModeHUDButton::shared().tooltipPopover())
            bubble->close();
        // Gone for good, so the next scale is placed clear of its own panels only.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    // Forced see-through over the wrap-up after a meeting, the Cockpit would be drawn opaque by
    // a desktop without a compositor (this one): it stays hidden there instead.
    void aSeeThroughCockpitStepsAsideWithoutACompositor()
    {
        if (platform::panels::PanelHints::compositorRunning())
            QSKIP("a desktop without a compositor only (mutter composites)");
        PrivateHome::clearDefaults();
        platform::UserDefaults::standard().setValue(AppDelegate::onboardingCompletedKey, true);
        auto delegate = launchDelegate(m_home.path(), &m_clock);
        HUDController& hud = delegate->hud();
        WidgetInfo focus = hudWidget(QStringLiteral("focus"), QStringLiteral("pomodoro"), 0.2, {});
        focus.position = {0.7, 0.1};
        focus.size = {0.25, 0.2};
        hud.update({focus}, HudLayout{HudLayout::panelRight});
        CockpitController& cockpit = hud.cockpit();
        QVERIFY(cockpit.window());
        cockpit.setForceVisible(1.0);
        QTRY_VERIFY(cockpit.window()->isVisible());
        cockpit.setForceVisible(0.4);
        QCOMPARE(cockpit.commandedAlpha(), 0.0);
        QTRY_VERIFY(!cockpit.window()->isVisible());
        cockpit.setForceVisible(std::nullopt);
        delegate.reset();
        QCoreApplication::processEvents();
    }
};

QTEST_MAIN(TestDesktopLayout)
#include "tst_desktop_layout.moc"
