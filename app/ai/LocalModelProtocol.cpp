/*
 * Turns request records into JSON lines and reply lines back into typed records. A request's
 * toJson() result goes to encodeRequestLine(), which wraps it as base64 text in an envelope with
 * an id and a kind. In the other direction, MLResponseEnvelope::fromJson() checks the envelope of
 * a line and leaves the payload as base64 text, while the reply records' fromJson() functions take
 * an already parsed object. Decoding goes through strict readers that throw at the first bad key,
 * so no half-filled record comes back. A small mutex-guarded store for one context length stands
 * apart from this path.
 */
#include "LocalModelProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>
#include <charconv>
#include <cmath>
#include <limits>

namespace {

QString missing(const char* key)
{
    return QStringLiteral("The data couldn't be read because the key \"%1\" is missing.")
        .arg(QLatin1String(key));
}

QString mismatch(const char* key, const char* expected)
{
    return QStringLiteral("The data couldn't be read because \"%1\" is not %2.")
        .arg(QLatin1String(key), QLatin1String(expected));
}

// A key present with null passes here and fails in the caller's type check instead, so only a
// truly absent key gives the "missing" message.
QJsonValue required(const QJsonObject& object, const char* key)
{
    const auto it = object.constFind(QLatin1String(key));
    if (it == object.constEnd())
        throw MLDecodingError(missing(key));
    return *it;
}

// A JSON number that is a whole number within [low, high].
double wholeNumber(const QJsonValue& value, const char* key, double low, double high)
{
    if (!value.isDouble())
        throw MLDecodingError(mismatch(key, "an integer"));
    const double d = value.toDouble();
    // The range test comes before any cast, since converting an out-of-range double to an integer
    // is undefined in C++. 3.0 passes as a whole number, 3.5 does not.
    if (!std::isfinite(d) || std::trunc(d) != d || d < low || d > high)
        throw MLDecodingError(mismatch(key, "an integer in range"));
    return d;
}

// One malformed segment rejects the whole reply; an empty array is valid and gives an empty
// vector.
std::vector<MLTranscribeSegment> segmentsOf(const QJsonObject& o)
{
    const QJsonValue value = required(o, "segments");
    if (!value.isArray())
        throw MLDecodingError(mismatch("segments", "an array"));
    std::vector<MLTranscribeSegment> segments;
    for (const QJsonValue& item : value.toArray()) {
        if (!item.isObject())
            throw MLDecodingError(mismatch("segments", "an array of objects"));
        segments.push_back(MLTranscribeSegment::fromJson(item.toObject()));
    }
    return segments;
}

void requireFinite(float value, const char* key)
{
    if (!std::isfinite(value))
        throw MLEncodingError(QStringLiteral("\"%1\" is not a finite number").arg(QLatin1String(key)));
}

} // namespace

namespace MLJson {

QString string(const QJsonObject& object, const char* key)
{
    const QJsonValue value = required(object, key);
    if (!value.isString())
        throw MLDecodingError(mismatch(key, "a string"));
    return value.toString();
}

// An absent key and an explicit null both give nullopt, an empty string stays a value, and another
// type still throws.
std::optional<QString> optionalString(const QJsonObject& object, const char* key)
{
    const auto it = object.constFind(QLatin1String(key));
    if (it == object.constEnd() || it->isNull())
        return std::nullopt;
    if (!it->isString())
        throw MLDecodingError(mismatch(key, "a string"));
    return it->toString();
}

bool boolean(const QJsonObject& object, const char* key)
{
    const QJsonValue value = required(object, key);
    if (!value.isBool())
        throw MLDecodingError(mismatch(key, "a boolean"));
    return value.toBool();
}

std::optional<bool> optionalBoolean(const QJsonObject& object, const char* key)
{
    const auto it = object.constFind(QLatin1String(key));
    if (it == object.constEnd() || it->isNull())
        return std::nullopt;
    if (!it->isBool())
        throw MLDecodingError(mismatch(key, "a boolean"));
    return it->toBool();
}

// The upper bound is 2^63 - 1024, the largest double below 2^63; the lower bound, -2^63, is itself
// a valid qint64.
qint64 integer(const QJsonObject& object, const char* key)
{
    // Past 2^63 a double no longer converts; JSON numbers this large are refused.
    return qint64(wholeNumber(required(object, key), key, -9223372036854775808.0, 9223372036854774784.0));
}

quint32 unsigned32(const QJsonObject& object, const char* key)
{
    return quint32(wholeNumber(required(object, key), key, 0, 4294967295.0));
}

float float32(const QJsonObject& object, const char* key)
{
    const QJsonValue value = required(object, key);
    if (!value.isDouble())
        throw MLDecodingError(mismatch(key, "a number"));
    return float(value.toDouble());
}

// Plain widening of 0.7f would give about 0.699999988. Printing the float in its shortest
// round-trip form gives "0.7", and reading that text as a double gives the double nearest 0.7,
// which JSON then writes as 0.7.
double jsonNumber(float value)
{
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    // Starts as the plain widening, which remains the result if parsing fails, as from_chars then
    // leaves its target unmodified.
    double out = value;
    std::from_chars(text, result.ptr, out);
    return out;
}

} // namespace MLJson

