#include "AgentControl.h"
#include "AppDelegate.h"
#include "PrivateHome.h"
#include "SharedProtocol.h"
#include "TokenStore.h"
#include "core/Logger.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QScopeGuard>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <sys/stat.h>

namespace {

// Records each restart request with the token file as it was at that moment.
class RecordingAgent : public AgentControl
{
public:
    void restart() override
    {
        QFile file(*TokenStore::tokenFileURL());
        tokensAtRestart << (file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>"));
    }
    QList<QByteArray> tokensAtRestart;
};

mode_t modeOf(const QString& path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The notice a failed sign-in leaves where the link brought the user, if one is shown.
QMessageBox* signInFailedNotice()
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == QLatin1String("signInFailedNotice") && window->isVisible())
            return qobject_cast<QMessageBox*>(window);
    return nullptr;
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class URLSchemeTest : public QObject
{
    Q_OBJECT
private:
    PrivateHome m_home;
    QStringList m_log;
    QString tokenPath() const { return *kestrelonAppGroupContainerURL() + QStringLiteral("/agent-token"); }

private slots:
    void initTestCase()
    {
        platform::Logger::setTestSink([this](const platform::LogEntry& e) { m_log << e.message; });
    }

    void init()
    {
        m_log.clear();
        QFile::remove(tokenPath());
        for (QWidget* window : QApplication::topLevelWidgets())
            delete window;
    }

    void handle_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QByteArray>("stored"); // empty: nothing stored, no restart
        QTest::addColumn<QString>("logged");    // a line that must appear
        QTest::addColumn<QString>("secret");    // must never appear in the log

        QTest::newRow("token") << "kestrelon://auth?token=abc123" << QByteArray("abc123\n")
                               << "Received token via kestrelon://auth (len=6)"
                               << "abc123";
        QTest::newRow("first of two") << "kestrelon://auth?token=first-tok&token=second-tok"
                                      << QByteArray("first-tok\n") << "Token written (10 bytes)"
                                      << "first-tok";
        QTest::newRow("plus and encoded plus") << "kestrelon://auth?token=a+b%2Bc" << QByteArray("a+b+c\n")
                                               << "Received token via kestrelon://auth (len=5)"
                                               << "a+b+c";
        QTest::newRow("longest") << "kestrelon://auth?token=" + QString(4096, u'k')
                                 << QByteArray(4096, 'k') + '\n'
                                 << "Token written (4097 bytes)" << QString(4096, u'k');

        const QString missing = QStringLiteral("kestrelon://auth missing token query parameter");
        QTest::newRow("empty token") << "kestrelon://auth?token=" << QByteArray() << missing << "";
        QTest::newRow("token without value") << "kestrelon://auth?token" << QByteArray() << missing << "";
        QTest::newRow("no token item")
            << "kestrelon://auth?user=tok-user" << QByteArray() << missing << "tok-user";
        QTest::newRow("no query") << "kestrelon://auth" << QByteArray() << missing << "";

        const QString rejected =
            QStringLiteral("kestrelon://auth token rejected: only visible ASCII characters, at most 4096");
        QTest::newRow("CR LF") << "kestrelon://auth?token=tok-crlf%0D%0AX-Injected:%201" << QByteArray()
                               << rejected << "tok-crlf";
        QTest::newRow("NUL") << "kestrelon://auth?token=tok-nul%00x" << QByteArray() << rejected << "tok-nul";
        QTest::newRow("tab") << "kestrelon://auth?token=tok-tab%09x" << QByteArray() << rejected << "tok-tab";
        QTest::newRow("blank") << "kestrelon://auth?token=tok-blank%20x" << QByteArray() << rejected
                               << "tok-blank";
        QTest::newRow("DEL") << "kestrelon://auth?token=tok-del%7Fx" << QByteArray() << rejected << "tok-del";
        QTest::newRow("non-ASCII") << "kestrelon://auth?token=tok-e%C3%A9" << QByteArray() << rejected
                                   << "tok-e";
        QTest::newRow("too long") << "kestrelon://auth?token=" + QString(4097, u'q') << QByteArray()
                                  << rejected << QString(64, u'q');

        QTest::newRow("capital scheme") << "KESTRELON://auth?token=tok-caps" << QByteArray()
                                        << "Ignoring non-kestrelon URL: KESTRELON://auth"
                                        << "tok-caps";
        QTest::newRow("mixed-case scheme") << "Kestrelon://auth?token=tok-mixed" << QByteArray()
                                           << "Ignoring non-kestrelon URL: Kestrelon://auth"
                                           << "tok-mixed";
        QTest::newRow("other scheme") << "https://user:pw-secret@example.test/cb?token=tok-https"
                                      << QByteArray() << "Ignoring non-kestrelon URL: https://example.test"
                                      << "tok-https";
        QTest::newRow("not a URL") << "--token=tok-arg" << QByteArray()
                                   << "Ignoring non-kestrelon URL: (none)://"
                                   << "tok-arg";
        QTest::newRow("capital host")
            << "kestrelon://Auth?token=tok-host" << QByteArray() << "Unknown kestrelon host: Auth"
            << "tok-host";
        // Goes to the waiting Microsoft sign-in; with none waiting it is dropped.
        QTest::newRow("microsoft callback") << "kestrelon://oauth/microsoft?code=tok-code" << QByteArray()
                                            << "sign-in callback ignored: no sign-in is waiting"
                                            << "tok-code";
        QTest::newRow("no host") << "kestrelon:auth?token=tok-nohost" << QByteArray()
                                 << "Unknown kestrelon host: (nil)"
                                 << "tok-nohost";
    }

