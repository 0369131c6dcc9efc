// `./run` without a configuration of its own: the stand-in agent's sample reaches the launched
// application delegate and fills the private panels, the teleprompter with its script.
#include "AppDelegate.h"
#include "CockpitController.h"
#include "CockpitWindow.h"
#include "ExtensionStatusController.h"
#include "HUDCanvasView.h"
#include "HUDController.h"
#include "PrivateHome.h"
#include "QuestionQueueCanvasView.h"
#include "TeleprompterWindow.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTest>
#include <QTextBrowser>
#include <QVBoxLayout>

using namespace std::chrono_literals;

namespace {

// Drops each request unanswered, so launching the delegate changes no system extension.
class NoExtensions : public platform::SystemExtensionManager
{
public:
    void submitRequest(std::shared_ptr<platform::SystemExtensionRequest>) override {}
};

// Looks through all top-level windows, since the test has no direct handle on the panel. Null
// means that no teleprompter is visible, which the test uses both to check its absence and to wait
// for it.
TeleprompterCanvasView* shownTeleprompter()
{
    for (QWidget* window : QApplication::topLevelWidgets())
        for (TeleprompterCanvasView* view : window->findChildren<TeleprompterCanvasView*>())
            if (view->isVisible())
                return view;
    return nullptr;
}

} // namespace

class SampleConfigurationTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    NoExtensions m_extensions;
    // Starts at the present time but moves only when the test advances it, while the agent process
    // runs in real time.
    platform::ManualClock m_clock{QDateTime::currentDateTimeUtc()};

private slots:
    void theSampleConfigurationFillsThePrivatePanels()
    {
        ExtensionStatusController::Dependencies extensions;
        extensions.manager = &m_extensions;
        extensions.listDevices = [] { return std::vector<ExtensionStatusController::CameraDevice>(); };
        ExtensionStatusController extensionStatus(extensions);
        AppDelegateConfiguration configuration;
        // The agent inherits the real environment except for a configuration path, which would
        // replace the sample if the developer has one set. The interval of 600000 ms is ten
        // minutes, far beyond the length of the test.
        configuration.agent.baseEnvironment = QProcessEnvironment::systemEnvironment();
        configuration.agent.baseEnvironment.remove(QStringLiteral("KESTRELON_AGENT_CONFIG"));
        configuration.agent.baseEnvironment.insert(QStringLiteral("KESTRELON_AGENT_INTERVAL_MS"),
                                                   QStringLiteral("600000"));
        configuration.agent.stopGrace = 1000ms;
        configuration.clock = &m_clock;
        configuration.extensionStatus = &extensionStatus;
        // Set before launching, so the delegate starts as for a user who has finished onboarding.
        platform::UserDefaults::standard().setValue(AppDelegate::onboardingCompletedKey, true);
        auto delegate = std::make_unique<AppDelegate>(std::move(configuration));
        // Keeps the instance files inside the private home, apart from those of a copy already
        // running on the machine.
        delegate->setInstanceDirectory(QDir(m_home.path()).filePath(QStringLiteral("instance")));
        delegate->applicationDidFinishLaunching();
        HUDController& hud = delegate->hud();
        // Waits in real time for the agent to start and deliver its configuration; the manual
        // clock has no influence on that.
        QTRY_VERIFY_WITH_TIMEOUT(hud.configurationCount() >= 1, 20000);
        // Launched outside a meeting: no panel shows, not even for a moment.
        QCOMPARE(hud.phase(), MeetingPhase::idle);
        QTest::qWait(100);
        QVERIFY(!shownTeleprompter());
        m_clock.advance(1250ms);
        // Announces an active meeting in the foreground. The panels are expected only from here
        // on, so the check for their absence has to come before it.
        platform::NotificationCenter::defaultCenter().post(QStringLiteral("kestrelonMeetingStateChanged"),
                                                           {{"active", true}, {"phase", "foreground"}});

        // The teleprompter shows the agent's script, not the empty-script hint.
        QTRY_VERIFY_WITH_TIMEOUT(shownTeleprompter(), 10000);
        TeleprompterCanvasView* prompter = shownTeleprompter();
        const QTextBrowser* script = prompter->findChild<QTextBrowser*>();
        QVERIFY(script);
        // The panel can be visible before its text has arrived, so the content is polled instead
        // of read once.
        QTRY_VERIFY2(script->toPlainText().contains(QStringLiteral("Thank everyone for joining.")),
                     qPrintable(script->toPlainText()));
        // The hint's label may exist as long as it is hidden; only a visible one means the script
        // is missing.
        for (const QLabel* label : prompter->findChildren<QLabel*>())
            QVERIFY(!label->isVisible() || label->text() != TeleprompterCanvasView::emptyScriptHint);

        // The Cockpit's timer and hard stop draw from their settings.
        CockpitWindow* cockpit = hud.cockpit().window();
        QTRY_VERIFY(cockpit && cockpit->isVisible());
        for (CockpitCardKind kind : {CockpitCardKind::pomodoro, CockpitCardKind::hardStop}) {
            HUDCanvasView* card = hud.dockedCanvas(kind);
            QVERIFY(card && card->isVisible());
            // A card can be visible and still have nothing to draw, so its widgets are checked as
            // well.
            QVERIFY(!card->widgets.empty());
        }
        // The Question Queue card lists the questions the agent prepared.
        QuestionQueueCanvasView* questions = nullptr;
        for (QuestionQueueCanvasView* view : cockpit->findChildren<QuestionQueueCanvasView*>())
            questions = view;
        QVERIFY(questions);
        // The questions are checked twice: first as the view holds them, then as its rows display
        // them.
        QStringList texts;
        for (const QuestionQueueItem& item : questions->items())
            texts << item.text;
        QCOMPARE(texts, (QStringList{QStringLiteral("What is the budget?"),
                                     QStringLiteral("Who owns the launch?")}));
        QStringList shown;
        for (int i = 0; i < questions->listStack()->count(); ++i)
            if (QWidget* row = questions->listStack()->itemAt(i)->widget())
                if (const auto* label = row->findChild<QLabel*>(QStringLiteral("questionLabel")))
                    shown << label->text();
        QCOMPARE(shown, (QStringList{QStringLiteral("1. What is the budget?"),
                                     QStringLiteral("2. Who owns the launch?")}));

        // Termination is announced while the delegate still exists, then it is destroyed before
        // the status controller and the clock it points to.
        delegate->applicationWillTerminate();
        delegate.reset();
    }
};

QTEST_MAIN(SampleConfigurationTest)
#include "tst_sample_configuration.moc"
