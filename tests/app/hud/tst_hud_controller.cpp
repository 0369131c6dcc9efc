// The HUD controller against recording fakes of the per-kind widget controllers: routing, card
// docking with dismiss and restore, the debounced phase, the pause and the HUD window's alpha;
// and the Cockpit's visibility rules.
#include "../shell/PrivateHome.h"
#include "BrandPalette.h"
#include "CockpitCard.h"
#include "CockpitController.h"
#include "CockpitWindow.h"
#include "FeatureCounterStore.h"
#include "HUDCanvasView.h"
#include "HUDController.h"
#include "HUDPanel.h"
#include "HUDTestSupport.h"
#include "HUDWidgetVisibility.h"
#include "MeetingAgendaCanvasView.h"
#include "MeetingPreference.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "panels/ScreenFrames.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QScopeGuard>
#include <QStyle>
#include <QTest>
#include <QToolButton>

Q_DECLARE_METATYPE(std::vector<CockpitWindow::CardHeight>)

using namespace platform;
using namespace std::chrono_literals;

namespace {

using Log = std::vector<QString>;

QString ids(const std::vector<WidgetInfo>& widgets)
{
    QStringList list;
    for (const WidgetInfo& w : widgets)
        list << w.id;
    return list.join(QLatin1Char(','));
}

class Recorder : public WidgetKindController
{
public:
    Recorder(QString name, Log& log) : m_name(std::move(name)), m_log(log) {}
    void update(const std::vector<WidgetInfo>& widgets, CockpitCardHost&) override
    {
        m_log.push_back(m_name + QStringLiteral(":update[") + ids(widgets) + QLatin1Char(']'));
    }
    void setMeetingPhase(MeetingPhase phase) override
    {
        m_log.push_back(m_name + QLatin1Char(':') + rawValue(phase));
    }

protected:
    QString m_name;
    Log& m_log;
};

class AIRecorder final : public AIPromptWidgetController
{
public:
    explicit AIRecorder(Log& log) : m_log(log) {}
    void update(const std::vector<WidgetInfo>& widgets, CockpitCardHost&) override
    {
        m_log.push_back(QStringLiteral("ai:update[") + ids(widgets) + QLatin1Char(']'));
    }
    void setMeetingPhase(MeetingPhase phase) override
    {
        m_log.push_back(QStringLiteral("ai:") + rawValue(phase));
    }
    void setSentimentRowEnabled(bool enabled) override
    {
        m_log.push_back(QStringLiteral("ai:sentimentRow=") + (enabled ? "yes" : "no"));
    }
    void updateCockpitForceVisibility() override { m_log.push_back(QStringLiteral("ai:force")); }

private:
    Log& m_log;
};

class ComposerRecorder final : public CalloutComposerWidgetController
{
public:
    explicit ComposerRecorder(Log& log) : m_log(log) {}
    void update(const std::vector<WidgetInfo>& widgets, CockpitCardHost&) override
    {
        m_log.push_back(QStringLiteral("composer:update[") + ids(widgets) + QLatin1Char(']'));
    }
    void setMeetingPhase(MeetingPhase phase) override
    {
        m_log.push_back(QStringLiteral("composer:") + rawValue(phase));
    }
    bool summoned() const override { return m_summoned; }
    void toggleSummoned() override { m_summoned = !m_summoned; }

private:
    Log& m_log;
    bool m_summoned = false;
};

Log only(const Log& log, const QString& suffix)
{
    Log out;
    for (const QString& line : log)
        if (line.endsWith(suffix))
            out.push_back(line);
    return out;
}

// The height of the white type a timer card draws in its left half (its big figures; the title is
// coloured and the buttons stand at the right): the rows holding near-white pixels, first to last.
int whiteTypeHeight(const QImage& image)
{
    int top = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width() / 2; ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 230 && c.green() > 230 && c.blue() > 230) {
                top = top < 0 ? y : top;
                bottom = y;
                break;
            }
        }
    return top < 0 ? 0 : bottom - top + 1;
}

} // namespace

