// The "kestrelon Updated" card: its two sizes and default buttons, the release-notes address,
// its buttons' effects, and the shell showing it once per new build.
#include "../camera-control/ScreenshotSupport.h"
#include "AgentControl.h"
#include "AppDelegate.h"
#include "DiagnosticWindowController.h"
#include "DeskModePreference.h"
#include "PostUpdateWindowController.h"
#include "core/BundleInfo.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"

#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <mutex>

namespace {

// Given to the AppDelegate in the shell test so that a restart request does nothing instead of
// reaching a real agent.
class NoAgent : public AgentControl
{
public:
    void restart() override {}
};

// A null notesHost, the default, leaves the host key out of the bundle info altogether. An empty
// but non-null string would still be inserted, so pass QString() to mean "not configured".
void setBuild(const QString& build, const QString& notesHost = {})
{
    QVariantMap info{{"CFBundleShortVersionString", "0.2.5"}, {"CFBundleVersion", build}};
    if (!notesHost.isNull())
        info.insert("KestrelonReleaseNotesHost", notesHost);
    platform::BundleInfo::setMainForTesting(info);
}

} // namespace

class PostUpdateWindowTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    // Filled by the opener that card() passes in, so a click on the release notes is recorded here
    // and no browser starts.
    QList<QUrl> m_opened;
    // Guards m_log, because the log sink may run on another thread while a test is counting
    // entries.
    std::mutex m_mutex;
    // Not cleared between tests, so counts add up over the whole run. A check for exactly one
    // entry holds only while a single test row logs that text.
    QStringList m_log;

    // Builds a card and shows it at once, so anything the card reads while being built must be set
    // beforehand. The opener captures this, and its true tells the card that the address was
    // opened.
    std::unique_ptr<PostUpdateWindowController> card(const QString& build)
    {
        auto c = std::make_unique<PostUpdateWindowController>(build, [this](const QUrl& url) {
            m_opened << url;
            return true;
        });
        c->showWindow();
        return c;
    }
    // Counts entries that contain the text anywhere, so a shorter text matches more messages.
    int logged(const QString& text)
    {
        std::lock_guard lock(m_mutex);
        return int(m_log.filter(text).size());
    }

