// Every panel the application opens for a full private widget set, on the 1366x768 test desktop
// with a system tray and a meeting window, at font scales 1, 1.5 and 2: as the window manager
// places them (X11 geometry), no panel covers another or the tray icon, and each stays on the
// screen. A screenshot of the whole desktop per scale goes under screenshots/. Without a
// compositor a see-through Cockpit stays hidden rather than opaque over the wrap-up.
#include "AppDelegate.h"
#include "AppMenu.h"
#include "CalloutComposerWindow.h"
#include "HUDController.h"
#include "HUDTestSupport.h"
#include "LaunchedDelegate.h"
#include "PrivateHome.h"
#include "TestTray.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"
#include "panels/Panel.h"
#include "panels/PanelHints.h"
#include "panels/Placement.h"
#include "CockpitController.h"
#include "CockpitWindow.h"
#include "DeskModeHUDButton.h"
#include "MovablePanel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSystemTrayIcon>
#include <QTest>

using namespace std::chrono_literals;

namespace {

WidgetInfo privateWidget(const QString& id, const QString& kind, double x, double y, double width, double height,
                         WidgetConfig config, const QString& scale)
{
    WidgetInfo w = hudWidget(id, kind, height, std::move(config));
    w.position = {x, y};
    w.size = {width, height};
    (*w.config)[QStringLiteral("font_scale")] = JSONValue::string(scale);
    return w;
}

WidgetConfig strings(std::initializer_list<std::pair<const char*, const char*>> pairs)
{
    WidgetConfig config;
    for (const auto& [key, value] : pairs)
        config[QString::fromLatin1(key)] = JSONValue::string(QString::fromUtf8(value));
    return config;
}

// Every private kind, where a dashboard puts them.
std::vector<WidgetInfo> fullWidgetSet(const QString& scale, const QDateTime& now)
{
    const QString soon = now.addSecs(25 * 60).toUTC().toString(Qt::ISODate);
    return {
        privateWidget("assistant", "ai_prompt", 0.68, 0.05, 0.28, 0.40, {}, scale),
        privateWidget("prompter", "teleprompter", 0.30, 0.05, 0.40, 0.20,
                      strings({{"text", "Thank everyone for joining."}}), scale),
        privateWidget("questions", "question_queue", 0.05, 0.40, 0.30, 0.25, {}, scale),
        privateWidget("composer", "callout_composer", 0.05, 0.10, 0.30, 0.50, {}, scale),
        privateWidget("actions", "action_items", 0.60, 0.50, 0.30, 0.35, {}, scale),
        privateWidget("coach", "coach", 0.70, 0.60, 0.22, 0.22, {}, scale),
        privateWidget("vibe", "sentiment", 0.70, 0.35, 0.22, 0.18, {}, scale),
        privateWidget("captions", "live_captions", 0.20, 0.85, 0.60, 0.08, {}, scale),
        privateWidget("focus", "pomodoro", 0.70, 0.10, 0.25, 0.20, strings({{"duration_minutes", "25"}}), scale),
        privateWidget("stop", "hard_stop", 0.70, 0.35, 0.25, 0.18, strings({{"end_time", "23:45"}}), scale),
        privateWidget("plan", "agenda", 0.60, 0.40, 0.25, 0.25, {}, scale),
        privateWidget("clock", "time", 0.78, 0.04, 0.19, 0.08,
                      strings({{"template", "card"}, {"timezone", "Europe/London"}}), scale),
        privateWidget("weather", "weather", 0.78, 0.14, 0.19, 0.08,
                      strings({{"weather_text", "21°C Sunny, E wind 12 km/h"}}), scale),
        privateWidget("ticker", "stock_quote", 0.78, 0.24, 0.19, 0.08,
                      strings({{"ticker", "KSTR"},
                               {"stock_price", "42.00"},
                               {"stock_change_percent", "+1.2%"},
                               {"stock_direction", "up"}}),
                      scale),
        privateWidget("next-up", "calendar_peek", 0.78, 0.34, 0.19, 0.12,
                      WidgetConfig{{QStringLiteral("calendar_event_title"),
                                    JSONValue::string(QStringLiteral("Quarterly planning review"))},
                                   {QStringLiteral("calendar_event_starts_at"), JSONValue::string(soon)}},
                      scale),
    };
}

// The window's frame as the X server has it, and what of it shows (its mask).
QRegion shownOnScreen(QWidget* window)
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"),
                  {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::number(window->winId())});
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

