#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

// The line protocol of the local model processes: one compact JSON request line, one reply line.

// A reply line that is not a valid reply envelope or record: the decoder's own error, handed to
// callers as it is.
class MLDecodingError : public std::runtime_error
{
public:
    explicit MLDecodingError(const QString& description)
        : std::runtime_error(description.toStdString()), m_description(description)
    {
    }
    const QString& localizedDescription() const { return m_description; }

private:
    QString m_description;
};

// A record holding a value JSON cannot carry (a non-finite float).
class MLEncodingError : public std::runtime_error
{
public:
    explicit MLEncodingError(const QString& description)
        : std::runtime_error(description.toStdString()), m_description(description)
    {
    }
    const QString& localizedDescription() const { return m_description; }

private:
    QString m_description;
};

// Strict readers for reply records: a missing key or a value of the wrong JSON type throws
// MLDecodingError. Integers must be whole numbers.
namespace MLJson {
QString string(const QJsonObject& object, const char* key);
std::optional<QString> optionalString(const QJsonObject& object, const char* key);
bool boolean(const QJsonObject& object, const char* key);
std::optional<bool> optionalBoolean(const QJsonObject& object, const char* key);
qint64 integer(const QJsonObject& object, const char* key);
quint32 unsigned32(const QJsonObject& object, const char* key);
float float32(const QJsonObject& object, const char* key);
// A 32-bit float as the JSON number of its shortest decimal text: 0.7f is written 0.7.
double jsonNumber(float value);
} // namespace MLJson

struct MLEmptyRequest
{
    QJsonObject toJson() const { return {}; }
};

struct MLPingResponse
{
    QString version;
    QString go_version;
    QString goos;
    QString goarch;
    qint64 pid = 0;
    static MLPingResponse fromJson(const QJsonObject& o);
};

struct MLWarmEngineRequest
{
    QString model_path;
    QJsonObject toJson() const;
};

struct MLWarmEngineResponse
{
    bool already_loaded = false;
    qint64 load_elapsed_ms = 0;
    static MLWarmEngineResponse fromJson(const QJsonObject& o);
};

struct MLModelStatusRequest
{
    QString model_id;
    QJsonObject toJson() const;
};

struct MLModelStatusResponse
{
    QString model_id;
    bool available = false;
    std::optional<QString> primary_path;
    std::optional<QString> version;
    static MLModelStatusResponse fromJson(const QJsonObject& o);
    // The model path a caller may use: only when available with a non-empty primary path.
    std::optional<QString> usablePath() const;
};

struct MLModelDownloadRequest
{
    QString model_id;
    QJsonObject toJson() const;
};

struct MLModelDownloadResponse
{
    QString model_id;
    qint64 bytes_downloaded = 0;
    QString primary_path;
    qint64 elapsed_ms = 0;
    static MLModelDownloadResponse fromJson(const QJsonObject& o);
};

struct MLTranscribeSegment
{
    qint64 start_ms = 0;
    qint64 end_ms = 0;
    QString text;
    static MLTranscribeSegment fromJson(const QJsonObject& o);
};

struct MLTranscribeRequest
{
    QString audio_path;
    QString model_path;
    qint64 sample_rate = 16000;
    qint64 channels = 1;
    QString format = QStringLiteral("pcm_int16");
    QString language;
    QString initial_prompt;
    QJsonObject toJson() const;
};

struct MLTranscribeResponse
{
    QString text;
    std::vector<MLTranscribeSegment> segments;
    QString language;
    qint64 elapsed_ms = 0;
    static MLTranscribeResponse fromJson(const QJsonObject& o);
};

struct MLTranscribeStreamRequest
{
    QString session_id;
    QString audio_path;
    QString model_path;
    qint64 sample_rate = 16000;
    qint64 channels = 1;
    QString format = QStringLiteral("pcm_int16");
    QString language;
    QString initial_prompt;
    bool final = false;
    QJsonObject toJson() const;
};

struct MLTranscribeStreamResponse
{
    QString session_id;
    QString text;
    std::vector<MLTranscribeSegment> segments;
    QString language;
    qint64 elapsed_ms = 0;
    std::optional<bool> session_evicted;
    static MLTranscribeStreamResponse fromJson(const QJsonObject& o);
};

struct MLGenerateRequest
{
    QString model_path;
    QString prompt;
    qint64 max_tokens = 0;
    float temperature = 0;
    float min_p = 0;
    quint32 seed = 0;
    quint32 n_ctx = 16384;
    QStringList stop;
    QJsonObject toJson() const;
};

struct MLGenerateResponse
{
    QString text;
    qint64 token_count = 0;
    qint64 elapsed_ms = 0;
    static MLGenerateResponse fromJson(const QJsonObject& o);
};

// The reply line's envelope, decoded strictly.
struct MLResponseEnvelope
{
    QString request_id;
    bool ok = false;
    std::optional<QString> error;
    bool final = false;
    std::optional<QString> payload;
    static MLResponseEnvelope fromJson(const QByteArray& line);
};

namespace LocalModelProtocol {
inline const QString noErrorMessage = QStringLiteral("(no error message)");

// The request line with its line feed. payload is the compact JSON of the kind's request record,
// none for "ping". requestID is a fresh upper-case UUID unless given.
QByteArray encodeRequestLine(const QString& kind, const std::optional<QJsonObject>& payload,
                             const QString& requestID = {});
QString newRequestID();
// Compact JSON text of a record; throws MLEncodingError for values JSON cannot hold.
QByteArray compactJSON(const QJsonObject& record);
} // namespace LocalModelProtocol

// The context length every generate request carries; written by the meeting resource planner.
class LocalAIContextStore
{
public:
    static LocalAIContextStore& shared();
    quint32 current() const;
    void setCurrent(quint32 value);

private:
    mutable std::mutex m_lock;
    quint32 m_current = 16384;
};