// Values are matched to fields by position, so the reader calls must follow the struct's
// declaration order; swapping two strings would still compile. Braced lists evaluate left to
// right, so the first bad key in this order is the one reported.
MLPingResponse MLPingResponse::fromJson(const QJsonObject& o)
{
    return {MLJson::string(o, "version"), MLJson::string(o, "go_version"), MLJson::string(o, "goos"),
            MLJson::string(o, "goarch"), MLJson::integer(o, "pid")};
}

QJsonObject MLWarmEngineRequest::toJson() const
{
    return {{QStringLiteral("model_path"), model_path}};
}

MLWarmEngineResponse MLWarmEngineResponse::fromJson(const QJsonObject& o)
{
    return {MLJson::boolean(o, "already_loaded"), MLJson::integer(o, "load_elapsed_ms")};
}

QJsonObject MLModelStatusRequest::toJson() const
{
    return {{QStringLiteral("model_id"), model_id}};
}

MLModelStatusResponse MLModelStatusResponse::fromJson(const QJsonObject& o)
{
    return {MLJson::string(o, "model_id"), MLJson::boolean(o, "available"),
            MLJson::optionalString(o, "primary_path"), MLJson::optionalString(o, "version")};
}

std::optional<QString> MLModelStatusResponse::usablePath() const
{
    if (available && primary_path && !primary_path->isEmpty())
        return primary_path;
    return std::nullopt;
}

QJsonObject MLModelDownloadRequest::toJson() const
{
    return {{QStringLiteral("model_id"), model_id}};
}

MLModelDownloadResponse MLModelDownloadResponse::fromJson(const QJsonObject& o)
{
    return {MLJson::string(o, "model_id"), MLJson::integer(o, "bytes_downloaded"),
            MLJson::string(o, "primary_path"), MLJson::integer(o, "elapsed_ms")};
}

MLTranscribeSegment MLTranscribeSegment::fromJson(const QJsonObject& o)
{
    return {MLJson::integer(o, "start_ms"), MLJson::integer(o, "end_ms"), MLJson::string(o, "text")};
}

QJsonObject MLTranscribeRequest::toJson() const
{
    return {{QStringLiteral("audio_path"), audio_path},
            {QStringLiteral("model_path"), model_path},
            {QStringLiteral("sample_rate"), sample_rate},
            {QStringLiteral("channels"), channels},
            {QStringLiteral("format"), format},
            {QStringLiteral("language"), language},
            {QStringLiteral("initial_prompt"), initial_prompt}};
}

MLTranscribeResponse MLTranscribeResponse::fromJson(const QJsonObject& o)
{
    return {MLJson::string(o, "text"), segmentsOf(o), MLJson::string(o, "language"),
            MLJson::integer(o, "elapsed_ms")};
}

QJsonObject MLTranscribeStreamRequest::toJson() const
{
    return {{QStringLiteral("session_id"), session_id},
            {QStringLiteral("audio_path"), audio_path},
            {QStringLiteral("model_path"), model_path},
            {QStringLiteral("sample_rate"), sample_rate},
            {QStringLiteral("channels"), channels},
            {QStringLiteral("format"), format},
            {QStringLiteral("language"), language},
            {QStringLiteral("initial_prompt"), initial_prompt},
            {QStringLiteral("final"), final}};
}

// session_evicted is the one key this reply may omit; it then stays nullopt, which keeps "not
// stated" apart from false.
MLTranscribeStreamResponse MLTranscribeStreamResponse::fromJson(const QJsonObject& o)
{
    return {MLJson::string(o, "session_id"),
            MLJson::string(o, "text"),
            segmentsOf(o),
            MLJson::string(o, "language"),
            MLJson::integer(o, "elapsed_ms"),
            MLJson::optionalBoolean(o, "session_evicted")};
}