    void handle()
    {
        QFETCH(QString, url);
        QFETCH(QByteArray, stored);
        QFETCH(QString, logged);
        QFETCH(QString, secret);
        auto agent = std::make_shared<RecordingAgent>();
        AppDelegate delegate(agent);

        delegate.application({url});

        QVERIFY2(m_log.contains(logged), qPrintable(m_log.join(u'\n')));
        if (!secret.isEmpty())
            for (const QString& line : std::as_const(m_log))
                QVERIFY2(!line.contains(secret), qPrintable(line));
        QVERIFY(!m_log.join(u'\n').contains(QLatin1String("pw-secret")));
        // A sign-in link that does not take is said to the user who followed it, without its token.
        const bool unusableSignIn = logged.startsWith(QLatin1String("kestrelon://auth"));
        QMessageBox* notice = signInFailedNotice();
        QCOMPARE(notice != nullptr, unusableSignIn);
        if (notice) {
            QVERIFY2(notice->text().contains(QLatin1String("no usable token")), qPrintable(notice->text()));
            QVERIFY(secret.isEmpty() || !notice->text().contains(secret));
        }
        if (stored.isEmpty()) {
            QVERIFY(!QFile::exists(tokenPath()));
            QCOMPARE(agent->tokensAtRestart.size(), 0);
        } else {
            QCOMPARE(contents(tokenPath()), stored);
            QCOMPARE(agent->tokensAtRestart, QList<QByteArray>{stored});
        }
    }

    void tokenFileIsPrivateWhateverWasThereBefore()
    {
        QDir().mkpath(*kestrelonAppGroupContainerURL());
        QFile old(tokenPath());
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("an older and much longer token\n");
        old.close();
        QVERIFY(::chmod(QFile::encodeName(tokenPath()).constData(), 0644) == 0);

        const mode_t saved = ::umask(0);
        AppDelegate delegate;
        delegate.handle(QStringLiteral("kestrelon://auth?token=fresh"));
        ::umask(saved);

        QCOMPARE(contents(tokenPath()), QByteArray("fresh\n"));
        QCOMPARE(modeOf(tokenPath()), mode_t(0600));
        QCOMPARE(modeOf(*kestrelonAppGroupContainerURL()), mode_t(0700));
        QCOMPARE(QDir(*kestrelonAppGroupContainerURL()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("agent-token")});
        QCOMPARE(TokenStore::read(), std::optional<QString>(QStringLiteral("fresh")));
    }

    void severalURLsAreHandledInOrder()
    {
        auto agent = std::make_shared<RecordingAgent>();
        AppDelegate delegate(agent);
        delegate.application({QStringLiteral("kestrelon://auth?token=one"),
                              QStringLiteral("kestrelon://elsewhere"),
                              QStringLiteral("kestrelon://auth?token=two")});
        QCOMPARE(agent->tokensAtRestart, (QList<QByteArray>{"one\n", "two\n"}));
        QCOMPARE(contents(tokenPath()), QByteArray("two\n"));
    }

    void unusableContainerStoresNothingAndKeepsTheAgent()
    {
        const QString container = *kestrelonAppGroupContainerURL();
        QDir().mkpath(container);
        QVERIFY(::chmod(QFile::encodeName(container).constData(), 0777) == 0);
        auto agent = std::make_shared<RecordingAgent>();
        AppDelegate delegate(agent);
        delegate.handle(QStringLiteral("kestrelon://auth?token=unsafe-place"));
        QVERIFY(::chmod(QFile::encodeName(container).constData(), 0700) == 0);

        QVERIFY(m_log.contains(QStringLiteral("App group container not available — check entitlements")));
        QVERIFY(!QFile::exists(tokenPath()));
        QVERIFY(agent->tokensAtRestart.isEmpty());
        // The user followed a sign-in link: they are told it did not take, not only the log.
        QMessageBox* notice = signInFailedNotice();
        QVERIFY(notice);
        QVERIFY(notice->text().contains(QStringLiteral("could not store the sign-in")));
        QVERIFY(!notice->text().contains(QStringLiteral("unsafe-place")));
    }

    // A folder (or fifo, or link) at the token's name made every sign-in fail: it is kept aside,
    // logged, and the sign-in goes through.
    void aFolderAtTheTokenIsKeptAsideAndTheSignInWorks()
    {
        QVERIFY(QDir().mkpath(tokenPath() + QStringLiteral("/inside")));
        const auto cleanUp = qScopeGuard([this] { QDir(tokenPath()).removeRecursively(); });
        auto agent = std::make_shared<RecordingAgent>();
        AppDelegate delegate(agent);
        delegate.handle(QStringLiteral("kestrelon://auth?token=after-folder"));

        QCOMPARE(contents(tokenPath()), QByteArray("after-folder\n"));
        QCOMPARE(agent->tokensAtRestart, (QList<QByteArray>{"after-folder\n"}));
        const QString kept = *kestrelonAppGroupContainerURL() + QStringLiteral("/agent-token.unusable");
        QVERIFY(QFileInfo(kept + QStringLiteral("/inside")).isDir());
        QVERIFY2(!m_log.filter(kept).isEmpty(), qPrintable(m_log.join(u'\n')));
        QVERIFY(!signInFailedNotice());
        QVERIFY(QDir(kept).removeRecursively());
    }

    void readerRejectsATamperedFile()
    {
        QDir().mkpath(*kestrelonAppGroupContainerURL());
        QFile file(tokenPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("abc\r\nX-Injected: 1\n");
        file.close();
        QVERIFY(!TokenStore::read());
        QFile::remove(tokenPath());
        QVERIFY(!TokenStore::read());
    }
};

QTEST_MAIN(URLSchemeTest)
#include "tst_url_scheme.moc"
