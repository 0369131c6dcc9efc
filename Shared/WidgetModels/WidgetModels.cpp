/*
 * Converts widget, loadout, HUD layout and background settings between JSON and their C++ types.
 * Decoding goes from bytes through parseDocument() to a Record per JSON object, which checks each
 * field and keeps the first failure; nested decoders extend the path and share the caller's error
 * string, so a message names the exact spot. One bad required field makes the whole decode fail,
 * with no partial result. Encoding runs the other way, omits absent optional fields and fails only
 * on numbers that JSON cannot express.
 */
#include "WidgetModels.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <cmath>

// The three accessors never convert: get_if gives null when another alternative is held, so the
// number 5 has no string value and "true" has no bool value.
std::optional<QString> JSONValue::stringValue() const
{
    if (const auto* text = std::get_if<QString>(&m_payload))
        return *text;
    return std::nullopt;
}

std::optional<double> JSONValue::numberValue() const
{
    if (const auto* number = std::get_if<double>(&m_payload))
        return *number;
    return std::nullopt;
}

std::optional<bool> JSONValue::boolValue() const
{
    if (const auto* flag = std::get_if<bool>(&m_payload))
        return *flag;
    return std::nullopt;
}

// A widget without a render target is not private.
bool WidgetInfo::isPrivate() const
{
    return renderTarget && *renderTarget == QLatin1String(HudLayout::renderTargetPrivate);
}

// Gives nothing in three cases the caller cannot tell apart: no config at all, no such key, or a
// value that is not a string.
std::optional<QString> WidgetInfo::configString(const QString& key) const
{
    if (!config)
        return std::nullopt;
    const auto it = config->constFind(key);
    if (it == config->constEnd())
        return std::nullopt;
    return it->stringValue();
}

// The lenient reader: missing or unknown text becomes panelRight. Use fromRawValue() or
// decodeHudLayout() where an unknown name has to be noticed.
HudLayout HudLayout::parse(const std::optional<QString>& text)
{
    if (text)
        if (auto layout = fromRawValue(*text))
            return *layout;
    return HudLayout{panelRight};
}

// Exact, case-sensitive match. The names must stay in step with rawValue(), or a layout that was
// written could not be read back.
std::optional<HudLayout> HudLayout::fromRawValue(const QString& text)
{
    if (text == u"panel_right")
        return HudLayout{panelRight};
    if (text == u"freeform")
        return HudLayout{freeform};
    if (text == u"movable")
        return HudLayout{movable};
    return std::nullopt;
}

QString HudLayout::rawValue() const
{
    // With no default label, compilers can warn when a new enumerator is not handled here.
    switch (value) {
    case panelRight:
        return QStringLiteral("panel_right");
    case freeform:
        return QStringLiteral("freeform");
    case movable:
        return QStringLiteral("movable");
    }
    // Reached only if value holds something outside the enumerators.
    return QStringLiteral("panel_right");
}

const BackgroundConfig& BackgroundConfig::none()
{
    // A function-local static is initialised once, thread-safely.
    static const BackgroundConfig config{QStringLiteral("none"), std::nullopt, std::nullopt, std::nullopt};
    return config;
}

namespace WidgetJSON {

namespace {

// Walks one keyed record, remembering the first failure and where it happened.
class Record
{
public:
    // A value that is not an object fails at once and leaves m_object empty. The getters may still
    // be called afterwards; they just report absence.
    Record(const QJsonValue& value, QString path, QString* error) : m_path(std::move(path)), m_error(error)
    {
        if (!value.isObject())
            fail(m_path, QStringLiteral("expected an object"));
        else
            m_object = value.toObject();
    }

    // Must be checked before a decoded struct is handed out, because the required getters return
    // placeholders on failure.
    bool ok() const { return m_ok; }

    // Required: missing, null or wrong type fails. Optional: missing or null is absent.
    QString requiredString(const char* key) { return string(key, true).value_or(QString()); }
    std::optional<QString> optionalString(const char* key) { return string(key, false); }
    // The 0 stands in for a missing or wrong value and does not get out: the failure is already
    // recorded, so the decoder returns nullopt.
    double requiredDouble(const char* key) { return number(key, true).value_or(0); }
    std::optional<double> optionalDouble(const char* key) { return number(key, false); }
    bool requiredBool(const char* key) { return boolean(key, true).value_or(false); }
    std::optional<bool> optionalBool(const char* key) { return boolean(key, false); }

