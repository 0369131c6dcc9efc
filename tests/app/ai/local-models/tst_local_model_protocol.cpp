/*
 * Checks the JSON line protocol spoken with the model processes, without starting a process.
 * Outgoing tests build a request line with encodeRequestLine() and read it back through the two
 * helpers below, which undo the envelope and then the base64 payload in it. Incoming tests feed
 * hand-written JSON to the fromJson() decoders and expect either a record or an MLDecodingError.
 * The last test covers the shared context size, which is state for the whole process.
 */
#include "LocalModelProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>
#include <cmath>
#include <limits>

namespace {

QJsonObject envelopeOf(const QByteArray& line)
{
    return QJsonDocument::fromJson(line).object();
}

// The payload is JSON inside base64 text inside the envelope. A missing or unreadable part ends as
// an empty object, so it shows up as a failed comparison in the caller.
QJsonObject payloadOf(const QByteArray& line)
{
    return QJsonDocument::fromJson(
               QByteArray::fromBase64(envelopeOf(line).value("payload").toString().toLatin1()))
        .object();
}

} // namespace

class LocalModelProtocolTest : public QObject
{
    Q_OBJECT

private slots:
    void pingLineHasOnlyIdAndKind()
    {
        const QByteArray line = LocalModelProtocol::encodeRequestLine(QStringLiteral("ping"), std::nullopt);
        QVERIFY(line.endsWith('\n'));
        QCOMPARE(line.count('\n'), 1);
        const QJsonObject envelope = envelopeOf(line);
        // keys() is sorted, so the order the encoder writes does not matter. Matching the whole
        // list also shows that a nullopt payload leaves the key out instead of writing null.
        QCOMPARE(envelope.keys(), (QStringList{QStringLiteral("kind"), QStringLiteral("request_id")}));
        QVERIFY(QRegularExpression(
                    QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(envelope.value("request_id").toString())
                    .hasMatch());
        QVERIFY(LocalModelProtocol::newRequestID() != LocalModelProtocol::newRequestID());
    }

    void generateRecordKeepsItsNumbers()
    {
        MLGenerateRequest request;
        request.model_path = QStringLiteral("/models/q.gguf");
        request.prompt = QStringLiteral("<|im_start|>user\nHi\n\n<|im_end|>");
        request.max_tokens = 512;
        request.temperature = 0.7f;
        request.min_p = 0.05f;
        // 4294967295 does not fit a signed 32-bit integer; a detour through int would turn it into
        // -1 and fail the text check below.
        request.seed = std::numeric_limits<quint32>::max();
        request.n_ctx = 32768;
        request.stop = {QStringLiteral("\n\n"), QStringLiteral("}"), QStringLiteral("<|im_end|>")};
        const QByteArray line =
            LocalModelProtocol::encodeRequestLine(QStringLiteral("generate"), request.toJson());
        // Line feeds inside the prompt stay escaped: the request is still one line.
        QCOMPARE(line.count('\n'), 1);
        // The raw text is checked because the digits matter: 0.7f widened to double is about
        // 0.69999999, which a plain conversion would write. The pattern also demands that the
        // number ends after 0.7, at a comma or the closing brace.
        const QByteArray text =
            QByteArray::fromBase64(envelopeOf(line).value("payload").toString().toLatin1());
        QVERIFY2(QRegularExpression(QStringLiteral("\"temperature\":0\\.7[,}]"))
                     .match(QString::fromUtf8(text))
                     .hasMatch(),
                 text.constData());
        QVERIFY2(text.contains("\"min_p\":0.05,"), text.constData());
        QVERIFY(text.contains("\"seed\":4294967295"));
        QVERIFY(text.contains("\"n_ctx\":32768"));
        const QJsonObject payload = payloadOf(line);
        QCOMPARE(payload.value("stop").toArray().size(), 3);
        QCOMPARE(payload.value("prompt").toString(), request.prompt);
        QCOMPARE(payload.keys().size(), 8);
    }

    void nonFiniteFloatCannotBeEncoded()
    {
        MLGenerateRequest request;
        // JSON has no NaN, and Qt writes null for one. The throw has to come from toJson(), before
        // a request line exists.
        request.temperature = std::numeric_limits<float>::quiet_NaN();
        QVERIFY_THROWS_EXCEPTION(MLEncodingError, request.toJson());
    }

    void envelopeDecoding_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("valid");
        const QByteArray payload = QByteArray("{\"text\":\"x\"}").toBase64();
        QTest::newRow("complete") << ("{\"request_id\":\"A\",\"ok\":true,\"final\":true,\"payload\":\"" +
                                      payload + "\"}")
                                  << true;
        QTest::newRow("final false") << ("{\"request_id\":\"A\",\"ok\":true,\"final\":false,\"payload\":\"" +
                                         payload + "\"}")
                                     << true;
        QTest::newRow("unknown keys ignored")
            << ("{\"request_id\":\"A\",\"ok\":true,\"final\":true,\"extra\":[1],\"payload\":\"" + payload +
                "\"}")
            << true;
        // From here on each row must be rejected. A missing final or request_id gets no default,
        // and the text "true" is not converted to a boolean.
        QTest::newRow("no final") << QByteArray("{\"request_id\":\"A\",\"ok\":true}") << false;
        QTest::newRow("no request id") << QByteArray("{\"ok\":true,\"final\":true}") << false;
        QTest::newRow("ok as text") << QByteArray("{\"request_id\":\"A\",\"ok\":\"true\",\"final\":true}")
                                    << false;
        QTest::newRow("error as number")
            << QByteArray("{\"request_id\":\"A\",\"ok\":false,\"final\":true,\"error\":3}") << false;
        // fromBase64() by default skips characters outside the alphabet, so rejecting this row
        // takes a stricter check. The next row has three characters, which is not a multiple of
        // four.
        QTest::newRow("bad base64")
            << QByteArray("{\"request_id\":\"A\",\"ok\":true,\"final\":true,\"payload\":\"*x*\"}") << false;
        QTest::newRow("unpadded base64")
            << QByteArray("{\"request_id\":\"A\",\"ok\":true,\"final\":true,\"payload\":\"eyJ\"}") << false;
        QTest::newRow("not JSON") << QByteArray("hello") << false;
        QTest::newRow("array") << QByteArray("[]") << false;
    }

