#include "AIClient.h"
#include "APIKeyStore.h"
#include "AnthropicClient.h"
#include "CloudPeer.h"
#include "FeatureCounterStore.h"
#include "OpenAIClient.h"
#include "core/Logger.h"
#include "keychain/InMemoryKeychainBackend.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace std::chrono_literals;

namespace {

const QString kAnthropicKey = QStringLiteral("sk-ant-test-4f9a2c7e1b");
const QString kOpenAIKey = QStringLiteral("sk-openai-test-8d3e6b0a5c");

struct Collected
{
    QStringList deltas;
    bool ended = false;
    std::optional<AIStreamError> error;
};

std::vector<AIMessage> turns(int count)
{
    std::vector<AIMessage> list;
    for (int i = 0; i < count; ++i)
        list.push_back({i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                        QStringLiteral("turn %1").arg(i), QStringLiteral("HEADER-NOT-SENT"),
                        QStringLiteral("ENGINE-NOT-SENT")});
    return list;
}

} // namespace

class CloudClientsTest : public QObject
{
    Q_OBJECT
    CloudPeer m_peer;
    QJsonArray m_lastDisconnects;
    qint64 m_lastAskMs = 0;
    std::shared_ptr<platform::InMemoryKeychainBackend> m_keychain;
    QStringList m_log;
    std::mutex m_logMutex;
    QObject m_context;

    std::shared_ptr<AIClient> client(const QString& provider, const QString& variant,
                                     AIStreamLimits limits = {},
                                     std::shared_ptr<AITransport> transport = AITransport::shared())
    {
        if (provider == u"anthropic")
            return std::make_shared<AnthropicClient>(QUrl(m_peer.base() + u'/' + variant + "/v1/messages"),
                                                     QStringLiteral("2023-06-01"), 4096, limits, transport);
        return std::make_shared<OpenAIClient>(QUrl(m_peer.base() + u'/' + variant + "/v1/chat/completions"),
                                              4096, limits, transport);
    }

    // Reads the stream as a window would: on the main thread, without blocking it.
    Collected collect(AIStream& stream, int timeoutMs = 15000)
    {
        auto result = std::make_shared<Collected>();
        stream.subscribe(
            &m_context, [result](const QString& delta) { result->deltas << delta; },
            [result](const std::optional<AIStreamError>& error) {
                result->ended = true;
                result->error = error;
            });
        QDeadlineTimer deadline(timeoutMs);
        while (!result->ended && !deadline.hasExpired())
            QTest::qWait(5);
        return *result;
    }

    static QString pathOf(const QString& provider, const QString& variant)
    {
        return u'/' + variant + (provider == u"anthropic" ? "/v1/messages" : "/v1/chat/completions");
    }

    // The peer saw this path's connection close (other tests' late closes may be listed too).
    bool disconnected(const QString& path)
    {
        QElapsedTimer asked;
        asked.start();
        m_lastDisconnects = m_peer.disconnects();
        m_lastAskMs = asked.elapsed();
        return m_lastDisconnects.contains(QJsonValue(path));
    }
    // What the peer answered last, for a failure's message.
    QString lastDisconnects() const
    {
        return QStringLiteral("the peer listed %1, asked in %2 ms")
            .arg(QString::fromUtf8(QJsonDocument(m_lastDisconnects).toJson(QJsonDocument::Compact)))
            .arg(m_lastAskMs);
    }

    void setKeys()
    {
        QVERIFY(APIKeyStore::set(kAnthropicKey, QStringLiteral("anthropic")));
        QVERIFY(APIKeyStore::set(kOpenAIKey, QStringLiteral("openai")));
    }

private slots:
    void initTestCase()
    {
        platform::Logger::setTestSink([this](const platform::LogEntry& entry) {
            std::lock_guard lock(m_logMutex);
            m_log << entry.message;
        });
        QVERIFY(m_peer.start());
    }
    void cleanupTestCase()
    {
        m_peer.stop();
        platform::Keychain::setBackendForTesting(nullptr);
    }
    void init()
    {
        m_keychain = std::make_shared<platform::InMemoryKeychainBackend>();
        platform::Keychain::setBackendForTesting(m_keychain);
        setKeys();
        m_peer.reset();
        FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
    }
    // No key ever reaches a log line, whatever the test did.
    void cleanup()
    {
        std::lock_guard lock(m_logMutex);
        for (const QString& line : std::as_const(m_log)) {
            QVERIFY2(!line.contains(kAnthropicKey) && !line.contains(kOpenAIKey), qPrintable(line));
            QVERIFY2(!line.contains(QStringLiteral("test-4f9a")) &&
                         !line.contains(QStringLiteral("test-8d3e")),
                     qPrintable(line));
        }
    }