    // Present and not null; reports a missing required key.
    std::optional<QJsonValue> field(const char* key, bool required)
    {
        // After the first failure every further lookup is skipped. Decoders can therefore read all
        // their fields in a row and test ok() once at the end.
        if (!m_ok)
            return std::nullopt;
        // An absent key reads as undefined, which is distinct from an explicit null. Both count as
        // absent for an optional field, but a required one gets a different message for each.
        const QJsonValue value = m_object.value(QLatin1String(key));
        if (value.isUndefined() || value.isNull()) {
            if (required)
                fail(at(key), value.isNull() ? QStringLiteral("must not be null") : QStringLiteral("is missing"));
            return std::nullopt;
        }
        return value;
    }

    // Builds the dotted path used in messages. With path "widgets[2].position" and key "x" it
    // gives "widgets[2].position.x"; at the top level, where the path is empty, it is the key
    // alone.
    QString at(const char* key) const { return m_path.isEmpty() ? QLatin1String(key) : m_path + u'.' + QLatin1String(key); }

    // Only the first failure is written, so the message names the original cause. The error
    // pointer may be null, and on success the caller's string is left untouched.
    void fail(const QString& where, const QString& why)
    {
        if (m_ok && m_error)
            *m_error = where.isEmpty() ? why : where + QStringLiteral(": ") + why;
        m_ok = false;
    }

    // Handed to nested decoders so they write to the same string. Their own Record starts with
    // m_ok true and would overwrite an earlier message, but field() yields nothing after a
    // failure, so they are not entered then.
    QString* errorSink() const { return m_error; }
    // Records a failure without writing a message, for when a nested decoder has already written a
    // more exact one.
    void markFailed() { m_ok = false; }

private:
    // Shared by the required and optional getters. A value of the wrong type fails in both; only
    // absence is treated differently.
    std::optional<QString> string(const char* key, bool required)
    {
        const auto value = field(key, required);
        if (!value)
            return std::nullopt;
        if (!value->isString()) {
            fail(at(key), QStringLiteral("expected a string"));
            return std::nullopt;
        }
        return value->toString();
    }

    std::optional<double> number(const char* key, bool required)
    {
        const auto value = field(key, required);
        if (!value)
            return std::nullopt;
        if (!value->isDouble()) {
            fail(at(key), QStringLiteral("expected a number"));
            return std::nullopt;
        }
        const double d = value->toDouble();
        // An infinity or NaN held in a QJsonValue still counts as a double, so the type test alone
        // would let it in.
        if (!std::isfinite(d)) {
            fail(at(key), QStringLiteral("number out of range"));
            return std::nullopt;
        }
        return d;
    }

    std::optional<bool> boolean(const char* key, bool required)
    {
        const auto value = field(key, required);
        if (!value)
            return std::nullopt;
        if (!value->isBool()) {
            fail(at(key), QStringLiteral("expected true or false"));
            return std::nullopt;
        }
        return value->toBool();
    }

