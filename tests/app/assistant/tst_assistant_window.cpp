#include "AIEngineBadge.h"
#include "AIPromptCanvasView.h"
#include "AIPromptWindowController.h"
#include "APIKeyStore.h"
#include "BrandPalette.h"
#include "CalloutCommands.h"
#include "CalloutState.h"
#include "CloudPeer.h"
#include "CockpitController.h"
#include "CockpitWindow.h"
#include "HUDController.h"
#include "../hud/HUDTestSupport.h"
#include "FeatureCounterStore.h"
#include "GlyphContrast.h"
#include "HUDWidgetVisibility.h"
#include "MeetingPreference.h"
#include "ShownText.h"
#include "TranscriptStore.h"
#include "keychain/InMemoryKeychainBackend.h"
#include "keychain/Keychain.h"
#include "panels/Panel.h"
#include "panels/ScreenFrames.h"
#include "text/TextView.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDir>
#include <QHash>
#include <QScrollArea>
#include <QScrollBar>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTest>
#include <QTimer>
#include <QToolButton>

namespace {

WidgetInfo assistantWidget(const QString& id)
{
    WidgetInfo w;
    w.id = id;
    w.kind = QStringLiteral("ai_prompt");
    w.enabled = true;
    w.size = {1, 1};
    return w;
}

QString screenshotDir()
{
    const QString dir = QDir::currentPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir;
}

QMenu* submenu(QMenu* menu, const QString& title)
{
    for (QAction* a : menu->actions())
        if (a->text() == title)
            return a->menu();
    return nullptr;
}

QAction* item(QMenu* menu, const QString& title)
{
    for (QAction* a : menu->actions())
        if (a->text() == title)
            return a;
    return nullptr;
}

qint64 counted(const QString& name)
{
    return FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>()).value(name);
}

} // namespace

class TstAssistantWindow : public QObject
{
    Q_OBJECT

