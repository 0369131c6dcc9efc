#include "AgentControl.h"
#include "AppDelegate.h"
#include "CalendarSource.h"
#include "EventKitProvider.h"
#include "FakeDesktopOpener.h"
#include "GraphPeer.h"
#include "MSGraphAuth.h"
#include "MSGraphCalendarProvider.h"
#include "MSGraphTokenStore.h"
#include "SingleInstance.h"
#include "core/BundleInfo.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "keychain/Keychain.h"
#include "net/URLPolicy.h"
#include "webauth/DesktopOpener.h"
#include "webauth/WebAuthSession.h"

#include <QDirIterator>
#include <QScopeGuard>
#include <QTemporaryDir>

namespace {

class IdleAgent : public AgentControl
{
public:
    void restart() override {}
};

// The test session's web browser: the stand-in, which hands the redirect to the real
// `kestrelon`, which forwards it to the running instance (this test) over the hand-over socket.
class Browser : public QObject
{
    Q_OBJECT
public:
    bool forgeState = false;
    int opened = 0;
public slots:
    void open(const QUrl& url)
    {
        ++opened;
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTRELON_URL_HANDLER"), QStringLiteral(KESTRELON_EXECUTABLE));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("KESTRELON_BROWSER_FORGE_STATE"),
                   forgeState ? QStringLiteral("1") : QStringLiteral("0"));
        process.setProcessEnvironment(env);
        process.setProgram(QStringLiteral(STAND_IN_BROWSER));
        process.setArguments({url.toString(QUrl::FullyEncoded)});
        process.startDetached();
    }
};

} // namespace

class MSGraphSignInTest : public QObject
{
    Q_OBJECT
    QTemporaryDir m_home;
    GraphPeer m_peer;
    Browser m_browser;
    std::unique_ptr<AppDelegate> m_delegate;
    std::unique_ptr<SingleInstance> m_instance;
    QStringList m_log;

