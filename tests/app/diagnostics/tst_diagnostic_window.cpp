// The diagnostic window: summary line, rows and fix buttons, the delayed re-run after a fix,
// the recovery actions, the report on the clipboard and in the support e-mail, and breadcrumbs.
#include "../shell/PrivateHome.h"

#include "AppDelegate.h"
#include "AppEnvironment.h"
#include "DiagnosticChecks.h"
#include "DiagnosticWindowController.h"
#include "EnterInMessageBox.h"
#include "core/Clock.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

using namespace std::chrono_literals;

namespace {

// The texts are derived from the id, so rows can be recognised by it. Fix and label are separate
// arguments, which lets a test give one without the other.
DiagnosticResult make(const QString& id, DiagnosticStatus status, std::optional<QString> hint = std::nullopt,
                      std::function<bool()> fix = {}, std::optional<QString> fixLabel = std::nullopt)
{
    DiagnosticResult r;
    r.id = id;
    r.title = QStringLiteral("Title of ") + id;
    r.status = status;
    r.summary = QStringLiteral("Summary of ") + id;
    r.hint = std::move(hint);
    r.fixAction = std::move(fix);
    r.fixActionLabel = std::move(fixLabel);
    return r;
}

// One breadcrumb as the controller sent it, kept so that its text and data can be compared
// afterwards.
struct Breadcrumb
{
    QString category;
    QString message;
    QVariantMap data;
};

} // namespace

// Controllers here are built on dependencies(), whose functions record what the window asks for
// instead of doing it. A test sets m_next, acts on the controller or its buttons, moves the clock,
// and then compares the records. A controller is local to its test, so the functions that capture
// this object never outlive it.
class DiagnosticWindowTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home; // the real catalogue reads and migrates preferences
    // Not set back between tests, which is fine because they only use intervals; the window's
    // delays pass only when a test advances it.
    platform::ManualClock m_clock;
    // Read at the moment of each run, so a test can change it between two runs to play a desktop
    // that has changed.
    std::vector<DiagnosticCategoryGroup> m_next; // what the next run answers
    int m_runs = 0;
    QList<Breadcrumb> m_breadcrumbs;
    QList<QUrl> m_urls;
    QStringList m_calls;
    bool m_confirm = false;

    DiagnosticWindowController::Dependencies dependencies()
    {
        DiagnosticWindowController::Dependencies d;
        d.runAllByCategory = [this] {
            ++m_runs;
            return m_next;
        };
        d.breadcrumb = [this](const QString& category, const QString& message, const QVariantMap& data) {
            m_breadcrumbs << Breadcrumb{category, message, data};
        };
        d.openURL = [this](const QUrl& url) {
            m_urls << url;
            return true;
        };
        // Question, button label and action all go into the same list, so its order shows that the
        // question came before the action. The middle argument is not recorded.
        d.confirm = [this](const QString& message, const QString&, const QString& confirm) {
            m_calls << QStringLiteral("confirm ") + message + QStringLiteral(" / ") + confirm;
            return m_confirm;
        };
        // The text holds an ampersand, a number sign and a line feed, which have their own meaning
        // in a URL or need encoding there; the support mail test relies on them.
        d.report = [](const std::vector<DiagnosticResult>& results) {
            QStringList ids;
            for (const auto& r : results)
                ids << r.id + QLatin1Char('=') + rawValue(r.status);
            return QStringLiteral("# report & more #1\n") + ids.join(QLatin1Char(' '));
        };
        d.restartExtension = [this] { m_calls << QStringLiteral("restartExtension"); };
        d.relaunch = [this] { m_calls << QStringLiteral("relaunch"); };
        d.resetPreflight = [this] { m_calls << QStringLiteral("resetPreflight"); };
        d.clock = &m_clock;
        return d;
    }

    // Gives the rows as plain texts, with "# " in front of category headers to tell them from
    // titles. It relies on findChildren returning the labels in the order the rows were built;
    // marks and hints are skipped.
    static QStringList rowTexts(const DiagnosticWindowController& controller)
    {
        QStringList texts;
        const auto labels = controller.rowsWidget()->findChildren<QLabel*>();
        for (QLabel* label : labels)
            if (label->objectName() == QLatin1String("categoryHeader"))
                texts << QStringLiteral("# ") + label->text();
            else if (label->objectName() == QLatin1String("title"))
                texts << label->text();
        return texts;
    }
    // Look the buttons up again after each run, because a re-run rebuilds the rows and the old
    // buttons go with them.
    static QList<QPushButton*> fixButtons(const DiagnosticWindowController& controller)
    {
        return controller.rowsWidget()->findChildren<QPushButton*>(QStringLiteral("fixButton"));
    }
    // QVERIFY in here only leaves this helper: a failed save marks the test as failed, but the
    // caller carries on.
    static void saveScreenshot(QWidget* window, const QString& name)
    {
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        QDir().mkpath(dir);
        QVERIFY(window->grab().save(dir + QLatin1Char('/') + name));
    }

