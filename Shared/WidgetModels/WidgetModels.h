#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <optional>
#include <variant>
#include <vector>

// The widget configuration document and the background configuration, in memory and as JSON.
// Decoding is strict: a required key that is missing, null or of the wrong type fails the whole
// document with an error naming the place; unknown keys are ignored and not written back.

// One widget setting value: string, number, boolean or null.
class JSONValue
{
public:
    enum class Kind { String, Number, Bool, Null };

    JSONValue() = default; // null
    static JSONValue string(QString text) { return JSONValue(Payload(std::move(text))); }
    static JSONValue number(double value) { return JSONValue(Payload(value)); }
    static JSONValue boolean(bool value) { return JSONValue(Payload(value)); }
    static JSONValue null() { return JSONValue(); }

    Kind kind() const { return Kind(m_payload.index()); }
    std::optional<QString> stringValue() const; // only for strings; numbers are not converted
    std::optional<double> numberValue() const;
    std::optional<bool> boolValue() const;

    bool operator==(const JSONValue&) const = default;

private:
    using Payload = std::variant<QString, double, bool, std::monostate>;
    explicit JSONValue(Payload payload) : m_payload(std::move(payload)) {}
    Payload m_payload{std::monostate{}};
};

using WidgetConfig = QMap<QString, JSONValue>;

struct WidgetPosition
{
    double x = 0;
    double y = 0;
    bool operator==(const WidgetPosition&) const = default;
};

struct WidgetSize
{
    double width = 0;
    double height = 0;
    bool operator==(const WidgetSize&) const = default;
};

struct WidgetInfo
{
    QString id;
    QString kind;
    QString name;
    bool enabled = false;
    WidgetPosition position;
    WidgetSize size;
    std::optional<WidgetConfig> config;
    std::optional<QString> renderTarget;
    std::optional<QString> updatedAt;

    // True exactly when the render target is "private" (case-sensitive).
    bool isPrivate() const;
    // The setting's text, or none when it is missing or not a JSON string.
    std::optional<QString> configString(const QString& key) const;

    bool operator==(const WidgetInfo&) const = default;
};

struct LoadoutInfo
{
    QString id;
    QString userID;
    QString name;
    QString matchPattern;
    QStringList widgetIDs;
    bool operator==(const LoadoutInfo&) const = default;
};

struct HudLayout
{
    enum Value { panelRight, freeform, movable };

    static constexpr const char* renderTargetPublic = "public";
    static constexpr const char* renderTargetPrivate = "private";

    // Exact match of a raw value; none, empty or unknown text gives panelRight.
    static HudLayout parse(const std::optional<QString>& text);
    // The raw-value constructor: none for unknown text.
    static std::optional<HudLayout> fromRawValue(const QString& text);
    QString rawValue() const;

    Value value = panelRight;
    bool operator==(const HudLayout&) const = default;
};

struct WidgetConfigFile
{
    std::vector<WidgetInfo> widgets;
    std::optional<QString> hudLayout;
    std::optional<bool> preferHighRes;
    std::optional<std::vector<LoadoutInfo>> loadouts;
    std::optional<QString> userID;
    std::optional<QString> userEmail;
    bool operator==(const WidgetConfigFile&) const = default;
};

struct BackgroundConfig
{
    QString mode;
    std::optional<QString> blurLevel;
    std::optional<double> blurRadius;
    std::optional<QString> imageData;

    // Mode "none" with every optional field absent; built once, then only copied.
    static const BackgroundConfig& none();
    bool operator==(const BackgroundConfig&) const = default;
};

// The answer part of the AI-prompt card.
struct AIResponseState
{
    struct Response { QString text; bool operator==(const Response&) const = default; };
    struct Error { QString message; bool operator==(const Error&) const = default; };
    struct Idle { bool operator==(const Idle&) const = default; };
    struct Sending { bool operator==(const Sending&) const = default; };
    using Value = std::variant<Response, Error, Idle, Sending>;

    static AIResponseState response(QString text) { return {Response{std::move(text)}}; }
    static AIResponseState error(QString message) { return {Error{std::move(message)}}; }
    static AIResponseState idle() { return {Idle{}}; }
    static AIResponseState sending() { return {Sending{}}; }

    Value value;
    bool operator==(const AIResponseState&) const = default;
};

// What the AI-assistant canvas hands to the renderer for an "ai_prompt" widget.
struct AIPromptState
{
    AIPromptState(QString inputBuffer, AIResponseState response, bool isFocused, bool responseBodyHandledExternally,
                  bool hasHistory, std::optional<QString> headerOverride, bool embedded)
        : inputBuffer(std::move(inputBuffer)), response(std::move(response)), isFocused(isFocused),
          responseBodyHandledExternally(responseBodyHandledExternally), hasHistory(hasHistory),
          headerOverride(std::move(headerOverride)), embedded(embedded)
    {
    }

    QString inputBuffer;
    AIResponseState response;
    bool isFocused;
    bool responseBodyHandledExternally;
    bool hasHistory;
    std::optional<QString> headerOverride;
    bool embedded;
};

// One tappable area collected while drawing interactive widgets (bottom-left user space).
struct HitRect
{
    HitRect(QRectF rect, QString widgetID, QString action)
        : rect(rect), widgetID(std::move(widgetID)), action(std::move(action))
    {
    }
    QRectF rect;
    QString widgetID;
    QString action;
};

// Decoding. Each returns none and sets error (with the failing place) when the input does not
// follow the document's rules.
namespace WidgetJSON {

std::optional<WidgetConfigFile> decodeWidgetConfigFile(const QByteArray& json, QString* error = nullptr);
std::optional<WidgetConfigFile> decodeWidgetConfigFile(const QJsonValue& value, QString* error = nullptr);
std::optional<WidgetInfo> decodeWidgetInfo(const QJsonValue& value, QString* error = nullptr);
std::optional<LoadoutInfo> decodeLoadoutInfo(const QJsonValue& value, QString* error = nullptr);
std::optional<BackgroundConfig> decodeBackgroundConfig(const QByteArray& json, QString* error = nullptr);
std::optional<BackgroundConfig> decodeBackgroundConfig(const QJsonValue& value, QString* error = nullptr);
std::optional<HudLayout> decodeHudLayout(const QJsonValue& value, QString* error = nullptr);
JSONValue decodeJSONValue(const QJsonValue& value);

// Encoding fails only for a number JSON cannot express (infinity, not-a-number).
std::optional<QJsonObject> encode(const WidgetConfigFile& file, QString* error = nullptr);
std::optional<QJsonObject> encode(const WidgetInfo& widget, QString* error = nullptr);
QJsonObject encode(const LoadoutInfo& loadout);
std::optional<QJsonObject> encode(const BackgroundConfig& config, QString* error = nullptr);
std::optional<QJsonValue> encode(const JSONValue& value, QString* error = nullptr);
QJsonValue encode(const HudLayout& layout);

// Compact UTF-8 JSON, the form that travels over sockets and device properties.
std::optional<QByteArray> encodeToBytes(const WidgetConfigFile& file, QString* error = nullptr);
std::optional<QByteArray> encodeToBytes(const BackgroundConfig& config, QString* error = nullptr);

} // namespace WidgetJSON
