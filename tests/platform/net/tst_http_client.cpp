/*
 * Runs HTTPClient against a small HTTP server in a child process, and checks the URL rules by
 * themselves. initTestCase() starts the server and reads its port, get() turns a path into a
 * request to it, and the tests send these requests through clients that share m_queue. Whether
 * plain http to a loopback host is allowed is one switch for the whole process: tests that turn it
 * off put it back on at their end, because the others cannot reach the server without it.
 */
#include "net/HTTPClient.h"
#include "net/URLPolicy.h"

#include <QProcess>
#include <QTest>
#include <future>

using namespace std::chrono_literals;
using platform::net::HTTPClient;
using platform::net::HTTPError;
using platform::net::HTTPRequest;
using platform::net::HTTPResponse;

class HTTPClientTest : public QObject
{
    Q_OBJECT
    QProcess m_server;
    QString m_base;
    platform::SerialQueue m_queue{QStringLiteral("com.kestrelon.app.HTTPClientTest")};

    HTTPRequest get(const QString& path)
    {
        HTTPRequest request;
        request.url = QUrl(m_base + path);
        // An upper bound, so that a silent server cannot hold up a test for long; tests that need
        // another limit overwrite it.
        request.timeout = 10s;
        return request;
    }

private slots:
    void initTestCase()
    {
        platform::net::setLoopbackHTTPAllowed(true);
        m_server.start(QStringLiteral(HTTP_PEER), {});
        QVERIFY(m_server.waitForStarted());
        // Waits for a whole line, as readLine() would otherwise return whatever part had arrived.
        QTRY_VERIFY(m_server.canReadLine());
        const QByteArray line = m_server.readLine().trimmed();
        QVERIFY(line.startsWith("PORT "));
        // mid(5) drops the five characters of "PORT ", so "PORT 40123" leaves 40123. The base has
        // no slash at its end, so paths given to get() start with one.
        m_base = QStringLiteral("http://127.0.0.1:%1").arg(QString::fromLatin1(line.mid(5)));
    }
    void cleanupTestCase()
    {
        m_server.kill();
        m_server.waitForFinished();
    }