QJsonObject MLGenerateRequest::toJson() const
{
    // Checked before the object is built, because Qt writes a NaN or infinite number as null in
    // JSON rather than failing.
    requireFinite(temperature, "temperature");
    requireFinite(min_p, "min_p");
    QJsonArray stops;
    for (const QString& s : stop)
        stops.append(s);
    // The unsigned 32-bit seed and n_ctx are widened to qint64, so a seed of 4294967295 stays
    // positive.
    return {{QStringLiteral("model_path"), model_path},
            {QStringLiteral("prompt"), prompt},
            {QStringLiteral("max_tokens"), max_tokens},
            {QStringLiteral("temperature"), MLJson::jsonNumber(temperature)},
            {QStringLiteral("min_p"), MLJson::jsonNumber(min_p)},
            {QStringLiteral("seed"), qint64(seed)},
            {QStringLiteral("n_ctx"), qint64(n_ctx)},
            {QStringLiteral("stop"), stops}};
}

MLGenerateResponse MLGenerateResponse::fromJson(const QJsonObject& o)
{
    return {MLJson::string(o, "text"), MLJson::integer(o, "token_count"), MLJson::integer(o, "elapsed_ms")};
}

// Throws MLDecodingError for bad JSON, a non-object and missing or mistyped fields. request_id, ok
// and final are mandatory; error and payload may be absent or null. A reply with ok set to false
// does not throw here: it is returned with its error text for the caller to judge.
MLResponseEnvelope MLResponseEnvelope::fromJson(const QByteArray& line)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw MLDecodingError(
            QStringLiteral("The data couldn't be read because it isn't in the correct format (%1).")
                .arg(parseError.errorString()));
    if (!document.isObject())
        throw MLDecodingError(QStringLiteral("The data couldn't be read because it isn't a JSON object."));
    const QJsonObject o = document.object();
    MLResponseEnvelope envelope;
    envelope.request_id = MLJson::string(o, "request_id");
    envelope.ok = MLJson::boolean(o, "ok");
    envelope.error = MLJson::optionalString(o, "error");
    envelope.final = MLJson::boolean(o, "final");
    envelope.payload = MLJson::optionalString(o, "payload");
    if (envelope.payload) {
        // Standard alphabet with padding; anything else makes the reply undecodable.
        const auto decoded = QByteArray::fromBase64Encoding(envelope.payload->toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        // Tested on the original text, since toLatin1() cannot carry every character faithfully.
        bool ascii = true;
        for (const QChar c : *envelope.payload)
            ascii = ascii && c.unicode() < 0x80;
        // The length test demands full padding: "QUI=" passes with four characters, "QUI" with
        // three is refused. An empty payload passes all three tests.
        if (!decoded || !ascii || envelope.payload->size() % 4 != 0)
            throw MLDecodingError(
                QStringLiteral("The data couldn't be read because \"payload\" is not valid base64."));
    }
    return envelope;
}

namespace LocalModelProtocol {

QString newRequestID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QByteArray compactJSON(const QJsonObject& record)
{
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

// The payload is encoded twice, as compact JSON and then as base64, and set as a string in the
// outer object. Without a payload the key is left out rather than sent as null. A generated id
// exists only inside the returned line, so a caller that wants to match it with the reply's
// request_id passes its own.
QByteArray encodeRequestLine(const QString& kind, const std::optional<QJsonObject>& payload,
                             const QString& requestID)
{
    QJsonObject envelope{{QStringLiteral("request_id"), requestID.isEmpty() ? newRequestID() : requestID},
                         {QStringLiteral("kind"), kind}};
    if (payload)
        envelope.insert(QStringLiteral("payload"), QString::fromLatin1(compactJSON(*payload).toBase64()));
    // Compact JSON escapes line feeds inside strings, so the line holds exactly one.
    return compactJSON(envelope) + '\n';
}

} // namespace LocalModelProtocol

LocalAIContextStore& LocalAIContextStore::shared()
{
    static LocalAIContextStore store;
    return store;
}

// Returns a copy taken under the lock, so a later setCurrent() does not alter a value already
// read.
quint32 LocalAIContextStore::current() const
{
    std::lock_guard lock(m_lock);
    return m_current;
}

void LocalAIContextStore::setCurrent(quint32 value)
{
    std::lock_guard lock(m_lock);
    m_current = value;
}