// Overlaps the screen cannot avoid at large type; every other overlap fails the test. Beside the
// Cockpit and the widget column there are 662 x 768 px: from scale 1.5 the composer (410 x 443 at
// 1.5, 457 x 513 at 2), the teleprompter (360 x 220 at the least) and Coach (360 wide, two lines)
// neither stand side by side nor stack there, and the pill's first-time bubble finds no free
// place beside the taller widget column (it stays above it).
bool isKnownOverlap(const QString& scale, const QString& a, const QString& b)
{
    static const QList<std::pair<QString, QString>> largeType{
        {"Callout Composer", "Coach"},
        {"Callout Composer", "Teleprompter"},
        {"HUDPopover", "kestrelon HUD widgets"},
    };
    if (scale == QLatin1String("1"))
        return false;
    for (const auto& [x, y] : largeType)
        if ((a == x && b == y) || (a == y && b == x))
            return true;
    return false;
}

} // namespace

class TestDesktopLayout : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    QProcess m_tray;
    platform::ManualClock m_clock{QDateTime::currentDateTimeUtc()};
    std::unique_ptr<AppDelegate> m_delegate;

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::primaryScreen()->size(), QSize(1366, 768));
        // The tray ./run gives its private desktop.
        const QString trayProblem = startTestTray(m_tray);
        QVERIFY2(trayProblem.isEmpty(), qPrintable(trayProblem));
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        platform::panels::Panel::setAnimationsEnabled(false);
    }
    void cleanupTestCase()
    {
        m_tray.terminate();
        m_tray.waitForFinished(5000);
    }

    void noPanelCoversAnother_data()
    {
        QTest::addColumn<QString>("scale");
        for (const char* scale : {"1", "1.5", "2"})
            QTest::newRow(scale) << QString::fromLatin1(scale);
    }
    void noPanelCoversAnother()
    {
        QFETCH(QString, scale);
        PrivateHome::clearDefaults(); // the application's own places, not ones a user dragged to
        platform::UserDefaults::standard().setValue(AppDelegate::onboardingCompletedKey, true);

        QWidget meeting;
        meeting.setWindowTitle(QStringLiteral("Zoom Meeting"));
        meeting.setStyleSheet(QStringLiteral("background: #2d3748;"));
        meeting.setGeometry(80, 120, 960, 540);
        meeting.show();
        QVERIFY(QTest::qWaitForWindowExposed(&meeting));

        m_delegate = launchDelegate(m_home.path(), &m_clock);
        QSystemTrayIcon* tray = m_delegate->appMenu()->trayIcon();
        QVERIFY(tray);
        // Docked in the tray at the top right (before that it reports a place at the origin).
        QTRY_VERIFY_WITH_TIMEOUT(tray->geometry().x() > 683 && tray->geometry().width() > 0, 10000);
        HUDController& hud = m_delegate->hud();
        m_clock.advance(1250ms); // idle at launch, after the debounce
        platform::NotificationCenter::defaultCenter().post(QStringLiteral("kestrelonMeetingStateChanged"),
                                                           {{"active", true}, {"phase", "foreground"}});
        hud.update(fullWidgetSet(scale, m_clock.now()), HudLayout{HudLayout::panelRight});
        hud.toggleCalloutComposer();
        // Laid out and drawn, the composer taking its place, and the pill's first-time bubble up.
        QTRY_VERIFY_WITH_TIMEOUT(DeskModeHUDButton::shared().tooltipPopover() &&
                                     DeskModeHUDButton::shared().tooltipPopover()->isVisible(),
                                 5000);
        CalloutComposerWindow* composer = nullptr;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* found = qobject_cast<CalloutComposerWindow*>(window))
                composer = found;
        QVERIFY(composer);
        QTRY_VERIFY(composer->isVisible() && composer->windowHandle()->isExposed());
        for (QWidget* window : QApplication::topLevelWidgets())
            if (qobject_cast<platform::panels::Panel*>(window) && window->isVisible())
                QTRY_VERIFY(window->windowHandle()->isExposed());
        // The bubble stays above the panels it has to stand over: what shows in its margin where
        // they overlap is the bubble's own background.
        HUDPopover* bubble = DeskModeHUDButton::shared().tooltipPopover();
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
            const QColor shown =
                QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixelColor(0, 0);
            if (shown != own)
                qInfo().noquote() << "the bubble shows" << shown.name() << "instead of" << own.name() << "at" << at;
            return shown == own;
        };
        QTRY_VERIFY_WITH_TIMEOUT(bubbleShows(), 3000);
        QCoreApplication::sendPostedEvents();
        saveHUDScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                          QStringLiteral("desktop-layout-scale-") + scale);

        std::vector<std::pair<QWidget*, QRegion>> panels;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (qobject_cast<platform::panels::Panel*>(window) && window->isVisible() &&
                window->windowOpacity() > 0)
                panels.emplace_back(window, shownOnScreen(window));
        QVERIFY2(panels.size() >= 5, qPrintable(QString::number(panels.size())));
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        QStringList faults, knownFaults;
        for (size_t i = 0; i < panels.size(); ++i) {
            const auto& [window, shown] = panels[i];
            if (!screen.contains(shown.boundingRect()))
                faults << describe(window) + QStringLiteral(" leaves the screen ") + describe(shown);
            if (shown.intersects(tray->geometry()))
                faults << describe(window) + QStringLiteral(" covers the tray icon");
            for (size_t j = i + 1; j < panels.size(); ++j)
                if (shown.intersects(panels[j].second))
                    (isKnownOverlap(scale, describe(window), describe(panels[j].first)) ? knownFaults : faults)
                        << describe(window) + QLatin1Char(' ') + describe(shown) + QStringLiteral(" and ") +
                               describe(panels[j].first) + QLatin1Char(' ') + describe(panels[j].second) +
                               QStringLiteral(" overlap");
        }
        // The composer opened where the application opens it: each of its tick boxes grows with
        // its label, and every button and tick box is on the screen.
        for (QAbstractButton* button : composer->findChildren<QAbstractButton*>()) {
            if (!button->isVisibleTo(composer))
                continue;
            const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
            if (!screen.contains(onScreen))
                faults << QStringLiteral("the composer's \"%1\" leaves the screen").arg(button->text());
            if (auto* box = qobject_cast<QCheckBox*>(button)) {
                QStyleOptionButton option;
                option.initFrom(box);
                const int indicator = box->style()->pixelMetric(QStyle::PM_IndicatorWidth, &option, box);
                const int text = box->fontMetrics().height();
                if (indicator < 0.7 * text)
                    faults << QStringLiteral("the \"%1\" tick box is %2 px beside %3 px type")
                                  .arg(box->text())
                                  .arg(indicator)
                                  .arg(text);
            }
        }
        // Coach's figures stay whole at every scale: they wrap rather than run off its edge.
        for (const auto& [window, shown] : panels) {
            if (describe(window) != QLatin1String("Coach"))
                continue;
            for (QLabel* label : window->findChildren<QLabel*>()) {
                if (!label->isVisibleTo(window) || label->text().isEmpty() || label->width() == 0)
                    continue;
                const QRect inWindow(label->mapTo(window, QPoint(0, 0)), label->size());
                if (!window->rect().contains(inWindow) || label->width() < label->sizeHint().width())
                    faults << QStringLiteral("Coach's \"%1\" is cut").arg(label->text());
            }
        }
        // The column is raised again whenever its widgets change; the bubble stays above it.
        hud.update(fullWidgetSet(scale, m_clock.now()), HudLayout{HudLayout::panelRight});
        QTRY_VERIFY_WITH_TIMEOUT(bubbleShows(), 3000);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n')) + QStringLiteral("\ntray ") +
                                              describe(QRegion(tray->geometry()))));
        if (!knownFaults.isEmpty()) {
            qInfo().noquote() << "known overlaps:\n" + knownFaults.join(QLatin1Char('\n'));
            QEXPECT_FAIL("", "from scale 1.5 the screen does not hold the composer beside Coach and the "
                             "teleprompter, nor the pill's bubble beside the widget column",
                         Continue);
            QVERIFY(knownFaults.isEmpty());
        }
    }

    // Also after a failed row: the next one starts from an empty desktop.
    void cleanup()
    {
        if (m_delegate) {
            // The meeting ends: its panels go.
            platform::NotificationCenter::defaultCenter().post(QStringLiteral("kestrelonMeetingStateChanged"),
                                                               {{"active", false}, {"phase", "idle"}});
            m_clock.advance(1250ms);
            m_delegate.reset();
        }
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
        QVERIFY(!platform::panels::PanelHints::compositorRunning());
        PrivateHome::clearDefaults();
        platform::UserDefaults::standard().setValue(AppDelegate::onboardingCompletedKey, true);
        auto delegate = launchDelegate(m_home.path(), &m_clock);
        HUDController& hud = delegate->hud();
        hud.update({privateWidget("focus", "pomodoro", 0.7, 0.1, 0.25, 0.2, {}, QStringLiteral("1"))},
                   HudLayout{HudLayout::panelRight});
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