private slots:
    // Qt Test calls this before each test function and before each data row, so counts and lists
    // start from nothing every time.
    void init()
    {
        m_next.clear();
        m_runs = 0;
        m_breadcrumbs.clear();
        m_urls.clear();
        m_calls.clear();
        m_confirm = false;
    }

    void summaryText_data()
    {
        QTest::addColumn<int>("ok");
        QTest::addColumn<int>("warning");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("all ok") << 18 << 0 << 0 << "Diagnostic: 18 ok";
        // Worst first: errors, then warnings, then ok. A count of zero is left out for errors and
        // warnings, while ok is printed even as 0, as the rows below show.
        QTest::newRow("mixed") << 15 << 2 << 1 << "Diagnostic: 1 error \u00B7 2 warnings \u00B7 15 ok";
        // The noun follows its own count, so "3 errors" and "1 warning" stand side by side.
        QTest::newRow("plural errors, one warning")
            << 0 << 1 << 3 << "Diagnostic: 3 errors \u00B7 1 warning \u00B7 0 ok";
        QTest::newRow("nothing") << 0 << 0 << 0 << "Diagnostic: 0 ok";
    }
    void summaryText()
    {
        QFETCH(int, ok);
        QFETCH(int, warning);
        QFETCH(int, error);
        QFETCH(QString, text);
        QCOMPARE(DiagnosticWindowController::summaryText({ok, warning, error}), text);
    }

    void theFirstOpeningRunsOnceAndSendsTwoBreadcrumbs()
    {
        m_next = {{QStringLiteral("Agent"),
                   {make(QStringLiteral("agent.running"), DiagnosticStatus::error),
                    make(QStringLiteral("agent.token"), DiagnosticStatus::ok)}},
                  {QStringLiteral("Features"),
                   {make(QStringLiteral("ai.provider_keys"), DiagnosticStatus::warning),
                    make(QStringLiteral("feature.deskmode"), DiagnosticStatus::warning)}}};
        DiagnosticWindowController controller(dependencies());
        // Building the controller already runs the checks and sends the first breadcrumb, though
        // the window is not shown yet.
        QCOMPARE(m_runs, 1);
        QVERIFY(!controller.window()->isVisible());
        QCOMPARE(m_breadcrumbs.size(), 1);
        // Results handed in are displayed as they are: the run count stays at 1, but the opening
        // sends its own breadcrumb.
        controller.showWithResults(DiagnosticEngine::flatten(m_next));
        QCOMPARE(m_runs, 1);
        QVERIFY(controller.window()->isVisible());
        QCOMPARE(controller.window()->windowTitle(), QStringLiteral("kestrelon Diagnostic"));
        QCOMPARE(m_breadcrumbs.size(), 2);
        // A reference into the list, so it must not be used after the re-run below adds another
        // entry.
        const Breadcrumb& b = m_breadcrumbs.last();
        QCOMPARE(b.category, QStringLiteral("diagnostic"));
        QCOMPARE(b.message, QStringLiteral("Doctor opened — 1 ok / 2 warn / 1 err"));
        QCOMPARE(b.data.value("ok").toInt(), 1);
        QCOMPARE(b.data.value("warning").toInt(), 2);
        QCOMPARE(b.data.value("error").toInt(), 1);
        // Only results that are not ok are listed, as id and status joined by commas in display
        // order; agent.token is ok and therefore missing.
        QCOMPARE(b.data.value("problem_checks").toString(),
                 QStringLiteral("agent.running:error,ai.provider_keys:warning,feature.deskmode:warning"));
        QCOMPARE(controller.summaryLabel()->text(),
                 QStringLiteral("Diagnostic: 1 error \u00B7 2 warnings \u00B7 1 ok"));

        m_next = {{QStringLiteral("Agent"), {make(QStringLiteral("agent.token"), DiagnosticStatus::ok)}}};
        controller.rerunClicked();
        // With nothing wrong the key is left out altogether rather than sent empty.
        QVERIFY(!m_breadcrumbs.last().data.contains(QStringLiteral("problem_checks")));
    }

    void givenResultsAreGroupedByTheCatalogue_data()
    {
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QStringList>("rows");
        // The results carry no category of their own, so the window has to look each id up in the
        // real catalogue.
        QTest::newRow("catalogue order") << QStringList{"app.build", "extension.installed", "agent.running"}
                                         << QStringList{"# App & System",
                                                        "Title of app.build",
                                                        "# Camera Extension",
                                                        "Title of extension.installed",
                                                        "# Agent",
                                                        "Title of agent.running"};
        // agent.token comes first, so Agent leads, and agent.running joins it although app.build
        // stands between them.
        QTest::newRow("first appearance decides")
            << QStringList{"agent.token", "app.build", "agent.running", "macos.version"}
            << QStringList{"# Agent",        "Title of agent.token", "Title of agent.running",
                           "# App & System", "Title of app.build",   "Title of macos.version"};
        // "Other" takes its place where the first unknown id appears, here between two known
        // groups, and collects later unknown ids as well.
        QTest::newRow("unknown ids under Other")
            << QStringList{"app.build", "made.up", "agent.token", "also.made.up"}
            << QStringList{"# App & System",      "Title of app.build",    "# Other",
                           "Title of made.up",    "Title of also.made.up", "# Agent",
                           "Title of agent.token"};
        QTest::newRow("nothing") << QStringList{} << QStringList{};
    }
    void givenResultsAreGroupedByTheCatalogue()
    {
        QFETCH(QStringList, ids);
        QFETCH(QStringList, rows);
        // m_next is empty at this point, so the run made by the constructor adds no rows of its
        // own.
        DiagnosticWindowController controller(dependencies());
        std::vector<DiagnosticResult> results;
        for (const QString& id : ids)
            results.push_back(make(id, DiagnosticStatus::ok));
        controller.showWithResults(results);
        QCOMPARE(rowTexts(controller), rows);
        QCOMPARE(controller.summaryLabel()->text(), QStringLiteral("Diagnostic: %1 ok").arg(ids.size()));
    }

    void rowsShowHintsAndFixesOnlyWhenComplete()
    {
        auto fix = [] { return true; };
        // Four rows for four cases: a has an empty hint, b has everything, c a label without an
        // action, d an action without a label. Only b may show a hint and a button.
        m_next = {{QStringLiteral("Features"),
                   {make(QStringLiteral("a"), DiagnosticStatus::ok, QString()),
                    make(QStringLiteral("b"), DiagnosticStatus::warning, QStringLiteral("Do this."), fix,
                         QStringLiteral("Fix B")),
                    make(QStringLiteral("c"), DiagnosticStatus::error, std::nullopt, {},
                         QStringLiteral("Label only")),
                    make(QStringLiteral("d"), DiagnosticStatus::error, std::nullopt, fix, std::nullopt)}}};
        DiagnosticWindowController controller(dependencies());
        const auto hints = controller.rowsWidget()->findChildren<QLabel*>(QStringLiteral("hint"));
        QCOMPARE(hints.size(), 1);
        QCOMPARE(hints.front()->text(), QStringLiteral("Do this."));
        const auto buttons = fixButtons(controller);
        QCOMPARE(buttons.size(), 1);
        QCOMPARE(buttons.front()->text(), QStringLiteral("Fix B"));
        QStringList marks;
        for (QLabel* mark : controller.rowsWidget()->findChildren<QLabel*>(QStringLiteral("statusMark")))
            marks << mark->text();
        // The marks follow the rows: a tick for ok, a warning sign, and a cross for each of the
        // two errors.
        QCOMPARE(marks, (QStringList{"\u2713", "\u26A0", "\u2715", "\u2715"}));
    }

    void aStartedFixReRunsTheChecksAQuarterSecondLater()
    {
        // The fix captures these two by reference, so they are declared before the controller and
        // outlive its buttons.
        int fixes = 0;
        bool answer = true;
        m_next = {
            {QStringLiteral("Agent"),
             {make(
                 QStringLiteral("agent.running"), DiagnosticStatus::error, QStringLiteral("Restart it."),
                 [&] {
                     ++fixes;
                     return answer;
                 },
                 QStringLiteral("Restart Agent"))}}};
        DiagnosticWindowController controller(dependencies());
        controller.showWithFreshResults();
        saveScreenshot(controller.window(), QStringLiteral("diagnostic-window-fix.png"));
        // One run came from the constructor and one from showing the window with fresh results.
        QCOMPARE(m_runs, 2);

        // A fix that could not start: no re-run, and the report keeps the results on screen.
        answer = false;
        fixButtons(controller).front()->click();
        // Well past the quarter second, so a re-run planned in spite of the failed fix would show
        // up in the count.
        m_clock.advance(1s);
        QCOMPARE(fixes, 1);
        QCOMPARE(m_runs, 2);
        controller.copyReportClicked();
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QStringLiteral("# report & more #1\nagent.running=error"));

        answer = true;
        // Set before the click, since the re-run reads it only when the delay is over.
        m_next = {{QStringLiteral("Agent"), {make(QStringLiteral("agent.running"), DiagnosticStatus::ok)}}};
        fixButtons(controller).front()->click();
        // Tests the edge of the delay: nothing at 249 ms, and the third run exactly at 250 ms.
        m_clock.advance(249ms);
        QCOMPARE(m_runs, 2);
        m_clock.advance(1ms);
        QCOMPARE(m_runs, 3);
        QCOMPARE(controller.summaryLabel()->text(), QStringLiteral("Diagnostic: 1 ok"));
        // One breadcrumb for each of the three runs; the failed fix and the copied report sent
        // none.
        QCOMPARE(m_breadcrumbs.size(), 3);
    }

    void rowsRebuiltMeanwhileDropTheFixesReRun()
    {
        auto fix = [] { return true; };
        m_next = {{QStringLiteral("Agent"),
                   {make(QStringLiteral("agent.running"), DiagnosticStatus::error, std::nullopt, fix,
                         QStringLiteral("Restart Agent"))}}};
        DiagnosticWindowController controller(dependencies());
        fixButtons(controller).front()->click();
        m_clock.advance(100ms);
        // Comes 100 ms into the fix's delay and replaces the rows, so the waiting re-run belongs
        // to a row that no longer counts.
        controller.rerunClicked();
        QCOMPARE(m_runs, 2);
        // Rows dropped with deleteLater normally go when the event loop gets to them. Forcing it
        // here makes the delay end after the old button is really gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Takes the clock past the 250 ms mark; the count of 2 shows that the pending re-run was
        // dropped.
        m_clock.advance(1s);
        QCOMPARE(m_runs, 2);

        // A closed window still gets its re-run.
        controller.showWithFreshResults();
        controller.window()->close();
        // The window is closed, but the controller and its rows live on, so the button still
        // works. Showing was run 3 and the re-run is run 4, which must not open the window again.
        fixButtons(controller).front()->click();
        m_clock.advance(250ms);
        QCOMPARE(m_runs, 4);
        QVERIFY(!controller.window()->isVisible());
    }

    void recoveryActionsAskFirst_data()
    {
        QTest::addColumn<int>("item");
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QStringList>("calls");
        // When the user declines, the question is the only entry; the action itself must not
        // appear.
        QTest::newRow("restart, cancelled")
            << 0 << false << QStringList{"confirm Restart Camera Extension? / Restart Extension"};
        QTest::newRow("restart") << 0 << true
                                 << QStringList{"confirm Restart Camera Extension? / Restart Extension",
                                                "restartExtension"};
        QTest::newRow("relaunch, cancelled")
            << 1 << false << QStringList{"confirm Quit and Relaunch kestrelon? / Relaunch"};
        QTest::newRow("relaunch") << 1 << true
                                  << QStringList{"confirm Quit and Relaunch kestrelon? / Relaunch",
                                                 "relaunch"};
    }
    void recoveryActionsAskFirst()
    {
        QFETCH(int, item);
        QFETCH(bool, confirm);
        QFETCH(QStringList, calls);
        m_confirm = confirm;
        DiagnosticWindowController controller(dependencies());
        const auto actions = controller.recoveryMenu()->actions();
        QCOMPARE(actions.size(), 4);
        // The position in the menu matters: restart is first and relaunch second, while the next
        // test takes the last entry for the reset. A new menu entry has to respect both.
        actions[item == 0 ? 0 : 1]->trigger();
        QCOMPARE(m_calls, calls);
        QCOMPARE(controller.recoveryMenuButton()->text(), QStringLiteral("Recovery Actions ▾"));
    }

    void theResetNoticeGivesBackTheSummaryItReplaced()
    {
        m_next = {
            {QStringLiteral("Agent"), {make(QStringLiteral("agent.running"), DiagnosticStatus::error)}}};
        DiagnosticWindowController controller(dependencies());
        // Taken before the notice appears, because this is the text the notice must give back.
        const QString before = controller.summaryLabel()->text();
        controller.recoveryMenu()->actions().last()->trigger();
        // The reset is done straight away; a question would have left a "confirm" entry in the
        // list.
        QCOMPARE(m_calls, QStringList{"resetPreflight"});
        QCOMPARE(controller.summaryLabel()->text(), DiagnosticWindowController::resetNotice);
        m_next = {{QStringLiteral("Agent"), {make(QStringLiteral("agent.running"), DiagnosticStatus::ok)}}};
        m_clock.advance(1s);
        controller.rerunClicked();
        QCOMPARE(controller.summaryLabel()->text(), QStringLiteral("Diagnostic: 1 ok"));
        // With the earlier second this makes 2.5 s since the notice appeared. By then its end has
        // put back the text from before, even though a re-run has written another summary in
        // between.
        m_clock.advance(1500ms);
        QCOMPARE(controller.summaryLabel()->text(), before);
    }

    // With no e-mail program to take the message, the button says so and names the address.
    void noMailProgramSaysSo()
    {
        m_next = {{QStringLiteral("Agent"), {make(QStringLiteral("agent.token"), DiagnosticStatus::error)}}};
        DiagnosticWindowController::Dependencies d = dependencies();
        // Answers as a desktop does when no program takes the link, and replaces the recorder that
        // would report success.
        d.openURL = [](const QUrl&) { return false; };
        DiagnosticWindowController controller(d);
        // Made before the click, because a message box shown by the click holds the code there
        // until it is answered.
        EnterInMessageBox enter;
        controller.emailButton()->click();
        QVERIFY2(enter.text->contains(QStringLiteral("No e-mail program")), qPrintable(*enter.text));
        QVERIFY2(enter.text->contains(DiagnosticChecks::supportEmailAddress()), qPrintable(*enter.text));
    }

    // With no browser for "Open Dashboard Settings" the fix says so, names the address and does
    // not count as done.
    void dashboardWithNoBrowserSaysSo()
    {
        // The checks' environment is shared by the whole process, so the test starts from its
        // defaults, and the guard below restores them whatever the outcome.
        DiagnosticChecks::resetEnvironment();
        // Names a file that is not expected to exist, so the token check fails and offers its fix.
        DiagnosticChecks::environment().tokenFile = [] {
            return std::optional<QString>(QDir::temp().filePath(QStringLiteral("kestrelon-no-token")));
        };
        DiagnosticChecks::environment().openURL = [](const QUrl&) { return false; };
        const auto cleanUp = qScopeGuard([] { DiagnosticChecks::resetEnvironment(); });
        const DiagnosticResult r = DiagnosticChecks::agentTokenPresent().runner();
        QVERIFY(r.fixAction);
        EnterInMessageBox enter;
        // False means the fix did not start; in the window that answer also keeps the re-run from
        // being planned.
        QVERIFY(!r.fixAction());
        QVERIFY2(enter.text->contains(QStringLiteral("No browser")), qPrintable(*enter.text));
        QVERIFY2(enter.text->contains(AppEnvironment::backendURL() + QStringLiteral("/settings")),
                 qPrintable(*enter.text));
    }

    void theSupportMailCarriesTheReportIntact()
    {
        m_next = {{QStringLiteral("Agent"), {make(QStringLiteral("agent.token"), DiagnosticStatus::error)}}};
        DiagnosticWindowController controller(dependencies());
        controller.emailSupportClicked();
        QCOMPARE(m_urls.size(), 1);
        const QUrl url = m_urls.front();
        QCOMPARE(url.scheme(), QStringLiteral("mailto"));
        QCOMPARE(url.path(), DiagnosticChecks::supportEmailAddress());
        const QUrlQuery query(url);
        // Exactly two items, subject and body: an ampersand left unencoded would split the report
        // into more, and a bare number sign would cut the rest off as a fragment.
        QCOMPARE(query.queryItems(QUrl::FullyDecoded).size(), 2);
        QCOMPARE(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded),
                 QStringLiteral("kestrelon diagnostic report"));
        QCOMPARE(query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded),
                 QStringLiteral(
                     "Please describe what's not working, then leave the report below intact:\n\n---\n\n"
                     "# report & more #1\nagent.token=error"));
        QCOMPARE(m_runs, 1); // the results on screen, not a new run
    }

    // "Quit and Relaunch": the new instance starts only once the old process is gone, and runs
    // the program path as given, however it is spelled.
    void theRelaunchWaitsForTheOldProcess()
    {
        QTemporaryDir dir;
        const QString marker = dir.filePath(QStringLiteral("relaunched"));
        // Spaces, quotes and a command substitution in the file name: a shell that read this as
        // part of its command line would split it or run the touch instead of starting the
        // program.
        const QString program = dir.filePath(QStringLiteral("kestrelon $(touch injected) 'x'"));
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\necho ran > '%1'\n").arg(marker).toUtf8());
        script.close();
        // The execute permission is needed, since the helper starts this file as a program.
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        QProcess oldInstance;
        // Plays the old instance. Thirty seconds is far longer than the wait below, so it ends
        // only when the test kills it.
        oldInstance.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(oldInstance.waitForStarted());
        // The helper runs detached in the current folder, where an injected command would land.
        const QString previousFolder = QDir::currentPath();
        QDir::setCurrent(dir.path());
        const bool started = AppDelegate::startRelaunchHelper(oldInstance.processId(), program);
        // The helper took over the folder when it started, so this process can go back at once,
        // and before a check that may leave the function.
        QDir::setCurrent(previousFolder);
        QVERIFY(started);
        // Gives a helper that does not wait enough time to show itself; the marker must still be
        // missing while the old process lives.
        QTest::qWait(300);
        QVERIFY(!QFile::exists(marker));

        oldInstance.kill();
        // Also collects the ended child. Until then its process id stays taken, and a helper
        // watching that id could still believe it is running.
        QVERIFY(oldInstance.waitForFinished());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("injected"))));
    }

    // The real catalogue on this machine, for a look at the window as users see it.
    void screenshotOfTheCatalogue()
    {
        DiagnosticWindowController::Dependencies d = dependencies();
        // An empty function makes the controller fall back to running the real catalogue, which
        // the count of 18 below confirms.
        d.runAllByCategory = {};
        // A do-nothing function in place of the real restart, so the machine's own camera
        // extension is left alone.
        DiagnosticChecks::environment().restartExtension = [] {};
        DiagnosticWindowController controller(std::move(d));
        controller.showWithFreshResults();
        QCOMPARE(DiagnosticEngine::flatten(controller.grouped()).size(), size_t(18));
        QCOMPARE(controller.grouped().size(), size_t(5));
        saveScreenshot(controller.window(), QStringLiteral("diagnostic-window.png"));
        // The environment is shared by the process, so the do-nothing restart is taken out again.
        DiagnosticChecks::resetEnvironment();
    }
};

// Runs under a QApplication, which the widgets, the clipboard and the window pictures need.
QTEST_MAIN(DiagnosticWindowTest)
#include "tst_diagnostic_window.moc"