    void factory()
    {
        auto openai =
            std::dynamic_pointer_cast<OpenAIClient>(AIClientFactory::client(QStringLiteral("OpenAI")));
        QVERIFY(openai);
        QCOMPARE(openai->endpoint, QUrl(QStringLiteral("https://api.openai.com/v1/chat/completions")));
        QCOMPARE(openai->maxTokens, 4096);
        auto anthropic =
            std::dynamic_pointer_cast<AnthropicClient>(AIClientFactory::client(QStringLiteral("ANTHROPIC")));
        QVERIFY(anthropic);
        QCOMPARE(anthropic->endpoint, QUrl(QStringLiteral("https://api.anthropic.com/v1/messages")));
        QCOMPARE(anthropic->apiVersion, QStringLiteral("2023-06-01"));
        QCOMPARE(anthropic->maxTokens, 4096);
        QVERIFY(!AIClientFactory::client(QString()));
        QVERIFY(!AIClientFactory::client(QStringLiteral("gemini")));
    }

    // What users see and the log keeps: a plain reason, the status and the provider's code,
    // never the body, which can quote the prompt (transcript text) or the key.
    void errorDescriptions_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("description");
        QTest::newRow("anthropic type") << 429
                                        << QByteArray(R"({"type":"error","error":{"type":"rate_limit_error",)"
                                                      R"("message":"Meeting notes: Orchid merger"}})")
                                        << "Too many requests, or the account's usage limit is reached. (HTTP "
                                           "429, rate_limit_error)";
        QTest::newRow("openai code before type")
            << 401
            << QByteArray(R"({"error":{"message":"Incorrect API key provided: sk-abc***xyz",)"
                          R"("type":"invalid_request_error","code":"invalid_api_key"}})")
            << "The API key was not accepted. (HTTP 401, invalid_api_key)";
        QTest::newRow("code that is not an identifier")
            << 400 << QByteArray(R"({"error":{"type":"Orchid merger with Dana Whitlock"}})")
            << "The AI provider refused the request. (HTTP 400)";
        QTest::newRow("plain text body") << 500 << QByteArray("Orchid merger stack trace")
                                         << "The AI provider has a problem on its side; try again later. (HTTP 500)";
        QTest::newRow("empty body") << 404 << QByteArray()
                                    << "The AI provider does not know this model or address. (HTTP 404)";
    }
    void errorDescriptions()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, description);
        QCOMPARE(AIClientError::httpError(status, body).description(), description);
        QCOMPARE(AIClientError::providerError(QStringLiteral("overloaded_error")).description(),
                 QStringLiteral("The AI provider stopped with an error (overloaded_error)."));
        QCOMPARE(AIClientError::providerError(QStringLiteral("Orchid: merger")).description(),
                 QStringLiteral("The AI provider stopped with an error."));
        QCOMPARE(AIClientError::missingAPIKey(QStringLiteral("openai")).description(),
                 QStringLiteral("No OpenAI API key. Open Settings (Ctrl+,) to add one."));
        QCOMPARE(AIClientError::decodingFailed(QStringLiteral("response not HTTP")).description(),
                 QStringLiteral("Could not parse response: response not HTTP"));
    }

    void requestHeadersAndBody_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<int>("turnCount");
        QTest::addColumn<QString>("systemPrompt");
        QTest::addColumn<QByteArray>("expectedBody");
        QTest::newRow("anthropic, one turn, no system")
            << "anthropic" << 1 << ""
            << QByteArray(
                   R"({"model":"m-1","max_tokens":4096,"stream":true,"messages":[{"role":"user","content":)"
                   R"([{"type":"text","text":"turn 0","cache_control":{"type":"ephemeral"}}]}]})");
        QTest::newRow("anthropic, three turns, system")
            << "anthropic" << 3 << "Be brief."
            << QByteArray(R"({"model":"m-1","max_tokens":4096,"stream":true,"system":[{"type":"text","text":)"
                          R"("Be brief.","cache_control":{"type":"ephemeral"}}],"messages":[)"
                          R"({"role":"user","content":[{"type":"text","text":"turn 0"}]},)"
                          R"({"role":"assistant","content":[{"type":"text","text":"turn 1"}]},)"
                          R"({"role":"user","content":[{"type":"text","text":"turn 2","cache_control":)"
                          R"({"type":"ephemeral"}}]}]})");
        QTest::newRow("anthropic, no turns")
            << "anthropic" << 0 << ""
            << QByteArray(R"({"model":"m-1","max_tokens":4096,"stream":true,"messages":[]})");
        QTest::newRow("openai, one turn, system")
            << "openai" << 1 << "Be brief."
            << QByteArray(R"({"model":"m-1","max_completion_tokens":4096,"stream":true,"stream_options":)"
                          R"({"include_usage":true},"messages":[{"role":"system","content":"Be brief."},)"
                          R"({"role":"user","content":"turn 0"}]})");
        QTest::newRow("openai, two turns, empty system")
            << "openai" << 2 << ""
            << QByteArray(R"({"model":"m-1","max_completion_tokens":4096,"stream":true,"stream_options":)"
                          R"({"include_usage":true},"messages":[{"role":"user","content":"turn 0"},)"
                          R"({"role":"assistant","content":"turn 1"}]})");
    }
    void requestHeadersAndBody()
    {
        QFETCH(QString, provider);
        QFETCH(int, turnCount);
        QFETCH(QString, systemPrompt);
        QFETCH(QByteArray, expectedBody);
        AIStream stream = client(provider, QStringLiteral("ok"))
                              ->stream(turns(turnCount), QStringLiteral("m-1"),
                                       systemPrompt.isEmpty() ? std::optional<QString>() : systemPrompt);
        const Collected result = collect(stream);
        QVERIFY(result.ended);
        const QJsonArray requests = m_peer.requests();
        QCOMPARE(requests.size(), 1);
        const QJsonObject request = requests.first().toObject();
        QCOMPARE(request["method"].toString(), QStringLiteral("POST"));
        QCOMPARE(request["path"].toString(), pathOf(provider, QStringLiteral("ok")));
        const QJsonObject headers = request["headers"].toObject();
        if (provider == u"anthropic") {
            QCOMPARE(headers["x-api-key"].toString(), kAnthropicKey);
            QCOMPARE(headers["anthropic-version"].toString(), QStringLiteral("2023-06-01"));
            QVERIFY(!headers.contains("authorization"));
        } else {
            QCOMPARE(headers["authorization"].toString(), QStringLiteral("Bearer ") + kOpenAIKey);
            QVERIFY(!headers.contains("x-api-key"));
            QVERIFY(!headers.contains("anthropic-version"));
        }
        QCOMPARE(headers["content-type"].toString(), QStringLiteral("application/json"));
        QCOMPARE(headers["accept"].toString(), QStringLiteral("text/event-stream"));
        const QByteArray body = request["body"].toString().toUtf8();
        QVERIFY2(!body.contains('\n') && !body.contains(": "), body.constData()); // compact
        QVERIFY(!body.contains("NOT-SENT"));
        QCOMPARE(QJsonDocument::fromJson(body), QJsonDocument::fromJson(expectedBody));
    }

    void streamsDeltas_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QStringList>("deltas");
        for (const QString& provider : {QStringLiteral("anthropic"), QStringLiteral("openai")}) {
            // Comments, "event:" lines, blank lines, broken JSON, non-text and empty deltas are
            // passed over; the tail after the end marker is not read.
            for (const char* variant : {"ok", "crlf", "cr", "no-space"})
                QTest::addRow("%s %s", qPrintable(provider), variant)
                    << provider << variant << QStringList{"Hello", " world"};
            QTest::addRow("%s utf-8 split across chunks", qPrintable(provider))
                << provider << "utf8-split"
                << QStringList{QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                                                 "e \xF0\x9F\x91\x8B")};
            QTest::addRow("%s status 299", qPrintable(provider))
                << provider << "status-299" << QStringList{"fine"};
        }
    }
    void streamsDeltas()
    {
        QFETCH(QString, provider);
        QFETCH(QString, variant);
        QFETCH(QStringList, deltas);
        AIStream stream = client(provider, variant)->stream(turns(1), QStringLiteral("m"), std::nullopt);
        const Collected result = collect(stream);
        QVERIFY(result.ended);
        QVERIFY2(!result.error, result.error ? qPrintable(result.error->description()) : "");
        QCOMPARE(result.deltas, deltas);

        const QHash<QString, qint64> counters = FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
        if (provider == u"anthropic" && variant != u"status-299")
            QCOMPARE(counters, (QHash<QString, qint64>{{"ai_cache_miss", 1}})); // input 12, no cache use
        else
            QVERIFY(counters.isEmpty());
    }

    void cacheCounters_data()
    {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QStringList>("counted");
        QTest::newRow("miss") << "usage-0-0-12" << QStringList{"ai_cache_miss"};
        QTest::newRow("no input") << "usage-0-0-0" << QStringList{};
        QTest::newRow("hit") << "usage-300-0-12" << QStringList{"ai_cache_hit"};
        QTest::newRow("write") << "usage-0-800-12" << QStringList{"ai_cache_write"};
        QTest::newRow("hit and write") << "usage-300-800-12" << QStringList{"ai_cache_hit", "ai_cache_write"};
    }
    void cacheCounters()
    {
        QFETCH(QString, variant);
        QFETCH(QStringList, counted);
        AIStream stream =
            client(QStringLiteral("anthropic"), variant)->stream(turns(1), QStringLiteral("m"), {});
        const Collected result = collect(stream);
        QVERIFY(result.ended && !result.error);
        QHash<QString, qint64> expected;
        for (const QString& name : counted)
            expected.insert(name, 1);
        QCOMPARE(FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>()), expected);
    }

    // The first delta arrives while the server still holds the rest back; ending the stream
    // then closes the connection, and nothing more is delivered.
    void firstDeltaEarlyAndCancelCloses_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<bool>("dropInstead");
        QTest::newRow("anthropic cancel") << "anthropic" << false;
        QTest::newRow("anthropic drop") << "anthropic" << true;
        QTest::newRow("openai cancel") << "openai" << false;
        QTest::newRow("openai drop") << "openai" << true;
    }
    void firstDeltaEarlyAndCancelCloses()
    {
        QFETCH(QString, provider);
        QFETCH(bool, dropInstead);
        auto stream = std::make_unique<AIStream>(
            client(provider, QStringLiteral("hold"))->stream(turns(1), QStringLiteral("m"), std::nullopt));
        // A background reader: next() waits for the delta.
        QCOMPARE(stream->next(), std::optional<QString>(QStringLiteral("first")));
        QVERIFY(!stream->isFinished());
        QVERIFY(!disconnected(pathOf(provider, QStringLiteral("hold"))));
        if (dropInstead) {
            stream.reset();
        } else {
            stream->cancel();
            QCOMPARE(stream->next(), std::nullopt);
            QVERIFY(!stream->error());
        }
        QTRY_VERIFY2_WITH_TIMEOUT(disconnected(pathOf(provider, QStringLiteral("hold"))),
                                  qPrintable(lastDisconnects()), 10000);
    }

    void droppedBeforeReadingCancels()
    {
        {
            AIStream stream = client(QStringLiteral("anthropic"), QStringLiteral("stall"))
                                  ->stream(turns(1), QStringLiteral("m"), std::nullopt);
            QTRY_COMPARE_WITH_TIMEOUT(m_peer.requests().size(), 1, 10000);
        }
        QTRY_VERIFY2_WITH_TIMEOUT(disconnected(pathOf(QStringLiteral("anthropic"), QStringLiteral("stall"))),
                                  qPrintable(lastDisconnects()), 10000);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QStringList>("deltas");
        for (const QString& provider : {QStringLiteral("anthropic"), QStringLiteral("openai")}) {
            const char* p = provider == u"anthropic" ? "anthropic" : "openai";
            const QString limitBody =
                provider == u"anthropic"
                    ? QStringLiteral(
                          R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})")
                    : QStringLiteral(R"({"error":{"message":"slow down","type":"requests"}})");
            const QString code = provider == u"anthropic" ? QStringLiteral("rate_limit_error")
                                                           : QStringLiteral("requests");
            const QString serverSide = QStringLiteral("The AI provider has a problem on its side; try again later.");
            const std::pair<int, QString> statuses[] = {
                {300, QStringLiteral("The AI provider did not accept the request.")},
                {400, QStringLiteral("The AI provider refused the request.")},
                {429, QStringLiteral("Too many requests, or the account's usage limit is reached.")},
                {500, serverSide},
                {529, serverSide}};
            for (const auto& [status, reason] : statuses)
                QTest::addRow("%s status %d", p, status)
                    << provider << QStringLiteral("status-%1").arg(status)
                    << QStringLiteral("%1 (HTTP %2, %3)").arg(reason).arg(status).arg(code) << QStringList{};
            QTest::addRow("%s long body", p) << provider << "long-500"
                                             << serverSide + QStringLiteral(" (HTTP 500)") << QStringList{};
            QTest::addRow("%s body not utf-8", p)
                << provider << "latin1-400" << "The AI provider refused the request. (HTTP 400)" << QStringList{};
            // The body quotes the key: neither it nor the message around it reaches the user or the log.
            QTest::addRow("%s key echoed in the body", p)
                << provider << "echo-key-401" << "The API key was not accepted. (HTTP 401, authentication_error)"
                << QStringList{};
            QTest::addRow("%s no end marker", p)
                << provider << "no-end"
                << "Could not parse response: the reply ended before it was complete"
                << QStringList{"partial"};
            QTest::addRow("%s error inside the stream", p)
                << provider << "error-event"
                << (provider == u"anthropic"
                        ? "The AI provider stopped with an error (overloaded_error)."
                        : "The AI provider stopped with an error (server_error).")
                << QStringList{"partial"};
        }
    }
    void failures()
    {
        QFETCH(QString, provider);
        QFETCH(QString, variant);
        QFETCH(QString, description);
        QFETCH(QStringList, deltas);
        AIStream stream = client(provider, variant)->stream(turns(1), QStringLiteral("m"), std::nullopt);
        const Collected result = collect(stream);
        QVERIFY(result.ended);
        QVERIFY(result.error);
        QCOMPARE(result.error->description(), description);
        QCOMPARE(result.deltas, deltas);
    }

    // Replies without end: each is stopped by a bound, and the connection is closed.
    void endlessReplies_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QString>("description");
        for (const char* p : {"anthropic", "openai"}) {
            QTest::addRow("%s endless line", p) << p << "endless-line"
                                                << "Could not parse response: an event line was too long";
            QTest::addRow("%s endless deltas", p) << p << "flood"
                                                  << "The reply was too long and was stopped.";
        }
    }
    void endlessReplies()
    {
        QFETCH(QString, provider);
        QFETCH(QString, variant);
        QFETCH(QString, description);
        // One bound at a time: a long line could otherwise also pass the byte cap first.
        AIStreamLimits limits;
        if (variant == u"endless-line") {
            limits.maxLineBytes = 256 * 1024;
            limits.maxResponseBytes = qint64(1) << 40;
        } else {
            limits.maxResponseBytes = 2 * 1024 * 1024;
        }
        AIStream stream =
            client(provider, variant, limits)->stream(turns(1), QStringLiteral("m"), std::nullopt);
        const Collected result = collect(stream);
        QVERIFY(result.ended);
        QVERIFY(result.error);
        QCOMPARE(result.error->description(), description);
        QTRY_VERIFY2_WITH_TIMEOUT(disconnected(pathOf(provider, variant)), qPrintable(lastDisconnects()),
                                  10000);
    }

    // A stall ends at the idle limit, endless keep-alive comments at the whole-reply limit; the
    // clock is driven by the test.
    void timeLimits_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("variant");
        QTest::addColumn<int>("idleSeconds");
        QTest::addColumn<int>("advanceSeconds");
        for (const char* p : {"anthropic", "openai"}) {
            QTest::addRow("%s stall", p) << p << "stall" << 60 << 60;
            QTest::addRow("%s endless comments", p) << p << "pings" << 0 << 600;
        }
    }
    void timeLimits()
    {
        QFETCH(QString, provider);
        QFETCH(QString, variant);
        QFETCH(int, idleSeconds);
        QFETCH(int, advanceSeconds);
        platform::ManualClock clock;
        auto transport = std::make_shared<AITransport>(clock);
        AIStreamLimits limits;
        limits.idle = std::chrono::seconds(idleSeconds);
        AIStream stream =
            client(provider, variant, limits, transport)->stream(turns(1), QStringLiteral("m"), {});
        QTRY_COMPARE_WITH_TIMEOUT(m_peer.requests().size(), 1, 10000);
        QTest::qWait(100);
        clock.advance(std::chrono::seconds(advanceSeconds) - 1s);
        QTest::qWait(100);
        QVERIFY(!stream.isFinished());
        clock.advance(1s);
        const Collected result = collect(stream, 5000);
        QVERIFY(result.ended);
        QVERIFY(result.error);
        QCOMPARE(result.error->transportError, platform::net::HTTPError::Timeout);
        QCOMPARE(result.error->description(), QStringLiteral("The request timed out."));
        QTRY_VERIFY2_WITH_TIMEOUT(disconnected(pathOf(provider, variant)), qPrintable(lastDisconnects()),
                                  10000);
    }

    void missingKey_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<bool>("emptyItem");
        QTest::addColumn<QString>("shown");
        QTest::newRow("anthropic none") << "anthropic" << false << "Anthropic";
        QTest::newRow("anthropic empty") << "anthropic" << true << "Anthropic";
        QTest::newRow("openai none") << "openai" << false << "OpenAI";
        QTest::newRow("openai empty") << "openai" << true << "OpenAI";
    }
    void missingKey()
    {
        QFETCH(QString, provider);
        QFETCH(bool, emptyItem);
        QFETCH(QString, shown);
        m_keychain = std::make_shared<platform::InMemoryKeychainBackend>();
        platform::Keychain::setBackendForTesting(m_keychain);
        if (emptyItem)
            QVERIFY(APIKeyStore::set(QString(), provider));
        AIStream stream = client(provider, QStringLiteral("ok"))->stream(turns(1), QStringLiteral("m"), {});
        const Collected result = collect(stream);
        QVERIFY(result.error);
        QCOMPARE(result.error->description(),
                 QStringLiteral("No %1 API key. Open Settings (Ctrl+,) to add one.").arg(shown));
        QVERIFY(result.deltas.isEmpty());
        QVERIFY(m_peer.requests().isEmpty());
    }

    // The application's own endpoints are https: a plain http one is refused before sending.
    // No server answered: the user reads that the provider could not be reached, and why.
    void unreachableProviderSaysWhy_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("text");
        for (const char* p : {"anthropic", "openai"}) {
            const QString name =
                qstrcmp(p, "anthropic") == 0 ? QStringLiteral("Anthropic") : QStringLiteral("OpenAI");
            QTest::addRow("%s refused", p)
                << p << false << "Could not reach " + name + ": the connection was refused.";
            QTest::addRow("%s no TLS", p)
                << p << true << "Could not reach " + name + ": a secure connection could not be set up.";
        }
    }
    void unreachableProviderSaysWhy()
    {
        QFETCH(QString, provider);
        QFETCH(bool, tls);
        QFETCH(QString, text);
        QString base;
        QTcpServer plain; // answers a secure connection's greeting in plain text, then hangs up
        if (tls) {
            QVERIFY(plain.listen(QHostAddress::LocalHost));
            connect(&plain, &QTcpServer::newConnection, &plain, [&plain] {
                while (QTcpSocket* socket = plain.nextPendingConnection()) {
                    socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
                    socket->disconnectFromHost();
                }
            });
            base = QStringLiteral("https://127.0.0.1:%1").arg(plain.serverPort());
        } else {
            QTcpServer closed; // a port that was free a moment ago and has no listener now
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            base = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
        }
        std::shared_ptr<AIClient> dead;
        if (provider == u"anthropic")
            dead =
                std::make_shared<AnthropicClient>(QUrl(base + "/v1/messages"), QStringLiteral("2023-06-01"),
                                                  4096, AIStreamLimits{}, AITransport::shared());
        else
            dead = std::make_shared<OpenAIClient>(QUrl(base + "/v1/chat/completions"), 4096, AIStreamLimits{},
                                                  AITransport::shared());
        AIStream stream = dead->stream(turns(1), QStringLiteral("m"), {});
        const Collected result = collect(stream);
        QVERIFY(result.ended);
        QVERIFY(result.error);
        QCOMPARE(result.error->transportError, platform::net::HTTPError::Transport);
        QCOMPARE(result.error->description(), text);
    }

    void plainHTTPIsNotSent()
    {
        platform::net::setLoopbackHTTPAllowed(false);
        AIStream stream = client(QStringLiteral("openai"), QStringLiteral("ok"))->stream(turns(1), "m", {});
        const Collected result = collect(stream);
        platform::net::setLoopbackHTTPAllowed(true);
        QVERIFY(result.error);
        QCOMPARE(result.error->transportError, platform::net::HTTPError::InsecureURL);
        QVERIFY(m_peer.requests().isEmpty());
    }
};

QTEST_MAIN(CloudClientsTest)
#include "tst_cloud_clients.moc"