    CloudPeer m_peer;
    QTemporaryDir m_home;
    std::optional<assistant::QuestionSnapshot> m_question;
    int m_dismissals = 0;

private slots:
    void initTestCase()
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/data")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/config")));
        // The "scripted" reply: long enough to scroll in the card.
        QString reply;
        for (int i = 1; i <= 30; ++i)
            reply += QStringLiteral("%1. A point the meeting made, worth a line of its own.\n\n").arg(i);
        qputenv("KESTRELON_FAKE_CLOUD_REPLY", (reply + QStringLiteral("Last line of the reply.")).toUtf8());
        platform::panels::Panel::setAnimationsEnabled(false);
        QVERIFY(m_peer.start());
        platform::Keychain::setBackendForTesting(std::make_shared<platform::InMemoryKeychainBackend>());
        QVERIFY(APIKeyStore::set(QStringLiteral("sk-ant-test-key"), QStringLiteral("anthropic")));
        AIClientFactory::setEndpointForTesting(QStringLiteral("anthropic"),
                                               QUrl(m_peer.base() + QStringLiteral("/ok/v1/messages")));
        auto& services = assistant::Services::shared();
        services.currentQuestion = [this] { return m_question; };
        services.dismissCurrentQuestion = [this] {
            ++m_dismissals;
            const bool had = m_question.has_value();
            m_question.reset();
            if (had)
                platform::NotificationCenter::defaultCenter().post(assistant::kestrelonQuestionDetected);
        };
        services.composeDraftPrompt = [](const QString& q, const std::optional<QString>&,
                                         const std::optional<QString>&) {
            return QStringLiteral("Draft a reply to: ") + q;
        };
    }
    void cleanupTestCase()
    {
        m_peer.stop();
        platform::Keychain::setBackendForTesting(nullptr);
        assistant::Services::shared() = {};
    }

    // On the desktop: the floating assistant opens, takes a typed question and streams its answer.
    void floatingAssistantAnswers()
    {
        MeetingPreference::setAutoShowHUD(true);
        AIPromptWindowController controller;
        controller.cachedWidgets = {assistantWidget(QStringLiteral("desk"))};
        controller.applyVisibility(); // foreground: shown at full alpha
        QVERIFY(controller.windows.count(QStringLiteral("desk")));
        AIPromptWindow* window = controller.windows.at(QStringLiteral("desk")).get();
        QVERIFY(QTest::qWaitForWindowExposed(window->panel, 30000));
        QCOMPARE(window->panel->alphaValue(), 1.0);
        QVERIFY(!window->canvas->closeButton->isHidden());
        // The frame lies inside the visible screen.
        const QRectF visible = platform::panels::ScreenFrames::mainVisibleFrame();
        QVERIFY(visible.contains(window->panel->screenFrame()));

        // Click the input line, type, press Return.
        window->canvas->grab(); // draws once, which collects the tap targets
        const auto input =
            std::find_if(window->canvas->lastHitRects.begin(), window->canvas->lastHitRects.end(),
                         [](const HitRect& h) { return h.action == QLatin1String("focus_input"); });
        QVERIFY(input != window->canvas->lastHitRects.end());
        const QPointF center(input->rect.center().x(), window->canvas->height() - input->rect.center().y());
        QTest::mouseClick(window->canvas, Qt::LeftButton, {}, center.toPoint());
        QVERIFY(window->canvas->isFocused);
        AIClientFactory::setEndpointForTesting(QStringLiteral("anthropic"),
                                               QUrl(m_peer.base() + QStringLiteral("/hold/v1/messages")));
        QTest::keyClicks(window->canvas, QStringLiteral("How did the launch go?"));
        QTest::keyClick(window->canvas, Qt::Key_Return);
        QTRY_COMPARE(window->canvas->inFlight,
                     AIPromptCanvasView::InFlight::streaming(QStringLiteral("first")));
        QVERIFY(window->panel->grab().save(screenshotDir() + QStringLiteral("/desktop-streaming.png")));
        AIClientFactory::setEndpointForTesting(QStringLiteral("anthropic"),
                                               QUrl(m_peer.base() + QStringLiteral("/ok/v1/messages")));
        QTest::keyClicks(window->canvas, QStringLiteral("And the **numbers**?"));
        QTest::keyClick(window->canvas, Qt::Key_Return);
        QTRY_COMPARE(window->canvas->messages.size(), std::size_t(3));
        QCOMPARE(window->canvas->messages[2].text, QStringLiteral("Hello world"));
        QVERIFY(window->panel->grab().save(screenshotDir() + QStringLiteral("/desktop-answered.png")));

        // Dismissing the kind hides the panel; post-meeting shows it at 0.4.
        HUDWidgetVisibility::shared().dismiss(QStringLiteral("ai_prompt"));
        QVERIFY(!window->panel->isVisible());
        HUDWidgetVisibility::shared().restoreAll();
        controller.setMeetingPhase(MeetingPhase::postMeeting);
        QTRY_VERIFY(window->panel->isVisible());
        QCOMPARE(window->commandedAlpha, 0.4);
    }

    // Collapsing keeps the top edge; the stored state comes back for the next window.
    void collapse()
    {
        AIPromptWindow window(assistantWidget(QStringLiteral("fold")));
        window.panel->setScreenFrame(QRectF(100, 100, 380, 500));
        window.panel->orderFront();
        QVERIFY(QTest::qWaitForWindowExposed(window.panel, 30000));
        const double top = window.panel->screenFrame().bottom(); // bottom-left space: the top edge
        window.canvas->collapseButton->click();
        QTRY_COMPARE(window.panel->height(), 32);
        QCOMPARE(window.panel->screenFrame().bottom(), top);
        QVERIFY(window.canvas->collapsed);
        QCOMPARE(window.canvas->collapseButton->toolTip(), QStringLiteral("Expand widget"));

        AIPromptWindow again(assistantWidget(QStringLiteral("fold")));
        again.panel->orderFront();
        QVERIFY(QTest::qWaitForWindowExposed(again.panel, 30000));
        QTRY_VERIFY(again.canvas->collapsed);
        QTRY_COMPARE(again.panel->height(), 32); // the stored state is applied once shown
        again.canvas->collapseButton->click();
        QTRY_COMPARE(again.panel->height(), 500);
    }

    void frames()
    {
        const QRectF visible = platform::panels::ScreenFrames::mainVisibleFrame();
        QVERIFY(!visible.isEmpty());
        // A saved width of 100 comes back as 260; a frame far off screen comes back on it.
        AIPromptWindow::saveFrame(QRectF(-5000, -5000, 100, 100), QStringLiteral("f"));
        const auto loaded = AIPromptWindow::loadFrame(QStringLiteral("f"));
        QVERIFY(loaded);
        QCOMPARE(loaded->size(), QSizeF(260, 280));
        QVERIFY(visible.contains(*loaded));
        QVERIFY(!AIPromptWindow::loadFrame(QStringLiteral("never")));
        QVERIFY(visible.contains(AIPromptWindow::defaultFrame()));
        const QRectF huge = AIPromptWindow::clampOnScreen(QRectF(visible.x(), visible.y(), 1e5, 1e5));
        QCOMPARE(huge, visible);
    }

    // The context menu puts conversation text on the callout slots the camera shows.
    void calloutMenu()
    {
        CalloutState::shared().clearAll();
        AIPromptCanvasView canvas;
        canvas.resize(380, 460);
        canvas.setWidget(assistantWidget(QStringLiteral("menu")));
        canvas.messages = {{QStringLiteral("user"), QStringLiteral("q"), {}, {}},
                           {QStringLiteral("assistant"), QStringLiteral("**Ship** it"), {}, {}}};
        canvas.refreshTranscript();
        canvas.show();
        QVERIFY(QTest::qWaitForWindowExposed(&canvas, 30000));

        std::unique_ptr<QMenu> menu(canvas.makeContextMenu({}));
        QMenu* selection = submenu(menu.get(), QStringLiteral("Show Selection on Video"));
        QVERIFY(selection && !selection->isEnabled());
        QVERIFY(!submenu(menu.get(), QStringLiteral("Clear Callout")));
        QVERIFY(submenu(menu.get(), QStringLiteral("Show Emoji on Video…"))->isEnabled());
        QCOMPARE(submenu(menu.get(), QStringLiteral("Show Emoji on Video…"))->actions().at(0)->text(),
                 CalloutCommands::slotNames().value(QStringLiteral("callout-1")) + QStringLiteral("…"));
        // The last response goes up as its Markdown source.
        int changes = 0;
        auto token = platform::NotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(kestrelonCalloutChanged), [&](const platform::Notification&) { ++changes; });
        submenu(menu.get(), QStringLiteral("Show Last Response on Video"))->actions().at(2)->trigger();
        QCOMPARE(CalloutState::shared().content(QStringLiteral("callout-3"))->text,
                 QStringLiteral("**Ship** it"));
        QVERIFY(changes > 0);

        // A selection goes up as the rendered text.
        QTextCursor cursor(canvas.textView->document());
        const int start = canvas.textView->document()->toPlainText().indexOf(QStringLiteral("Ship"));
        cursor.setPosition(start);
        cursor.setPosition(start + 7, QTextCursor::KeepAnchor);
        canvas.textView->setTextCursor(cursor);
        menu.reset(canvas.makeContextMenu({}));
        QVERIFY(submenu(menu.get(), QStringLiteral("Show Selection on Video"))->isEnabled());
        QVERIFY(submenu(menu.get(), QStringLiteral("Show Selection on Video"))->actions().at(2)->isChecked());
        submenu(menu.get(), QStringLiteral("Show Selection on Video"))->actions().at(0)->trigger();
        QCOMPARE(CalloutState::shared().content(QStringLiteral("callout-1"))->text,
                 QStringLiteral("Ship it"));

        // Clear Callout: only filled slots enabled, and All Slots.
        menu.reset(canvas.makeContextMenu({}));
        QMenu* clear = submenu(menu.get(), QStringLiteral("Clear Callout"));
        QVERIFY(clear);
        QVERIFY(clear->actions().at(0)->isEnabled() && !clear->actions().at(1)->isEnabled());
        item(clear, QStringLiteral("All Slots"))->trigger();
        QVERIFY(!CalloutState::shared().content(QStringLiteral("callout-1")));

        // The transcript item explains why it is off.
        TranscriptStore::shared().clear();
        MeetingPreference::setTranscriptionEnabled(true);
        menu.reset(canvas.makeContextMenu({}));
        QAction* transcript = item(menu.get(), QStringLiteral("Use Meeting Transcript as Context"));
        QVERIFY(transcript && !transcript->isEnabled());
        QCOMPARE(transcript->toolTip(), QStringLiteral("No transcript captured this meeting"));
        MeetingPreference::setTranscriptionEnabled(false);
        menu.reset(canvas.makeContextMenu({}));
        QVERIFY(item(menu.get(), QStringLiteral("Use Meeting Transcript as Context"))
                    ->toolTip()
                    .startsWith(QStringLiteral("Enable Settings → General")));
    }

    void questionPill()
    {
        FeatureCounterStore::shared().snapshotAndReset();
        AIPromptCanvasView canvas;
        canvas.resize(380, 460);
        canvas.setWidget(assistantWidget(QStringLiteral("pill")));
        m_question = assistant::QuestionSnapshot{QStringLiteral("Can you share the timeline?")};
        platform::NotificationCenter::defaultCenter().post(assistant::kestrelonQuestionDetected);
        QVERIFY(canvas.currentQuestion);
        QVERIFY(!canvas.questionPillContainer->isHidden());
        QCOMPARE(canvas.questionPillLabel->text(), QStringLiteral("“Can you share the timeline?”"));
        // A replacement while shown counts nothing more.
        const QString long81 = QString(81, QLatin1Char('x'));
        m_question = assistant::QuestionSnapshot{long81};
        platform::NotificationCenter::defaultCenter().post(assistant::kestrelonQuestionDetected);
        QCOMPARE(counted(QStringLiteral("question_pill_shown")), 1);
        canvas.questionPillDraftBtn->click();
        QVERIFY(canvas.questionPillContainer->isHidden());
        QCOMPARE(canvas.messages.at(0).displayHeader,
                 std::optional<QString>(QStringLiteral("❓ Drafting reply to: ") +
                                        QString(77, QLatin1Char('x')) + QStringLiteral("…")));
        QCOMPARE(canvas.messages.at(0).text, QStringLiteral("Draft a reply to: ") + long81);
        QTRY_COMPARE(canvas.messages.size(), std::size_t(2));
        // The header alone shows for that turn, not the prompt.
        QVERIFY(!canvas.textView->attributedText().string().contains(QStringLiteral("Draft a reply to")));
        // × without a question still counts and asks the store to dismiss.
        const int before = m_dismissals;
        canvas.questionPillDismissBtn->click();
        QCOMPARE(m_dismissals, before + 1);
        QCOMPARE(counted(QStringLiteral("question_pill_dismiss")), 1);
    }

    // A question heard in the meeting and a model's follow-up chips are shown as written.
    void transcriptAndModelTextIsShownAsWritten()
    {
        AIPromptCanvasView canvas;
        canvas.resize(380, 460);
        canvas.setWidget(assistantWidget(QStringLiteral("pill")));
        m_question = assistant::QuestionSnapshot{shown::markup};
        platform::NotificationCenter::defaultCenter().post(assistant::kestrelonQuestionDetected);
        QVERIFY(canvas.currentQuestion);
        QVERIFY(shown::text(canvas.questionPillLabel).contains(shown::markup));
        QCOMPARE(shown::toolTip(canvas.questionPillLabel->toolTip()), shown::markup);
        canvas.setFollowUpChips({shown::markup, QStringLiteral("Plain chip")});
        QStringList tips;
        for (const QPushButton* chip : canvas.findChildren<QPushButton*>())
            if (chip->property("chipTag").isValid())
                tips << shown::toolTip(chip->toolTip());
        tips.sort();
        QCOMPARE(tips, (QStringList{shown::markup, QStringLiteral("Plain chip")}));
        canvas.questionPillDismissBtn->click();
    }

    // Two assistants show the same question: it is counted, fed back and timed out once.
    void questionPillWithTwoCanvases()
    {
        FeatureCounterStore::shared().snapshotAndReset();
        AIPromptCanvasView first, second;
        first.setWidget(assistantWidget(QStringLiteral("two-a")));
        second.setWidget(assistantWidget(QStringLiteral("two-b")));
        m_question = assistant::QuestionSnapshot{QStringLiteral("Who owns the budget?")};
        platform::NotificationCenter::defaultCenter().post(assistant::kestrelonQuestionDetected);
        QVERIFY(first.currentQuestion && second.currentQuestion);
        QCOMPARE(counted(QStringLiteral("question_pill_shown")), 1);
        const int timers =
            int(first.questionPillAutoDismissTimer && first.questionPillAutoDismissTimer->isActive()) +
            int(second.questionPillAutoDismissTimer && second.questionPillAutoDismissTimer->isActive());
        QCOMPARE(timers, 1);
        // Dismissed, then asked again: shown once more.
        assistant::Services::shared().dismissCurrentQuestion();
        QVERIFY(!first.currentQuestion && !second.currentQuestion);
        m_question = assistant::QuestionSnapshot{QStringLiteral("Who owns the budget?")};
        platform::NotificationCenter::defaultCenter().post(assistant::kestrelonQuestionDetected);
        QCOMPARE(counted(QStringLiteral("question_pill_shown")), 1);
        m_question.reset();
        platform::NotificationCenter::defaultCenter().post(assistant::kestrelonQuestionDetected);
    }

    // In a full Cockpit, as a meeting shows it, at each font scale: after Enter the answer comes
    // into view, an error is readable whole and a long reply scrolls inside the card to its end.
    void cockpitCardShowsItsAnswer_data()
    {
        QTest::addColumn<QString>("scale");
        for (const char* scale : {"1", "1.5", "2"})
            QTest::newRow(scale) << QString::fromLatin1(scale);
    }
    void cockpitCardShowsItsAnswer()
    {
        QFETCH(QString, scale);
        HUDWidgetVisibility::shared().restoreAll();
        MeetingPreference::setAutoShowHUD(true);
        HUDController::Controllers controllers;
        controllers.aiPrompt = std::make_unique<AIPromptWindowController>();
        HUDController hud(std::move(controllers));
        hud.start();
        hud.applyLaunchPhase(MeetingPhase::idle);
        hud.setMeetingPhase(MeetingPhase::foreground);
        const WidgetConfig config{{QStringLiteral("font_scale"), JSONValue::string(scale)}};
        std::vector<WidgetInfo> widgets;
        for (const char* kind : {"pomodoro", "hard_stop", "agenda", "question_queue", "ai_prompt", "sentiment"})
            widgets.push_back(hudWidget(QString::fromLatin1(kind), QString::fromLatin1(kind), 0.3, config));
        hud.update(widgets, HudLayout{HudLayout::panelRight});
        CockpitWindow* cockpit = hud.cockpit().window();
        QVERIFY(cockpit);
        QTRY_VERIFY(cockpit->isVisible());
        AIPromptCanvasView* card = cockpit->findChild<AIPromptCanvasView*>();
        QVERIFY(card);
        QTRY_VERIFY(card->isVisible());
        QScrollArea* stack = cockpit->findChild<QScrollArea*>(QStringLiteral("cockpitStack"));
        QVERIFY(stack);
        // In view: inside the stack's viewport, and not cut by any parent on the way (a card
        // squeezed below its body clips it).
        const auto answerInView = [&] {
            QRect answer(QPoint(0, 0), card->textView->size());
            for (QWidget* w = card->textView; w != stack->viewport(); w = w->parentWidget()) {
                if (!QRect(QPoint(0, 0), w->size()).contains(answer))
                    return false;
                answer.translate(w->pos());
            }
            return stack->viewport()->rect().contains(answer);
        };

        const QString shots = screenshotDir();
        stack->ensureWidgetVisible(card, 0, 0);
        QTest::qWait(50);

        // No key: the error comes into view and is readable whole.
        platform::Keychain::shared().remove(APIKeyStore::baseQuery(QStringLiteral("anthropic")));
        const auto restoreKey = qScopeGuard(
            [] { APIKeyStore::set(QStringLiteral("sk-ant-test-key"), QStringLiteral("anthropic")); });
        stack->verticalScrollBar()->setValue(0);
        card->handleAction(QStringLiteral("focus_input"));
        QTest::keyClicks(card, QStringLiteral("Summarise the call"));
        QTest::keyClick(card, Qt::Key_Return);
        QTRY_COMPARE(card->inFlight.kind, AIPromptCanvasView::InFlight::Kind::error);
        QTRY_VERIFY(answerInView());
        QCOMPARE(card->textView->verticalScrollBar()->maximum(), 0); // nothing cut off
        QVERIFY(card->textView->toPlainText().contains(QLatin1String("No Anthropic API key")));
        // The error's lines read at 4.5:1 on the card.
        const QTextBlock errorBlock = card->textView->document()->find(QStringLiteral("No Anthropic API key")).block();
        const QRect errorLines = card->textView->document()
                                     ->documentLayout()
                                     ->blockBoundingRect(errorBlock)
                                     .toAlignedRect()
                                     .translated(0, -card->textView->verticalScrollBar()->value());
        const double error = glyphs::contrast(card->textView->viewport()->grab(errorLines).toImage());
        QVERIFY2(error >= 4.5, qPrintable(QStringLiteral("error at %1:1").arg(error)));
        QVERIFY(cockpit->grab().save(shots + QStringLiteral("/cockpit-assistant-error-x%1.png").arg(scale)));

        // A long reply scrolls inside the card and shows its end.
        APIKeyStore::set(QStringLiteral("sk-ant-test-key"), QStringLiteral("anthropic"));
        AIClientFactory::setEndpointForTesting(QStringLiteral("anthropic"),
                                               QUrl(m_peer.base() + QStringLiteral("/scripted/v1/messages")));
        const auto restoreEndpoint = qScopeGuard([this] {
            AIClientFactory::setEndpointForTesting(QStringLiteral("anthropic"),
                                                   QUrl(m_peer.base() + QStringLiteral("/ok/v1/messages")));
        });
        stack->verticalScrollBar()->setValue(0);
        QTest::keyClicks(card, QStringLiteral("And the details?"));
        QTest::keyClick(card, Qt::Key_Return);
        QTRY_COMPARE(card->messages.size(), std::size_t(3));
        QTRY_VERIFY(answerInView());
        QScrollBar* conversation = card->textView->verticalScrollBar();
        QVERIFY(conversation->maximum() > 0);
        QTRY_COMPARE(conversation->value(), conversation->maximum());
        QVERIFY(card->textView->toPlainText().contains(QLatin1String("Last line of the reply.")));
        QVERIFY(cockpit->grab().save(shots + QStringLiteral("/cockpit-assistant-long-x%1.png").arg(scale)));
        card->clearConversation();
    }

    // The Cockpit card: the first widget only, a restore entry once dismissed, pinned by a briefing.
    void cockpitCard()
    {
        HUDWidgetVisibility::shared().restoreAll();
        CockpitController cockpit;
        AIPromptWindowController controller;
        controller.cachedWidgets = {assistantWidget(QStringLiteral("c1")),
                                    assistantWidget(QStringLiteral("c2"))};
        controller.applyCockpitMode(controller.cachedWidgets, &cockpit);
        QVERIFY(controller.cardCanvas);
        QCOMPARE(controller.cardCanvas->widget->id, QStringLiteral("c1"));
        QVERIFY(controller.windows.empty());
        controller.setMeetingPhase(MeetingPhase::preMeeting);
        CalendarEvent event;
        event.title = QStringLiteral("Planning");
        controller.injectBriefing(event, QStringLiteral("Briefing"), {QStringLiteral("Next?")});
        QCOMPARE(cockpit.forceVisibleAlpha(), std::optional<double>(1.0));
        QCOMPARE(controller.cardCanvas->followUpChips, QStringList{QStringLiteral("Next?")});
        QVERIFY(cockpit.window() && QTest::qWaitForWindowExposed(cockpit.window(), 30000));
        QVERIFY(cockpit.window()->grab().save(screenshotDir() + QStringLiteral("/cockpit-card.png")));
        controller.setMeetingPhase(MeetingPhase::background);
        QCOMPARE(cockpit.forceVisibleAlpha(), std::optional<double>());

        const QPointer<AIPromptCanvasView> closed = controller.cardCanvas;
        HUDWidgetVisibility::shared().dismiss(QStringLiteral("ai_prompt"));
        QVERIFY(!controller.cardCanvas);
        // The closed card's canvas goes with it, and any reply still streaming into it.
        QVERIFY(!closed);
        QVERIFY(cockpit.window() && cockpit.window()->dismissedRestores.count(CockpitCardKind::aiAssistant));
        cockpit.window()->dismissedRestores.at(CockpitCardKind::aiAssistant).action();
        QVERIFY(controller.cardCanvas);
        controller.applyCockpitMode({}, &cockpit);
        QVERIFY(!controller.cardCanvas);
    }
};

QTEST_MAIN(TstAssistantWindow)
#include "tst_assistant_window.moc"