    QJsonObject m_object;
    QString m_path;
    QString* m_error;
    bool m_ok = true;
};

// Both coordinates are read before the check; if x fails, reading y does nothing and the message
// stays about x.
std::optional<WidgetPosition> decodePosition(const QJsonValue& value, const QString& path, QString* error)
{
    Record r(value, path, error);
    WidgetPosition p;
    p.x = r.requiredDouble("x");
    p.y = r.requiredDouble("y");
    return r.ok() ? std::optional(p) : std::nullopt;
}

std::optional<WidgetSize> decodeSize(const QJsonValue& value, const QString& path, QString* error)
{
    Record r(value, path, error);
    WidgetSize s;
    s.width = r.requiredDouble("width");
    s.height = r.requiredDouble("height");
    return r.ok() ? std::optional(s) : std::nullopt;
}

// Serves both a single widget, with an empty path, and a list entry, with a path such as
// "widgets[2]".
std::optional<WidgetInfo> decodeWidget(const QJsonValue& value, const QString& path, QString* error)
{
    Record r(value, path, error);
    WidgetInfo w;
    w.id = r.requiredString("id");
    w.kind = r.requiredString("kind");
    w.name = r.requiredString("name");
    w.enabled = r.requiredBool("enabled");
    // field() only proves the value is present; whether it is an object is checked by the Record
    // inside decodePosition().
    if (auto position = r.field("position", true)) {
        if (auto p = decodePosition(*position, r.at("position"), error))
            w.position = *p;
        else
            r.markFailed(); // the nested record set the error
    }
    if (auto size = r.field("size", true)) {
        if (auto s = decodeSize(*size, r.at("size"), error))
            w.size = *s;
        else
            r.markFailed();
    }
    // A missing or null config leaves w.config empty, while an empty object gives an empty map.
    // The encoder keeps that difference.
    if (auto config = r.field("config", false)) {
        if (!config->isObject()) {
            r.fail(r.at("config"), QStringLiteral("expected an object"));
        } else {
            WidgetConfig map;
            const QJsonObject object = config->toObject();
            // Single entries cannot fail: decodeJSONValue() turns an array or object into null, so
            // {"a": [1]} is kept as key "a" with a null value.
            for (auto it = object.begin(); it != object.end(); ++it)
                map.insert(it.key(), decodeJSONValue(it.value()));
            w.config = std::move(map);
        }
    }
    w.renderTarget = r.optionalString("render_target");
    w.updatedAt = r.optionalString("updated_at");
    return r.ok() ? std::optional(std::move(w)) : std::nullopt;
}

std::optional<LoadoutInfo> decodeLoadout(const QJsonValue& value, const QString& path, QString* error)
{
    Record r(value, path, error);
    LoadoutInfo l;
    l.id = r.requiredString("id");
    l.userID = r.requiredString("user_id");
    l.name = r.requiredString("name");
    l.matchPattern = r.requiredString("match_pattern");
    if (auto ids = r.field("widget_ids", true)) {
        if (!ids->isArray()) {
            r.fail(r.at("widget_ids"), QStringLiteral("expected an array"));
        } else {
            const QJsonArray array = ids->toArray();
            // Testing r.ok() ends the loop at the first entry that is not a string. In the first
            // loadout of a file, a bad second entry is reported as "loadouts[0].widget_ids[1]:
            // expected a string".
            for (qsizetype i = 0; i < array.size() && r.ok(); ++i) {
                if (!array.at(i).isString())
                    r.fail(QStringLiteral("%1[%2]").arg(r.at("widget_ids")).arg(i), QStringLiteral("expected a string"));
                else
                    l.widgetIDs.append(array.at(i).toString());
            }
        }
    }
    return r.ok() ? std::optional(std::move(l)) : std::nullopt;
}

// Decodes an array all or nothing. The decode function takes the element, its path and the error
// string, and must write its own message when it returns nullopt, since only markFailed() follows
// here.
template <typename T, typename Decode>
std::optional<std::vector<T>> decodeList(Record& r, const QJsonValue& value, const char* key, Decode decode)
{
    if (!value.isArray()) {
        r.fail(r.at(key), QStringLiteral("expected an array"));
        return std::nullopt;
    }
    const QJsonArray array = value.toArray();
    std::vector<T> list;
    list.reserve(size_t(array.size()));
    for (qsizetype i = 0; i < array.size(); ++i) {
        auto item = decode(array.at(i), QStringLiteral("%1[%2]").arg(r.at(key)).arg(i), r.errorSink());
        if (!item) {
            r.markFailed();
            return std::nullopt;
        }
        list.push_back(std::move(*item));
    }
    return list;
}

// Covers syntax errors only, reported with their byte offset. Whether the document has the right
// shape is left to the decoders.
std::optional<QJsonDocument> parseDocument(const QByteArray& json, QString* error)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("invalid JSON at offset %1: %2").arg(parseError.offset).arg(parseError.errorString());
        return std::nullopt;
    }
    return document;
}

// Lets the byte and value overloads share one decoder. An empty document becomes null, and both
// null and an array are then refused by Record with "expected an object".
QJsonValue documentValue(const QJsonDocument& document)
{
    if (document.isObject())
        return document.object();
    if (document.isArray())
        return document.array();
    return QJsonValue();
}

// JSON has no form for NaN or infinity. Qt would write null instead, which the decoders refuse for
// a required number, so encoding fails here rather than producing a file that cannot be read back.
bool finiteOrFail(double d, const QString& where, QString* error)
{
    if (std::isfinite(d))
        return true;
    if (error)
        *error = where + QStringLiteral(": number cannot be written as JSON");
    return false;
}

} // namespace

// Lossy by design of the type: only strings, numbers and booleans keep their content, so decoding
// and encoding again drops nested arrays and objects.
JSONValue decodeJSONValue(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return JSONValue::string(value.toString());
    case QJsonValue::Double:
        return JSONValue::number(value.toDouble());
    case QJsonValue::Bool:
        return JSONValue::boolean(value.toBool());
    default:
        // null, arrays and objects are accepted as null.
        return JSONValue::null();
    }
}