    void urlPolicy_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("loopbackAllowed");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("https") << "https://api.example.com/v1" << false << true;
        // The switch is on here and the URL is still refused: it opens plain http to loopback
        // hosts only.
        QTest::newRow("http elsewhere") << "http://api.example.com/v1" << true << false;
        QTest::newRow("http loopback, off") << "http://127.0.0.1:80/" << false << false;
        QTest::newRow("http loopback, on") << "http://127.0.0.1:80/" << true << true;
        QTest::newRow("http localhost, on") << "http://localhost:1/" << true << true;
        QTest::newRow("ipv6 loopback") << "http://[::1]:8080/" << true << true;
        // https alone is not enough: a user name or password in the URL gets it refused.
        QTest::newRow("credentials in url") << "https://user:pw@example.com/" << false << false;
        QTest::newRow("file") << "file:///etc/passwd" << true << false;
        QTest::newRow("no host") << "https:///x" << false << false;
    }
    void urlPolicy()
    {
        QFETCH(QString, url);
        QFETCH(bool, loopbackAllowed);
        QFETCH(bool, allowed);
        platform::net::setLoopbackHTTPAllowed(loopbackAllowed);
        QCOMPARE(platform::net::isAllowedURL(QUrl(url)), allowed);
        platform::net::setLoopbackHTTPAllowed(true);
    }

    void redactedURLKeepsOnlyTheOrigin()
    {
        // Path, query and fragment go, while a port given in the URL stays.
        QCOMPARE(platform::net::redactedURL(QUrl("https://h.example:8443/p/a?token=s3cr3t#f")),
                 QStringLiteral("https://h.example:8443"));
    }

    void answers()
    {
        HTTPClient client(m_queue);
        const HTTPResponse ok = client.sendAndWait(get("/ok"));
        QCOMPARE(ok.error, HTTPError::None);
        QCOMPARE(ok.status, 200);
        QVERIFY(ok.succeeded());
        // The blanks in front and the line break at the end show that the body comes back
        // untrimmed. The literal is split because a hex escape takes in every hex digit after it,
        // and C is one.
        QCOMPARE(ok.body, QByteArray("  Sunny 21\xC2\xB0"
                                     "C\n"));
        // Header names are case-insensitive in HTTP, so a lookup in capitals has to find it.
        QVERIFY(ok.header("CONTENT-TYPE").startsWith("text/plain"));

        // A status is an answer, not a transport failure.
        const HTTPResponse err = client.sendAndWait(get("/err"));
        QCOMPARE(err.error, HTTPError::None);
        QCOMPARE(err.status, 500);
        QVERIFY(!err.succeeded());
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<int>("redirects");
        QTest::addColumn<int>("error");
        QTest::newRow("length over limit") << "/huge" << qint64(1000) << 0 << int(HTTPError::TooLarge);
        QTest::newRow("chunked over limit")
            << "/chunked-huge" << qint64(1000) << 0 << int(HTTPError::TooLarge);
        // Following is on here, so the error comes from where the redirect leads; a limit of
        // 1048576 bytes keeps size out of it.
        QTest::newRow("redirect off machine") << "/away" << qint64(1 << 20) << 3 << int(HTTPError::Redirect);
    }
    void refusals()
    {
        QFETCH(QString, path);
        QFETCH(qint64, limit);
        QFETCH(int, redirects);
        QFETCH(int, error);
        HTTPClient client(m_queue);
        HTTPRequest request = get(path);
        request.maxResponseBytes = limit;
        request.maxRedirects = redirects;
        const HTTPResponse response = client.sendAndWait(request);
        QCOMPARE(int(response.error), error);
        QVERIFY(!response.errorString.contains(path));
    }

    void redirectNotFollowedByDefault()
    {
        HTTPClient client(m_queue);
        // get() leaves maxRedirects at its default, so the 302 itself comes back as the answer.
        // With 3 redirects allowed, the same path fails in refusals().
        const HTTPResponse response = client.sendAndWait(get("/away"));
        QCOMPARE(response.error, HTTPError::None);
        QCOMPARE(response.status, 302);
    }

    void insecureURLIsNeverSent()
    {
        platform::net::setLoopbackHTTPAllowed(false);
        HTTPClient client(m_queue);
        // The lambda runs before sendAndWait() is entered, so the switch is on again by the time
        // this first count is sent.
        const int before = client
                               .sendAndWait([this] {
                                   platform::net::setLoopbackHTTPAllowed(true);
                                   return get("/count");
                               }())
                               .body.toInt();
        platform::net::setLoopbackHTTPAllowed(false);
        // If before is 3, the last count must be 3 too; had this request reached the server, it
        // would be 4.
        const HTTPResponse refused = client.sendAndWait(get("/ok"));
        platform::net::setLoopbackHTTPAllowed(true);
        QCOMPARE(refused.error, HTTPError::InsecureURL);
        // /count does not count itself: the refused request never arrived.
        QCOMPARE(client.sendAndWait(get("/count")).body.toInt(), before);
    }

    void streamsChunksAsTheyArrive()
    {
        HTTPClient client(m_queue);
        std::promise<void> firstChunk;
        std::promise<HTTPResponse> done;
        // The handlers run while this thread is blocked in wait_for(), so on another thread; hence
        // the atomic.
        std::atomic<int> chunks{0};
        // A plain int is enough: the head comes before the first chunk, whose set_value() makes
        // the write visible to the waiting thread.
        int statusSeen = 0;
        HTTPRequest request = get("/slow");
        request.timeout = 30s;
        auto handle = client.stream(request, {[&](const HTTPResponse& head) { statusSeen = head.status; },
                                              [&](const QByteArray&) {
                                                  // A second set_value() on a promise throws, so only
                                                  // the chunk that finds the counter at 0 sets it.
                                                  if (chunks++ == 0)
                                                      firstChunk.set_value();
                                              },
                                              [&](const HTTPResponse& result) { done.set_value(result); }});
        // The first byte comes long before the minute-long body ends.
        QCOMPARE(firstChunk.get_future().wait_for(5s), std::future_status::ready);
        QCOMPARE(statusSeen, 200);
        handle.cancel();
        // No completion after cancel, and nothing more arrives.
        const int seen = chunks.load();
        QCOMPARE(done.get_future().wait_for(500ms), std::future_status::timeout);
        QVERIFY(chunks.load() <= seen + 1);
    }

    void timeouts_data()
    {
        QTest::addColumn<bool>("idle");
        QTest::newRow("whole request") << false;
        QTest::newRow("idle stream") << true;
    }
    void timeouts()
    {
        QFETCH(bool, idle);
        HTTPClient client(m_queue);
        // The idle row keeps the 10 s limit from get(), so only idleTimeout can end it early.
        HTTPRequest request = get(idle ? "/gate/a" : "/slow");
        if (idle) {
            request.idleTimeout = 300ms; // the gate stays silent for 3 s
        } else {
            request.timeout = 400ms; // the slow body takes a minute
        }
        QElapsedTimer timer;
        timer.start();
        const HTTPResponse response = client.sendAndWait(request);
        QCOMPARE(response.error, HTTPError::Timeout);
        // 2.5 s is less than the gate's 3 s of silence and the 10 s limit, so neither can pass for
        // the timeout under test.
        QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
    }

    void destroyingTheClientStopsEverything()
    {
        // Declared outside the block, so a completion that came after the client is gone would
        // still have a valid target.
        std::atomic<bool> called{false};
        {
            HTTPClient client(m_queue);
            HTTPRequest request = get("/slow");
            client.send(request, [&](const HTTPResponse&) { called = true; });
            // Lets the request get under way; its body takes a minute, so it cannot complete by
            // itself within this test.
            QTest::qWait(200);
        }
        QTest::qWait(300);
        QVERIFY(!called);
    }
};

QTEST_GUILESS_MAIN(HTTPClientTest)
#include "tst_http_client.moc"