    void envelopeDecoding()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, valid);
        // Each valid row sets ok to true, which is why .ok serves as the check; a valid row with
        // ok false would fail here.
        if (valid)
            QVERIFY(MLResponseEnvelope::fromJson(line).ok);
        else
            QVERIFY_THROWS_EXCEPTION(MLDecodingError, MLResponseEnvelope::fromJson(line));
    }

    void recordDecoding_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        QTest::newRow("whole number")
            << QByteArray("{\"text\":\"a\",\"token_count\":3,\"elapsed_ms\":12}") << true;
        // 12.5 must not be rounded or cut to 12, and the text "12" in the next row must not be
        // parsed as a number.
        QTest::newRow("fraction") << QByteArray("{\"text\":\"a\",\"token_count\":3,\"elapsed_ms\":12.5}")
                                  << false;
        QTest::newRow("number as text")
            << QByteArray("{\"text\":\"a\",\"token_count\":3,\"elapsed_ms\":\"12\"}") << false;
        QTest::newRow("missing key") << QByteArray("{\"text\":\"a\",\"elapsed_ms\":12}") << false;
        QTest::newRow("null text") << QByteArray("{\"text\":null,\"token_count\":3,\"elapsed_ms\":12}")
                                   << false;
    }

    void recordDecoding()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, valid);
        const QJsonObject o = QJsonDocument::fromJson(json).object();
        if (valid)
            QCOMPARE(MLGenerateResponse::fromJson(o).elapsed_ms, 12);
        else
            QVERIFY_THROWS_EXCEPTION(MLDecodingError, MLGenerateResponse::fromJson(o));
    }

    void statusWithoutPathCountsAsAbsent()
    {
        // primary_path may be missing without an error, and an empty one counts the same:
        // usablePath() has no value for either, so a caller has one case to handle.
        const auto status = MLModelStatusResponse::fromJson(
            QJsonDocument::fromJson("{\"model_id\":\"m\",\"available\":true}").object());
        QVERIFY(status.available);
        QVERIFY(!status.usablePath());
        const auto empty = MLModelStatusResponse::fromJson(
            QJsonDocument::fromJson("{\"model_id\":\"m\",\"available\":true,\"primary_path\":\"\"}")
                .object());
        QVERIFY(!empty.usablePath());
        const auto present = MLModelStatusResponse::fromJson(
            QJsonDocument::fromJson("{\"model_id\":\"m\",\"available\":true,\"primary_path\":\"/p\"}")
                .object());
        QCOMPARE(present.usablePath().value(), QStringLiteral("/p"));
    }

    void streamReplyCarriesEviction()
    {
        const auto reply = MLTranscribeStreamResponse::fromJson(
            QJsonDocument::fromJson(
                "{\"session_id\":\"s\",\"text\":\"\",\"segments\":[{\"start_ms\":0,\"end_ms\":10,"
                "\"text\":\"a\"}],\"language\":\"en\",\"elapsed_ms\":1,\"session_evicted\":true}")
                .object());
        QCOMPARE(reply.segments.size(), size_t(1));
        QCOMPARE(reply.session_evicted, std::optional<bool>(true));
        // One segment that is not an object rejects the entire reply; it is not dropped from the
        // list.
        QVERIFY_THROWS_EXCEPTION(
            MLDecodingError,
            MLTranscribeStreamResponse::fromJson(
                QJsonDocument::fromJson("{\"session_id\":\"s\",\"text\":\"\",\"segments\":[1],"
                                        "\"language\":\"en\",\"elapsed_ms\":1}")
                    .object()));
    }

    void contextStore()
    {
        // The store is one object for the process, so this has to run before the first
        // setCurrent(). The test leaves 32768 behind, and a test placed after it would start from
        // that value.
        QCOMPARE(LocalAIContextStore::shared().current(), quint32(16384));
        LocalAIContextStore::shared().setCurrent(32768);
        QCOMPARE(LocalAIContextStore::shared().current(), quint32(32768));
    }
};

QTEST_GUILESS_MAIN(LocalModelProtocolTest)
#include "tst_local_model_protocol.moc"