// The empty path makes messages start at the key, for example "position.x: is missing".
std::optional<WidgetInfo> decodeWidgetInfo(const QJsonValue& value, QString* error)
{
    return decodeWidget(value, QString(), error);
}

std::optional<LoadoutInfo> decodeLoadoutInfo(const QJsonValue& value, QString* error)
{
    return decodeLoadout(value, QString(), error);
}

std::optional<WidgetConfigFile> decodeWidgetConfigFile(const QJsonValue& value, QString* error)
{
    Record r(value, QString(), error);
    WidgetConfigFile file;
    // The key is required, but an empty array is valid and gives a file with no widgets.
    if (auto widgets = r.field("widgets", true)) {
        if (auto list = decodeList<WidgetInfo>(r, *widgets, "widgets", decodeWidget))
            file.widgets = std::move(*list);
    }
    // Kept as plain text, so an unknown layout name does not make the whole file fail;
    // HudLayout::parse() can map it later.
    file.hudLayout = r.optionalString("hud_layout");
    file.preferHighRes = r.optionalBool("prefer_high_res");
    // Absent and empty differ: without the key file.loadouts stays unset, while an empty array
    // sets it to an empty list.
    if (auto loadouts = r.field("loadouts", false)) {
        if (auto list = decodeList<LoadoutInfo>(r, *loadouts, "loadouts", decodeLoadout))
            file.loadouts = std::move(*list);
    }
    file.userID = r.optionalString("user_id");
    file.userEmail = r.optionalString("user_email");
    return r.ok() ? std::optional(std::move(file)) : std::nullopt;
}

std::optional<WidgetConfigFile> decodeWidgetConfigFile(const QByteArray& json, QString* error)
{
    const auto document = parseDocument(json, error);
    if (!document)
        return std::nullopt;
    return decodeWidgetConfigFile(documentValue(*document), error);
}

// Checks types only: mode may be any string, blur_radius any finite number, and image_data is kept
// as text without being decoded.
std::optional<BackgroundConfig> decodeBackgroundConfig(const QJsonValue& value, QString* error)
{
    Record r(value, QString(), error);
    BackgroundConfig config;
    config.mode = r.requiredString("mode");
    config.blurLevel = r.optionalString("blur_level");
    config.blurRadius = r.optionalDouble("blur_radius");
    config.imageData = r.optionalString("image_data");
    return r.ok() ? std::optional(std::move(config)) : std::nullopt;
}

std::optional<BackgroundConfig> decodeBackgroundConfig(const QByteArray& json, QString* error)
{
    const auto document = parseDocument(json, error);
    if (!document)
        return std::nullopt;
    return decodeBackgroundConfig(documentValue(*document), error);
}

// Strict counterpart of HudLayout::parse(): a wrong type and an unknown name both fail, with the
// same message.
std::optional<HudLayout> decodeHudLayout(const QJsonValue& value, QString* error)
{
    if (value.isString())
        if (auto layout = HudLayout::fromRawValue(value.toString()))
            return layout;
    if (error)
        *error = QStringLiteral("unknown HUD layout");
    return std::nullopt;
}

// The dereferences below rely on kind() matching the alternative that is held; each accessor
// returns nullopt for any other kind.
std::optional<QJsonValue> encode(const JSONValue& value, QString* error)
{
    switch (value.kind()) {
    case JSONValue::Kind::String:
        return QJsonValue(*value.stringValue());
    case JSONValue::Kind::Number: {
        const double d = *value.numberValue();
        if (!finiteOrFail(d, QStringLiteral("value"), error))
            return std::nullopt;
        return QJsonValue(d);
    }
    case JSONValue::Kind::Bool:
        return QJsonValue(*value.boolValue());
    case JSONValue::Kind::Null:
        break;
    }
    return QJsonValue(QJsonValue::Null);
}