class TestHUDController : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    Log m_log;
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<HUDController> m_hud;

    HUDController::Controllers recorders()
    {
        HUDController::Controllers c;
        c.aiPrompt = std::make_unique<AIRecorder>(m_log);
        c.teleprompter = std::make_unique<Recorder>(QStringLiteral("teleprompter"), m_log);
        c.questionQueue = std::make_unique<Recorder>(QStringLiteral("questions"), m_log);
        c.calloutComposer = std::make_unique<ComposerRecorder>(m_log);
        c.actionItems = std::make_unique<Recorder>(QStringLiteral("actions"), m_log);
        c.coach = std::make_unique<Recorder>(QStringLiteral("coach"), m_log);
        c.sentiment = std::make_unique<Recorder>(QStringLiteral("sentiment"), m_log);
        c.liveCaptions = std::make_unique<Recorder>(QStringLiteral("captions"), m_log);
        return c;
    }

private slots:
    void initTestCase() { platform::panels::Panel::setAnimationsEnabled(false); }

    void init()
    {
        PrivateHome::clearDefaults();
        HUDWidgetVisibility::shared().restoreAll();
        FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
        m_log.clear();
        m_clock = std::make_unique<ManualClock>();
        m_hud = std::make_unique<HUDController>(recorders(), *m_clock);
        m_hud->start();
    }
    void cleanup()
    {
        m_hud.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void routesEachKindToItsControllerInOrder()
    {
        m_hud->update({hudWidget("a", "ai_prompt"), hudWidget("s", "sentiment"), hudWidget("clock", "time"),
                       hudWidget("t", "teleprompter"), hudWidget("q", "question_queue"),
                       hudWidget("c", "callout_composer"), hudWidget("x", "action_items"),
                       hudWidget("co", "coach"), hudWidget("l", "live_captions"),
                       hudWidget("qr", "qr_code", 0.3, {}, false)},
                      HudLayout{HudLayout::panelRight});
        // With an assistant, Room Vibe is a row in it rather than a window of its own. The
        // captions strip comes first: the windows after it are placed clear of its row.
        const Log expected{"captions:update[l]", "ai:sentimentRow=yes",    "ai:update[a]",
                           "ai:force",           "teleprompter:update[t]", "questions:update[q]",
                           "composer:update[c]", "actions:update[x]",      "coach:update[co]",
                           "sentiment:update[]"};
        QCOMPARE(m_log, expected);
        // Everything else, disabled ones included, is drawn on the HUD canvas.
        QCOMPARE(ids(m_hud->cachedPanelWidgets()), QStringLiteral("clock,qr"));
        QCOMPARE(ids(m_hud->canvas()->widgets), QStringLiteral("clock,qr"));

        m_log.clear();
        m_hud->update({hudWidget("s", "sentiment")}, HudLayout{HudLayout::panelRight});
        QCOMPARE(m_log.at(1), QStringLiteral("ai:sentimentRow=no")); // after the captions strip
        QVERIFY(std::find(m_log.begin(), m_log.end(), QStringLiteral("sentiment:update[s]")) != m_log.end());
    }

    void panelKindsBecomeCardsAndAnEmptyListTakesEverythingAway()
    {
        m_hud->update({hudWidget("p", "pomodoro"), hudWidget("h", "hard_stop"), hudWidget("clock", "time")},
                      HudLayout{HudLayout::panelRight});
        CockpitWindow* cockpit = m_hud->cockpit().window();
        QVERIFY(cockpit);
        QCOMPARE(cockpit->orderedKinds(),
                 (std::vector{CockpitCardKind::pomodoro, CockpitCardKind::hardStop}));
        HUDCanvasView* card = m_hud->dockedCanvas(CockpitCardKind::pomodoro);
        QVERIFY(card && card->forceInteractive);
        // The card's widget fills it.
        QCOMPARE(card->widgets.at(0).position, (WidgetPosition{0, 0}));
        QCOMPARE(card->widgets.at(0).size, (WidgetSize{1, 1}));
        QCOMPARE(m_hud->targetAlpha(), 1.0);
        QVERIFY(m_hud->window()->isVisible());

        m_log.clear();
        m_hud->update({}, HudLayout{HudLayout::panelRight});
        QCOMPARE(m_log.size(), size_t(10));
        for (const QString& line : m_log)
            QVERIFY2(line.contains(QLatin1String("update[]")) || line.startsWith(QLatin1String("ai:")),
                     qPrintable(line));
        QVERIFY(!m_hud->cockpit().window()); // no card and no restore entry: the window went
        QCOMPARE(m_hud->targetAlpha(), 0.0);
        QVERIFY(!m_hud->window()->isVisible());
        QCOMPARE(m_hud->window()->alphaValue(), 0.0);
    }

    void closingACardLeavesARestoreButtonThatDocksItAgain()
    {
        m_hud->setMeetingPhase(MeetingPhase::foreground);
        const std::vector<WidgetInfo> config{hudWidget("p", "pomodoro"), hudWidget("h", "hard_stop")};
        m_hud->update(config, HudLayout{HudLayout::panelRight});
        CockpitWindow* cockpit = m_hud->cockpit().window();
        cockpit->sections().at(CockpitCardKind::pomodoro)->closeButton()->click();
        QVERIFY(HUDWidgetVisibility::shared().isDismissed(QStringLiteral("pomodoro")));
        QCOMPARE(cockpit->orderedKinds(), std::vector{CockpitCardKind::hardStop});
        QCOMPARE(cockpit->dismissedRestores.at(CockpitCardKind::pomodoro).title, QStringLiteral("Pomodoro"));

        cockpit->sections().at(CockpitCardKind::hardStop)->closeButton()->click();
        QVERIFY(cockpit->sections().empty());
        QCOMPARE(cockpit->emptyStateLabel()->text(),
                 QStringLiteral("Widgets hidden via \u00D7 \u2014 restore below."));
        const auto buttons = cockpit->restoreButtons();
        QCOMPARE(buttons.size(), size_t(2));
        QCOMPARE(buttons[0]->text(), QStringLiteral("Show Hard Stop")); // "hard_stop" < "pomodoro"
        QCOMPARE(buttons[1]->text(), QStringLiteral("Show Pomodoro"));
        cockpit->show();
        const QImage image = cockpit->grab().toImage();
        saveHUDScreenshot(image, QStringLiteral("cockpit-restore-buttons"));
        // Readable text on the Cockpit itself, not on a white box of the desktop's buttons.
        for (QToolButton* button : buttons) {
            const QRect box(button->mapTo(cockpit, QPoint(0, 0)), button->size());
            const QColor outside = image.pixelColor(box.left() - 4, box.center().y());
            const QColor inside = image.pixelColor(box.topLeft() + QPoint(1, 1));
            QVERIFY2(BrandPalette::contrastRatio(inside, outside) < 1.2,
                     qPrintable(inside.name() + QStringLiteral(" behind ") + button->text()));
            double text = 1;
            for (int y = box.top(); y <= box.bottom(); ++y)
                for (int x = box.left(); x <= box.right(); ++x)
                    text = std::max(text, BrandPalette::contrastRatio(image.pixelColor(x, y), outside));
            QVERIFY2(text >= BrandPalette::minimumTextContrast, qPrintable(QString::number(text)));
        }

        buttons[1]->click();
        QCOMPARE(cockpit->orderedKinds(), std::vector{CockpitCardKind::pomodoro});
        QVERIFY(!cockpit->dismissedRestores.count(CockpitCardKind::pomodoro));
        QCOMPARE(ids(m_hud->dockedCanvas(CockpitCardKind::pomodoro)->widgets), QStringLiteral("p"));

        // A configuration without the hard stop also drops its restore button.
        m_hud->update({hudWidget("p", "pomodoro")}, HudLayout{HudLayout::panelRight});
        QVERIFY(!cockpit->dismissedRestores.count(CockpitCardKind::hardStop));
    }

    void inactivePhasesWaitAndActiveOnesCancelThem()
    {
        m_log.clear();
        m_hud->setMeetingPhase(MeetingPhase::idle);
        m_clock->advance(1s);
        m_hud->setMeetingPhase(MeetingPhase::foreground);
        m_clock->advance(2s);
        QCOMPARE(m_hud->phase(), MeetingPhase::foreground);
        QVERIFY(only(m_log, QStringLiteral(":idle")).empty());

        // Asked twice, idle applies 1.25 s after the first request.
        m_hud->setMeetingPhase(MeetingPhase::idle);
        m_clock->advance(1s);
        m_hud->setMeetingPhase(MeetingPhase::idle);
        m_clock->advance(249ms);
        QCOMPARE(m_hud->phase(), MeetingPhase::foreground);
        m_clock->advance(1ms);
        QCOMPARE(m_hud->phase(), MeetingPhase::idle);
        QCOMPARE(only(m_log, QStringLiteral(":idle")).size(), size_t(8));
        QCOMPARE(m_hud->cockpit().currentPhase(), MeetingPhase::idle);

        // postMeeting applied; idle pending; postMeeting again changes nothing.
        m_hud->setMeetingPhase(MeetingPhase::background);
        m_hud->setMeetingPhase(MeetingPhase::postMeeting);
        m_clock->advance(1250ms);
        QCOMPARE(m_hud->phase(), MeetingPhase::postMeeting);
        m_hud->setMeetingPhase(MeetingPhase::idle);
        m_clock->advance(500ms);
        m_hud->setMeetingPhase(MeetingPhase::postMeeting);
        QCOMPARE(m_hud->pendingInactivePhase(), std::optional(MeetingPhase::idle));
        m_clock->advance(750ms);
        QCOMPARE(m_hud->phase(), MeetingPhase::idle);
    }

    void aNewMeetingClearsThePauseAndBringsClosedKindsBack_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<bool>("newMeeting");
        QTest::newRow("idle → foreground")
            << int(MeetingPhase::idle) << int(MeetingPhase::foreground) << true;
        QTest::newRow("idle → preMeeting")
            << int(MeetingPhase::idle) << int(MeetingPhase::preMeeting) << true;
        QTest::newRow("background → foreground")
            << int(MeetingPhase::background) << int(MeetingPhase::foreground) << false;
        QTest::newRow("postMeeting → foreground")
            << int(MeetingPhase::postMeeting) << int(MeetingPhase::foreground) << false;
        QTest::newRow("background → preMeeting")
            << int(MeetingPhase::background) << int(MeetingPhase::preMeeting) << true;
    }
    void aNewMeetingClearsThePauseAndBringsClosedKindsBack()
    {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(bool, newMeeting);
        m_hud->setMeetingPhase(MeetingPhase(from));
        m_clock->advance(2s);
        QCOMPARE(m_hud->phase(), MeetingPhase(from));
        m_hud->toggleHUDPause();
        HUDWidgetVisibility::shared().dismiss(QStringLiteral("coach"));
        m_hud->setMeetingPhase(MeetingPhase(to));
        QCOMPARE(m_hud->userPausedHUD(), !newMeeting);
        QCOMPARE(HUDWidgetVisibility::shared().isDismissed(QStringLiteral("coach")), !newMeeting);
    }

    // Pause hides every HUD widget, the window of drawn cards too, and resume brings them back.
    void pausingHandsIdleToEveryPartAndHidesTheHUDWindow()
    {
        m_hud->update({hudWidget("clock", "time")}, HudLayout{HudLayout::panelRight});
        QCOMPARE(m_hud->targetAlpha(), 1.0);
        QTRY_VERIFY(m_hud->window()->isVisible());
        int posted = 0;
        auto token = NotificationCenter::defaultCenter().addObserver(kestrelonHUDPauseChanged,
                                                                     [&](const Notification&) { ++posted; });
        m_log.clear();
        m_hud->toggleHUDPause();
        // The captions strip first: the panels shown with it are placed clear of its row.
        const Log expected{"captions:idle", "ai:idle",      "teleprompter:idle", "questions:idle",
                           "composer:idle", "actions:idle", "coach:idle",        "sentiment:idle"};
        QCOMPARE(m_log, expected);
        QCOMPARE(m_hud->cockpit().currentPhase(), MeetingPhase::idle);
        QCOMPARE(m_hud->targetAlpha(), 0.0);
        QTRY_VERIFY(!m_hud->window()->isVisible());
        QCOMPARE(posted, 1);
        m_log.clear();
        m_hud->toggleHUDPause();
        QCOMPARE(m_log.front(), QStringLiteral("captions:foreground"));
        QCOMPARE(m_hud->cockpit().currentPhase(), MeetingPhase::foreground);
        QCOMPARE(m_hud->targetAlpha(), 1.0);
        QTRY_VERIFY(m_hud->window()->isVisible());
        const auto counts =
            FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
        QCOMPARE(counts.value(QStringLiteral("hud_user_paused")), 1);
        QCOMPARE(counts.value(QStringLiteral("hud_user_resumed")), 1);
    }

    void theHUDWindowAlphaFollowsThePhaseAndAutoShow_data()
    {
        QTest::addColumn<bool>("widgets");
        QTest::addColumn<bool>("autoShow");
        QTest::addColumn<int>("phase");
        QTest::addColumn<double>("alpha");
        QTest::newRow("no widgets") << false << false << int(MeetingPhase::foreground) << 0.0;
        QTest::newRow("auto-show off") << true << false << int(MeetingPhase::idle) << 1.0;
        QTest::newRow("foreground") << true << true << int(MeetingPhase::foreground) << 1.0;
        QTest::newRow("background") << true << true << int(MeetingPhase::background) << 0.4;
        QTest::newRow("preMeeting") << true << true << int(MeetingPhase::preMeeting) << 0.0;
        QTest::newRow("postMeeting") << true << true << int(MeetingPhase::postMeeting) << 0.0;
    }
    void theHUDWindowAlphaFollowsThePhaseAndAutoShow()
    {
        QFETCH(bool, widgets);
        QFETCH(bool, autoShow);
        QFETCH(int, phase);
        QFETCH(double, alpha);
        QCOMPARE(HUDController::targetAlphaFor(widgets, autoShow, MeetingPhase(phase)), alpha);
        // Through the controller: the preference change re-applies the table.
        MeetingPreference::setAutoShowHUD(autoShow);
        m_hud->update(widgets ? std::vector{hudWidget("clock", "time")} : std::vector<WidgetInfo>{},
                      HudLayout{HudLayout::panelRight});
        m_hud->setMeetingPhase(MeetingPhase(phase));
        m_clock->advance(2s);
        QCOMPARE(m_hud->window()->alphaValue(), alpha);
        QCOMPARE(m_hud->window()->isVisible(), alpha > 0);
    }

    void onlyTheMovableHUDTakesTheMouseAndRemembersWhereItWent()
    {
        m_hud->update({hudWidget("clock", "time")}, HudLayout{HudLayout::panelRight});
        QVERIFY(m_hud->window()->ignoresMouseEvents());
        m_hud->update({hudWidget("clock", "time")}, HudLayout{HudLayout::movable});
        QVERIFY(!m_hud->window()->ignoresMouseEvents());
        m_hud->window()->move(m_hud->window()->pos() + QPoint(-30, 40));
        const std::optional<QPointF> origin = HUDController::loadMovableOrigin();
        QVERIFY(origin);
        QCOMPARE(*origin, m_hud->window()->screenFrame().topLeft());
    }

    // The Cockpit's timer and agenda cards follow the widgets' font scale as the other panels do: at
    // its least height a timer card's figures are drawn twice as tall at scale 2, and every text of
    // the agenda card (its tick boxes with them) is twice the size.
    void theCockpitCardsTypeFollowsTheFontScale()
    {
        QHash<QString, int> figures;
        QHash<QString, double> agendaSizes;
        for (const char* scale : {"1", "2"}) {
            const WidgetConfig config{
                {QStringLiteral("font_scale"), JSONValue::string(QString::fromLatin1(scale))}};
            m_hud->update({hudWidget("focus", "pomodoro", 0.3, config),
                           hudWidget("stop", "hard_stop", 0.3, config),
                           hudWidget("plan", "agenda", 0.3, config)},
                          HudLayout{HudLayout::panelRight});
            for (const CockpitCardKind kind : {CockpitCardKind::pomodoro, CockpitCardKind::hardStop}) {
                HUDCanvasView* canvas = m_hud->dockedCanvas(kind);
                QVERIFY(canvas);
                // Drawn on its own at the least height the card gives it (in the Cockpit's stack
                // it gets that when the cards do not fit and the stack scrolls).
                canvas->setParent(nullptr);
                canvas->resize(356, canvas->minimumHeight());
                QImage card(canvas->size(), QImage::Format_ARGB32_Premultiplied);
                card.fill(Qt::transparent);
                static_cast<QWidget*>(canvas)->render(&card);
                saveHUDScreenshot(card,
                                  QStringLiteral("cockpit-%1-least-x%2").arg(cockpit::rawValue(kind), scale));
                figures[cockpit::rawValue(kind) + scale] = whiteTypeHeight(card);
            }
            auto* agenda = qobject_cast<MeetingAgendaCanvasView*>(m_hud->agendaView());
            QVERIFY(agenda);
            agenda->inputField()->setText(QStringLiteral("Budget"));
            agenda->addItem();
            agenda->ensurePolished();
            agenda->inputField()->ensurePolished();
            auto* box = agenda->findChild<QCheckBox*>();
            QVERIFY(box);
            box->ensurePolished();
            agendaSizes[QStringLiteral("input") + scale] = agenda->inputField()->font().pointSizeF();
            agendaSizes[QStringLiteral("box") + scale] =
                box->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box);
            for (QLabel* label : agenda->findChildren<QLabel*>()) {
                label->ensurePolished();
                agendaSizes[label->text().left(6) + scale] = label->font().pointSizeF();
            }
            agenda->deleteItem(0);
        }
        for (const QString& kind : {QStringLiteral("pomodoro"), QStringLiteral("hard_stop")})
            QVERIFY2(figures[kind + "2"] >= 1.8 * figures[kind + "1"],
                     qPrintable(QStringLiteral("%1: %2 px at 1, %3 px at 2")
                                    .arg(kind)
                                    .arg(figures[kind + "1"])
                                    .arg(figures[kind + "2"])));
        QVERIFY(agendaSizes.size() >= 6);
        for (auto it = agendaSizes.cbegin(); it != agendaSizes.cend(); ++it)
            if (it.key().endsWith(u'1') && !it.key().endsWith(QLatin1String("box1")))
                QVERIFY2(qFuzzyCompare(agendaSizes.value(it.key().chopped(1) + "2"), 2 * it.value()),
                         qPrintable(it.key()));
        QVERIFY(agendaSizes[QStringLiteral("box2")] >= 1.8 * agendaSizes[QStringLiteral("box1")]);
    }

    void theCockpitIsAsTallAsItsCardsNeed_data()
    {
        using Cards = std::vector<CockpitWindow::CardHeight>;
        QTest::addColumn<Cards>("cards");
        QTest::addColumn<double>("screen");
        QTest::addColumn<double>("needed");
        const double t = CockpitWindow::dividerThickness;
        QTest::newRow("none") << Cards{} << 1000.0 << 272.0;
        QTest::newRow("one assistant") << Cards{{false, false}} << 1000.0 << 272.0;
        QTest::newRow("assistant and pomodoro")
            << Cards{{false, false}, {false, true}} << 1000.0 << 38 + 222 + 142 + t + 12;
        QTest::newRow("collapsed card") << Cards{{true, false}} << 1000.0 << 78.0;
        QTest::newRow("capped on a 600 screen")
            << Cards{{false, false}, {false, false}, {false, true}} << 600.0 << 510.0;
    }
    void theCockpitIsAsTallAsItsCardsNeed()
    {
        using Cards = std::vector<CockpitWindow::CardHeight>;
        QFETCH(Cards, cards);
        QFETCH(double, screen);
        QFETCH(double, needed);
        QCOMPARE(CockpitWindow::neededHeight(cards, screen), needed);
    }

    // Every decision about the height leaves its log line: resized, kept, or capped by the screen.
    void theCockpitGrowsForCardsButOnlyShrinksWhenACardCollapses()
    {
        QStringList lines;
        Logger::setTestSink([&lines](const LogEntry& entry) {
            if (entry.message.startsWith(QLatin1String("applyOccupantBasedMinHeight")))
                lines << entry.message;
        });
        const auto unhook = qScopeGuard([] { Logger::setTestSink(nullptr); });
        CockpitWindow window;
        window.setScreenFrame(QRectF(100, 100, 380, 262));
        QLabel a, b, c, d;
        window.addOrReplaceSection(CockpitCardKind::aiAssistant, QStringLiteral("AI Assistant"), &a, [] {});
        QCOMPARE(window.screenFrame(), QRectF(100, 100, 380, 272)); // grown upwards: bottom kept
        QCOMPARE(
            lines.value(0),
            QStringLiteral("applyOccupantBasedMinHeight · resized frame=(100, 100, 380, 272) (force=false)"));
        window.setScreenFrame(QRectF(100, 100, 380, 700));
        lines.clear();
        window.addOrReplaceSection(CockpitCardKind::pomodoro, QStringLiteral("Pomodoro"), &b, [] {});
        QCOMPARE(window.screenFrame().height(), 700.0);
        const double both = 38 + 222 + 142 + CockpitWindow::dividerThickness + 12;
        QCOMPARE(lines.value(0), QStringLiteral("applyOccupantBasedMinHeight · no resize · count=2 "
                                                "collapsed=false needed=%1 actual=700 force=false")
                                     .arg(both));
        window.sections().at(CockpitCardKind::aiAssistant)->applyCollapsed(true);
        const double needed = 38 + 28 + 142 + CockpitWindow::dividerThickness + 12;
        QCOMPARE(window.screenFrame(), QRectF(100, 100 + 700 - needed, 380, needed)); // top edge kept
        QVERIFY2(lines.last().endsWith(QLatin1String("(force=true)")), qPrintable(lines.last()));
        window.removeSection(CockpitCardKind::pomodoro);
        QCOMPARE(window.screenFrame().height(), needed); // removing never shrinks
        window.removeSection(CockpitCardKind::aiAssistant);

        // More cards than the screen holds: the height stops at 85 % of it, and says so.
        const double visible = platform::panels::ScreenFrames::mainVisibleFrame().height();
        QVERIFY(visible > 0);
        lines.clear();
        QLabel* bodies[] = {&a, &b, &c, &d};
        const CockpitCardKind kinds[] = {CockpitCardKind::aiAssistant, CockpitCardKind::actionItems,
                                         CockpitCardKind::questionQueue, CockpitCardKind::meetingAgenda};
        for (int i = 0; i < 4; ++i)
            window.addOrReplaceSection(kinds[i], QStringLiteral("Card"), bodies[i], [] {});
        double all = 38 + 3 * CockpitWindow::dividerThickness + 12;
        for (CockpitCardKind kind : kinds)
            all += cockpit::isCompact(kind) ? 142 : 222;
        QVERIFY(all > 0.85 * visible); // 1366x768 and smaller test screens
        QVERIFY2(lines.contains(QStringLiteral("applyOccupantBasedMinHeight · capping needed=%1 → %2 for "
                                               "screen=%3")
                                    .arg(all)
                                    .arg(0.85 * visible)
                                    .arg(visible)),
                 qPrintable(lines.join(QLatin1Char('\n'))));
        for (CockpitCardKind kind : kinds)
            window.removeSection(kind);
    }

    void theCockpitFollowsThePhaseTheCrossAndAForcedAlpha()
    {
        CockpitController cockpit;
        QLabel body(QStringLiteral("card"));
        cockpit.addCard(CockpitCardKind::actionItems, QStringLiteral("Action Items"), &body, [] {});
        QCOMPARE(cockpit.commandedAlpha(), 0.0); // idle
        for (auto [phase, alpha] : {std::pair{MeetingPhase::foreground, 1.0},
                                    {MeetingPhase::background, 0.45},
                                    {MeetingPhase::preMeeting, 0.0},
                                    {MeetingPhase::postMeeting, 0.0}}) {
            cockpit.setMeetingPhase(phase);
            QCOMPARE(cockpit.window()->alphaValue(), alpha);
            QCOMPARE(cockpit.window()->isVisible(), alpha > 0);
        }
        cockpit.setMeetingPhase(MeetingPhase::idle);
        cockpit.setForceVisible(0.4);
        QCOMPARE(cockpit.window()->alphaValue(), 0.4);
        QVERIFY(cockpit.window()->isVisible());
        cockpit.setMeetingPhase(MeetingPhase::foreground);
        cockpit.window()->closeButton()->click(); // the × beats forcing
        QCOMPARE(cockpit.commandedAlpha(), 0.0);
        QVERIFY(!cockpit.window()->isVisible());
        cockpit.setMeetingPhase(MeetingPhase::background);
        QCOMPARE(cockpit.commandedAlpha(), 0.0);
        cockpit.setMeetingPhase(MeetingPhase::idle); // entering idle clears both
        QVERIFY(!cockpit.userDismissed());
        QCOMPARE(cockpit.forceVisibleAlpha(), std::nullopt);
        cockpit.setMeetingPhase(MeetingPhase::foreground);
        QCOMPARE(cockpit.commandedAlpha(), 1.0);

        // Removing the only card keeps the window with its empty state; detaching closes it.
        cockpit.removeCard(CockpitCardKind::actionItems);
        QVERIFY(cockpit.window());
        QCOMPARE(cockpit.window()->emptyStateLabel()->text(),
                 QStringLiteral("Widgets will appear here during a meeting."));
        cockpit.detachCard(CockpitCardKind::actionItems);
        QVERIFY(!cockpit.window());
    }
};

QTEST_MAIN(TestHUDController)
#include "tst_hud_controller.moc"