    int linesWith(const QString& text) const
    {
        int n = 0;
        for (const QString& line : m_log)
            n += line.contains(text) ? 1 : 0;
        return n;
    }
    std::optional<MSGraphResult<MSGraphTokenBundle>> connectAndWait()
    {
        std::optional<MSGraphResult<MSGraphTokenBundle>> result;
        MSGraphAuth::connect([&](const MSGraphResult<MSGraphTokenBundle>& r) { result = r; },
                             m_peer.configuration());
        // Callers check for an answer; none within the limit stays none.
        (void)QTest::qWaitFor([&] { return result.has_value(); }, 30000);
        return result;
    }

private slots:
    void initTestCase()
    {
        // Private folders for this test: its own hand-over socket, nothing in the session's.
        for (const char* v :
             {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
            qputenv(v, QFile::encodeName(m_home.path() + QLatin1Char('/') + QLatin1String(v)));
        platform::Logger::setTestSink([this](const platform::LogEntry& e) { m_log << e.message; });
        platform::net::setLoopbackHTTPAllowed(true);
        QVERIFY(m_peer.start());
        platform::setDesktopOpenerForTesting([this](const QUrl& url) {
            m_browser.open(url);
            return true;
        });

        m_delegate = std::make_unique<AppDelegate>(std::make_shared<IdleAgent>());
        m_instance = std::make_unique<SingleInstance>(SingleInstance::defaultLockDirectory(),
                                                      platform::paths::runtimeDirectory());
        QString error;
        QCOMPARE(m_instance->claim(&error), SingleInstance::Claim::running);
        QVERIFY2(m_instance->listen(&error), qPrintable(error));
        m_instance->onURLs = [this](const QStringList& urls) { m_delegate->application(urls); };
    }
    void init()
    {
        MSGraphTokenStore::clear();
        m_browser.forgeState = false;
        m_log.clear();
    }
    void cleanupTestCase()
    {
        MSGraphTokenStore::clear();
        platform::setDesktopOpenerForTesting({});
        m_instance.reset();
        m_delegate.reset();
        platform::Logger::setTestSink({});
    }

    void signInThroughTheBrowserStoresInTheSecretService()
    {
        const auto result = connectAndWait();
        QVERIFY(result.has_value());
        QVERIFY2(result->ok(), qPrintable(result->error->description()));
        QCOMPARE(m_peer.stats().value("codeGrants").toInt(), 1);

        // Read back from the Secret Service itself.
        const auto stored = MSGraphTokenStore::load();
        QVERIFY(stored.has_value());
        QCOMPARE(stored->account, (MSGraphAccount{"user-1", "ada@example.com", "Ada"}));
        QCOMPARE(stored->accessToken, result->value->accessToken);
        QVERIFY(qAbs(QDateTime::currentDateTimeUtc().secsTo(stored->accessTokenExpiresAt) - 3599) < 60);

        // Nothing of it on disk in our folders, and nothing of it in the log.
        QDirIterator files(m_home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray content = file.readAll();
            QVERIFY2(!content.contains(stored->accessToken.toUtf8()) &&
                         !content.contains(stored->refreshToken.toUtf8()),
                     qPrintable(file.fileName()));
        }
        for (const QString& line : m_log)
            QVERIFY2(!line.contains(u'@') && !line.contains(QLatin1String("at-")) &&
                         !line.contains(QLatin1String("code-")),
                     qPrintable(line));
    }

    void forgedStateIsIgnoredAndTheSignInGoesOn()
    {
        std::optional<MSGraphResult<MSGraphTokenBundle>> forged;
        m_browser.forgeState = true;
        MSGraphAuth::connect([&](const MSGraphResult<MSGraphTokenBundle>& r) { forged = r; },
                             m_peer.configuration());
        QTRY_COMPARE_WITH_TIMEOUT(linesWith(QStringLiteral("state does not match")), 1, 30000);
        QCoreApplication::processEvents();
        QVERIFY(!forged.has_value()); // still waiting for the real redirect
        QVERIFY(platform::WebAuthSession::isWaiting());
        QVERIFY(!MSGraphTokenStore::load());

        // The user tries again: the abandoned sign-in ends as cancelled, the new one succeeds.
        m_browser.forgeState = false;
        const auto result = connectAndWait();
        QVERIFY(forged.has_value());
        QCOMPARE(forged->error->kind, MSGraphError::Kind::userCancelled);
        QVERIFY(result && result->ok());
        QVERIFY(MSGraphTokenStore::load().has_value());
        QCOMPARE(linesWith(QStringLiteral("sign-in callback ignored")), 1);
    }

    // The desktop's opener finds no browser a second after it started: the sign-in ends then as
    // one without a browser, not minutes later at its time-out.
    void aBrowserFoundMissingLaterEndsTheSignIn()
    {
        const FakeDesktopOpener opener(3);
        QVERIFY(opener.isValid());
        platform::setDesktopOpenerForTesting({});
        const auto restore = qScopeGuard([this] {
            platform::setDesktopOpenerForTesting([this](const QUrl& url) {
                m_browser.open(url);
                return true;
            });
        });
        const auto result = connectAndWait();
        QVERIFY(result.has_value());
        QVERIFY(!result->ok());
        QCOMPARE(result->error->kind, MSGraphError::Kind::browserUnavailable);
        QVERIFY(opener.link().startsWith(m_peer.configuration().authority.toString()));
        QVERIFY(!platform::WebAuthSession::isWaiting());
    }

    void calendarSourcePicksTheProvider()
    {
        CalendarSource::setCurrent(CalendarSource::outlook);
        AppDelegate delegate(std::make_shared<IdleAgent>());
        QVERIFY(dynamic_cast<MSGraphCalendarProvider*>(delegate.calendarProvider().get()));
        delegate.installCalendarObservers();
        CalendarSource::setCurrent(CalendarSource::apple);
        QVERIFY(dynamic_cast<EventKitProvider*>(delegate.calendarProvider().get()));
    }

    void callbackWithoutSignInIsIgnored()
    {
        QVERIFY(!platform::WebAuthSession::isWaiting());
        // Through the real hand-over, as any page or program could fire it.
        QProcess second;
        second.start(QStringLiteral(KESTRELON_EXECUTABLE),
                     {QStringLiteral("kestrelon://oauth/microsoft?code=stolen&state=x")});
        QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 30000);
        QCOMPARE(second.exitCode(), 0);
        QTRY_COMPARE(linesWith(QStringLiteral("no sign-in is waiting")), 1);
        QCOMPARE(linesWith(QStringLiteral("sign-in callback ignored")), 1);
        QVERIFY(!MSGraphTokenStore::load());
    }
};

QTEST_MAIN(MSGraphSignInTest)
#include "tst_msgraph_signin.moc"