std::optional<QJsonObject> encode(const WidgetInfo& widget, QString* error)
{
    // All four numbers are checked before anything is built. A NaN width in widget "w1" gives
    // "widget w1: number cannot be written as JSON".
    const double numbers[] = {widget.position.x, widget.position.y, widget.size.width, widget.size.height};
    for (double d : numbers)
        if (!finiteOrFail(d, QStringLiteral("widget %1").arg(widget.id), error))
            return std::nullopt;
    QJsonObject object{
        {QStringLiteral("id"), widget.id},
        {QStringLiteral("kind"), widget.kind},
        {QStringLiteral("name"), widget.name},
        {QStringLiteral("enabled"), widget.enabled},
        {QStringLiteral("position"), QJsonObject{{QStringLiteral("x"), widget.position.x}, {QStringLiteral("y"), widget.position.y}}},
        {QStringLiteral("size"),
         QJsonObject{{QStringLiteral("width"), widget.size.width}, {QStringLiteral("height"), widget.size.height}}},
    };
    // Written even when the map is empty, so that it reads back as an empty map and not as absent.
    if (widget.config) {
        QJsonObject config;
        for (auto it = widget.config->begin(); it != widget.config->end(); ++it) {
            auto value = encode(it.value(), error);
            // Only a non-finite number gets here, and it fails the whole widget rather than
            // dropping one key.
            if (!value)
                return std::nullopt;
            config.insert(it.key(), *value);
        }
        object.insert(QStringLiteral("config"), config);
    }
    if (widget.renderTarget)
        object.insert(QStringLiteral("render_target"), *widget.renderTarget);
    if (widget.updatedAt)
        object.insert(QStringLiteral("updated_at"), *widget.updatedAt);
    return object;
}

// Holds only strings, so unlike the other object encoders it cannot fail and takes no error
// string.
QJsonObject encode(const LoadoutInfo& loadout)
{
    return QJsonObject{
        {QStringLiteral("id"), loadout.id},
        {QStringLiteral("user_id"), loadout.userID},
        {QStringLiteral("name"), loadout.name},
        {QStringLiteral("match_pattern"), loadout.matchPattern},
        {QStringLiteral("widget_ids"), QJsonArray::fromStringList(loadout.widgetIDs)},
    };
}

std::optional<QJsonObject> encode(const WidgetConfigFile& file, QString* error)
{
    QJsonArray widgets;
    // The first widget that cannot be encoded ends the whole encode, so a file is never written
    // with some widgets missing.
    for (const WidgetInfo& widget : file.widgets) {
        auto object = encode(widget, error);
        if (!object)
            return std::nullopt;
        widgets.append(*object);
    }
    QJsonObject object{{QStringLiteral("widgets"), widgets}};
    // Absent optional fields are left out rather than written as null. The decoder reads both as
    // absent.
    if (file.hudLayout)
        object.insert(QStringLiteral("hud_layout"), *file.hudLayout);
    if (file.preferHighRes)
        object.insert(QStringLiteral("prefer_high_res"), *file.preferHighRes);
    if (file.loadouts) {
        QJsonArray loadouts;
        for (const LoadoutInfo& loadout : *file.loadouts)
            loadouts.append(encode(loadout));
        object.insert(QStringLiteral("loadouts"), loadouts);
    }
    if (file.userID)
        object.insert(QStringLiteral("user_id"), *file.userID);
    if (file.userEmail)
        object.insert(QStringLiteral("user_email"), *file.userEmail);
    return object;
}

// Only blur_radius can fail; an absent radius is skipped without a check.
std::optional<QJsonObject> encode(const BackgroundConfig& config, QString* error)
{
    QJsonObject object{{QStringLiteral("mode"), config.mode}};
    if (config.blurLevel)
        object.insert(QStringLiteral("blur_level"), *config.blurLevel);
    if (config.blurRadius) {
        if (!finiteOrFail(*config.blurRadius, QStringLiteral("blur_radius"), error))
            return std::nullopt;
        object.insert(QStringLiteral("blur_radius"), *config.blurRadius);
    }
    if (config.imageData)
        object.insert(QStringLiteral("image_data"), *config.imageData);
    return object;
}

// Inverse of decodeHudLayout(): the result is a bare JSON string, not an object.
QJsonValue encode(const HudLayout& layout)
{
    return layout.rawValue();
}

std::optional<QByteArray> encodeToBytes(const WidgetConfigFile& file, QString* error)
{
    auto object = encode(file, error);
    if (!object)
        return std::nullopt;
    // Compact output has no line breaks or indentation. QJsonObject keeps its keys sorted, so the
    // order of the inserts above does not affect the bytes.
    return QJsonDocument(*object).toJson(QJsonDocument::Compact);
}

std::optional<QByteArray> encodeToBytes(const BackgroundConfig& config, QString* error)
{
    auto object = encode(config, error);
    if (!object)
        return std::nullopt;
    return QJsonDocument(*object).toJson(QJsonDocument::Compact);
}

} // namespace WidgetJSON