private slots:
    void initTestCase()
    {
        // Home and the XDG directories move into the temporary directory before the tests touch
        // any defaults, which keeps the user's own settings from being read or wiped by init().
        qputenv("HOME", QFile::encodeName(m_home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath("config")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath("data")));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_home.filePath("runtime")));
        platform::Logger::setTestSink([this](const platform::LogEntry& e) {
            std::lock_guard lock(m_mutex);
            m_log << e.message;
        });
    }
    // Runs before every test function and every data row. Removing all keys also drops the
    // last-seen build, which is why the shell test can begin with a first launch.
    void init()
    {
        m_opened.clear();
        setBuild("231");
        platform::UserDefaults& defaults = platform::UserDefaults::standard();
        for (const QString& key : defaults.allKeys())
            defaults.remove(key);
        // The one-time desk-mode migrations are done, so the setters below are all that happens.
        defaults.setValue(DeskModePreference::migratedFromSpotlightKey, true);
        defaults.setValue(DeskModePreference::resetForMenuBarKey, true);
    }
    // The sink captures this, so it has to be removed before the test object goes away.
    void cleanupTestCase() { platform::Logger::setTestSink(nullptr); }

    // Return triggers the card's main action: desk mode for those who never tried it, else the
    // diagnostic.
    void sizeAndDefaultButtonFollowDeskModeHistory_data()
    {
        QTest::addColumn<bool>("usedDeskModeBefore");
        QTest::addColumn<int>("height");
        QTest::newRow("never used desk mode") << false << 380;
        QTest::newRow("used desk mode before") << true << 240;
    }
    void sizeAndDefaultButtonFollowDeskModeHistory()
    {
        QFETCH(bool, usedDeskModeBefore);
        QFETCH(int, height);
        if (usedDeskModeBefore)
            platform::UserDefaults::standard().setValue(DeskModePreference::hasBeenEnabledEverKey, true);
        auto c = card("231");
        int diagnostics = 0;
        // Assigned after the card is already showing, which works because the call-back is needed
        // only when the button fires.
        c->onRunDiagnostic = [&] { ++diagnostics; };
        QCOMPARE(c->window()->windowTitle(), QStringLiteral("kestrelon Updated"));
        QCOMPARE(c->window()->size(), QSize(460, height));
        // The pointer is null on the small card, so code using this button must check it first.
        QCOMPARE(c->tryDeskModeButton != nullptr, !usedDeskModeBefore);
        QVERIFY(c->window()->windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(QTest::qWaitForWindowExposed(c->window(), 30000));
        saveScreenshot(c->window(), usedDeskModeBefore ? "post_update_card" : "post_update_card_desk_mode");

        // The key goes to the window and not to a button, so this exercises whichever button is
        // the default.
        QTest::keyClick(c->window(), Qt::Key_Return);
        QVERIFY(!c->window()->isVisible());
        // Never used: 0 diagnostics and desk mode on. Used before: 1 diagnostic and desk mode
        // still off, since the "ever enabled" key alone doesn't switch it on.
        QCOMPARE(diagnostics, usedDeskModeBefore ? 1 : 0);
        QCOMPARE(DeskModePreference::enabled(), !usedDeskModeBefore);
        if (!usedDeskModeBefore) {
            QCOMPARE(DeskModePreference::source(), DeskModeSource::wholeDesktop);
            QCOMPARE(logged("Post-update card: user clicked Try Desk Mode"), 1);
        }
    }

    // Escape must close the card without triggering either main action, whatever the default
    // button is.
    void escapeDismisses()
    {
        auto c = card("231");
        int diagnostics = 0;
        c->onRunDiagnostic = [&] { ++diagnostics; };
        QVERIFY(QTest::qWaitForWindowExposed(c->window(), 30000));
        QTest::keyClick(c->window(), Qt::Key_Escape);
        QVERIFY(!c->window()->isVisible());
        QCOMPARE(diagnostics, 0);
        QVERIFY(!DeskModePreference::enabled());
    }

    void releaseNotesOpenTheBuildsPage_data()
    {
        QTest::addColumn<QString>("build");
        QTest::addColumn<QString>("configuredHost");
        QTest::addColumn<QString>("url"); // empty: nothing opens
        QTest::newRow("built-in host")
            << "231" << QString() << "https://kestrelon.com/release-notes/0.1.0-231.html";
        QTest::newRow("configured host") << "231"
                                         << "notes.example.org"
                                         << "https://notes.example.org/release-notes/0.1.0-231.html";
        // A host still holding its build-time variable counts as not configured, so the built-in
        // host is used.
        QTest::newRow("unexpanded placeholder") << "231"
                                                << "$(RELEASE_NOTES_HOST)"
                                                << "https://kestrelon.com/release-notes/0.1.0-231.html";
        // The space in "23 1" prevents an address from being made, so the click must open nothing.
        QTest::newRow("a build that makes no URL") << "23 1" << QString() << QString();
    }
    void releaseNotesOpenTheBuildsPage()
    {
        QFETCH(QString, build);
        QFETCH(QString, configuredHost);
        QFETCH(QString, url);
        setBuild(build, configuredHost);
        auto c = card(build);
        c->releaseNotesButton->click();
        // Comparing the whole list also catches a second, unwanted opening.
        QCOMPARE(m_opened, url.isEmpty() ? QList<QUrl>{} : QList<QUrl>{QUrl(url)});
        QVERIFY(c->window()->isVisible()); // the card stays
    }

    void runDiagnosticCallsBackThenCloses()
    {
        auto without = card("231");
        without->runDiagnosticButton->click(); // no call-back: only closes
        QVERIFY(!without->window()->isVisible());
        auto with = card("231");
        int diagnostics = 0;
        with->onRunDiagnostic = [&] { ++diagnostics; };
        with->runDiagnosticButton->click();
        QCOMPARE(diagnostics, 1);
        QVERIFY(!with->window()->isVisible());
    }

    // The shell: nothing at the first launch, the card at the first launch of a new build, and
    // never again for that build.
    void theShellShowsTheCardOncePerBuild()
    {
        AppDelegateConfiguration configuration;
        configuration.agentControl = std::make_shared<NoAgent>();
        AppDelegate delegate(std::move(configuration));

        delegate.maybeShowPostUpdateScreen();
        QVERIFY(!delegate.postUpdateWindowController());
        QCOMPARE(logged("First launch — recording build 231 as last-seen"), 1);
        QCOMPARE(platform::UserDefaults::standard().stringForKey("kestrelon.lastSeenBuild"), QString("231"));

        // Changing the bundle's build under the same delegate simulates an update: the stored 231
        // now differs from 232.
        setBuild("232");
        delegate.maybeShowPostUpdateScreen();
        // Borrowed from the delegate, which must keep the controller after its window closes, as
        // the pointer is used again below.
        PostUpdateWindowController* shown = delegate.postUpdateWindowController();
        QVERIFY(shown);
        QVERIFY(shown->window()->isVisible());
        QCOMPARE(shown->buildNumber(), QStringLiteral("232"));
        QCOMPARE(logged("Post-update launch detected (231 → 232) — showing verify card"), 1);
        QCOMPARE(platform::UserDefaults::standard().stringForKey("kestrelon.lastSeenBuild"), QString("232"));
        // "Run Diagnostic" opens the delegate's own diagnostic window with fresh results.
        QVERIFY(!delegate.diagnosticWindowController());
        shown->runDiagnosticButton->click();
        QVERIFY(delegate.diagnosticWindowController());
        // The controller must exist as soon as the click returns, but its window is given time to
        // appear.
        QTRY_VERIFY(delegate.diagnosticWindowController()->window()->isVisible());
        delegate.diagnosticWindowController()->window()->close();

        delegate.maybeShowPostUpdateScreen(); // the next launch of the same build
        QCOMPARE(delegate.postUpdateWindowController(), shown);
        QVERIFY(!shown->window()->isVisible());
        // The text leaves out the build numbers, so a repeat for any pair of builds would raise
        // the count above 1.
        QCOMPARE(logged("Post-update launch detected"), 1);

        setBuild(QString());
        delegate.maybeShowPostUpdateScreen(); // a bundle without a build changes nothing
        QCOMPARE(platform::UserDefaults::standard().stringForKey("kestrelon.lastSeenBuild"), QString("232"));
    }
};

// Supplies main() with the application object that widgets need. The moc include after it is
// required because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(PostUpdateWindowTest)
#include "tst_post_update_window.moc"
