/*
 * Writes the application's settings to the virtual camera as device properties. The publish
 * functions look the device up by name, build or take over a payload, write it under a four-letter
 * selector and report success as a bool. Most of them share writeProperty(), which opens a
 * connection for the single write; publish() connects by itself, since it also asks the camera to
 * describe itself for the log. CameraPiPDirectiveSink feeds already encoded directives into the
 * same path.
 */
#include "WidgetConfigPublisher.h"

#include "DirectiveJSON.h"
#include "camera-device/CameraDeviceClient.h"
#include "core/Logger.h"

#include <QJsonDocument>
#include <cmath>

using namespace DirectiveJSON;

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("WidgetConfigPublisher"));

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Writes one property on the device at socketPath; the error text when it fails.
bool writeProperty(const QString& socketPath, const char* selector, const QByteArray& bytes, QString* error)
{
    // Both steps report into the same error text, so the caller need not know whether connecting
    // or writing failed.
    auto client = platform::CameraDeviceClient::connect(socketPath, error);
    if (!client)
        return false;
    return client->setProperty({QString::fromLatin1(selector)}, platform::PropertyValue(bytes), error);
}

} // namespace

std::optional<QByteArray> DeskModeDirective::encode(QString*) const
{
    // The surface ID is widened to qint64, since a quint32 above 2147483647 does not fit the int
    // that JSON values also take. This encoder returns a value in every case and leaves the error
    // text alone.
    return compact({{"enabled", enabled},
                    {"surface_id", qint64(surface_id)},
                    {"width", width},
                    {"height", height},
                    {"face_overlay", face_overlay},
                    {"face_corner", face_corner},
                    {"face_size", face_size}});
}

std::optional<DeskModeDirective> DeskModeDirective::decode(const QByteArray& json)
{
    const auto o = objectOf(json);
    // One field that fails its check refuses the whole directive; no defaults are filled in.
    if (!o || !has(*o, "enabled", &QJsonValue::isBool) || !has(*o, "face_overlay", &QJsonValue::isBool) ||
        !has(*o, "face_corner", &QJsonValue::isString) || !has(*o, "face_size", &QJsonValue::isString))
        return std::nullopt;
    // The bounds are those of the target types, so the casts below cannot change a value:
    // 4294967295 still fits the surface ID, while -1 is refused.
    const auto surface = integerOf(o->value("surface_id"), 0, UINT32_MAX);
    const auto width = integerOf(o->value("width"), INT_MIN, INT_MAX);
    const auto height = integerOf(o->value("height"), INT_MIN, INT_MAX);
    if (!surface || !width || !height)
        return std::nullopt;
    return DeskModeDirective{o->value("enabled").toBool(),
                             quint32(*surface),
                             int(*width),
                             int(*height),
                             o->value("face_overlay").toBool(),
                             o->value("face_corner").toString(),
                             o->value("face_size").toString()};
}

std::optional<QString> WidgetConfigPublisher::findKestrelonDevice()
{
    const auto devices = platform::CameraDeviceClient::devices();
    if (devices.empty()) {
        logger.notice(QStringLiteral("findKestrelonDevice: no camera device answers in the runtime folder"));
        return std::nullopt;
    }
    // Gathered for the log line at the end, which is reached only when no name matched.
    QStringList candidates;
    for (const auto& device : devices) {
        // A device without a name cannot match, but it still shows up in the log by its ID.
        if (device.name.isEmpty()) {
            candidates << QStringLiteral("<id %1 name unavailable>").arg(device.deviceID);
            continue;
        }
        candidates << device.name;
        // The first match wins, and the name may hold more than the word: "kestrelon Virtual
        // Camera" matches, "Kestrelon Camera" does not.
        if (device.name.contains(QStringLiteral("kestrelon"), Qt::CaseSensitive))
            return device.socketPath;
    }
    // The quotes keep names apart that contain commas or spaces themselves.
    QStringList quoted;
    for (const QString& candidate : candidates)
        quoted << QLatin1Char('"') + candidate + QLatin1Char('"');
    logger.notice(QStringLiteral("findKestrelonDevice: no kestrelon device in %1 candidates: [%2]")
                      .arg(devices.size())
                      .arg(quoted.join(QStringLiteral(", "))));
    return std::nullopt;
}

// Writes the bytes just as they come. Nothing here parses them, so the caller answers for a
// well-formed configuration.
bool WidgetConfigPublisher::publish(const QByteArray& jsonData)
{
    const auto device = findKestrelonDevice();
    if (!device) {
        logger.notice(
            QStringLiteral("publish: kestrelon Virtual Camera device not found — extension not loaded yet?"));
        return false;
    }
    // A failed connection does not return yet: the description is skipped, and the check before
    // the write reports "no connection".
    auto client = platform::CameraDeviceClient::connect(*device);
    QString error;
    const auto info = client ? client->describe(&error) : std::nullopt;
    // Without a description the socket path stands in for the device ID, here and in the closing
    // log line.
    logger.notice(
        QStringLiteral("publish: found kestrelon device objectID=%1").arg(info ? info->deviceID : *device));
    // Diagnostics only: the write goes ahead whatever they say.
    const QString name = platform::PropertyAddress{QStringLiteral("vwcf")}.name();
    if (!info)
        logger.notice(QStringLiteral("publish: the camera did not describe itself: %1").arg(error));
    else
        logger.notice(QStringLiteral("publish: the camera %1 the widget configuration property (vwcf)")
                          .arg(info->properties.contains(name) ? QStringLiteral("lists")
                                                               : QStringLiteral("does not list")));
    // The client is tested first, so the write is never tried on a null connection. The error text
    // is shared with describe() above, and is logged here only if there was a client.
    if (!client ||
        !client->setProperty({QStringLiteral("vwcf")}, platform::PropertyValue(jsonData), &error)) {
        logger.error(QStringLiteral("publish: writing the widget configuration to the camera failed: %1")
                         .arg(client ? error : QStringLiteral("no connection")));
        return false;
    }
    logger.notice(QStringLiteral("publish: set widget config (%1 bytes) on device %2")
                      .arg(jsonData.size())
                      .arg(info ? info->deviceID : *device));
    return true;
}

bool WidgetConfigPublisher::publishPiP(bool enabled, int width, int height, int sizePercent,
                                       const QString& corner, double xFraction, double yFraction)
{
    const auto device = findKestrelonDevice();
    if (!device) {
        logger.notice(QStringLiteral("publishPiP: device not found — extension may not be loaded yet"));
        return false;
    }
    QString error;
    // The result is empty when a fraction is not a finite number, and nothing is sent then.
    const auto bytes = PiPDirective{enabled, width, height, sizePercent, corner, xFraction, yFraction}.encoded();
    if (!bytes) {
        logger.error(QStringLiteral("publishPiP: encode failed — a fraction is not a finite number"));
        return false;
    }
    // The camera takes the directive under 'pipc'; the selector tells it apart from the other
    // payloads, which travel the same way.
    if (!writeProperty(*device, "pipc", *bytes, &error)) {
        logger.error(
            QStringLiteral("publishPiP: writing the picture-in-picture directive to the camera failed: %1")
                .arg(error));
        return false;
    }
    logger.notice(QStringLiteral("publishPiP: enabled=%1 size=%2% corner=%3")
                      .arg(enabled ? 1 : 0)
                      .arg(sizePercent)
                      .arg(corner));
    return true;
}

// Writes the desk-mode directive. Its log lines begin with publishDeskMode, so that is the name to
// search the log for.
bool WidgetConfigPublisher::publishSpotlight(bool enabled, quint32 surfaceID, int width, int height,
                                             bool faceCamOverlay, const QString& faceCamCorner,
                                             const QString& faceCamSize)
{
    const auto device = findKestrelonDevice();
    if (!device) {
        logger.notice(QStringLiteral("publishDeskMode: device not found — extension may not be loaded yet"));
        return false;
    }
    QString error;
    const auto bytes =
        DeskModeDirective{enabled, surfaceID, width, height, faceCamOverlay, faceCamCorner, faceCamSize}
            .encode(&error);
    if (!bytes) {
        logger.error(QStringLiteral("publishDeskMode: encode failed — %1").arg(error));
        return false;
    }
    // Turning desk mode off is a write too: the directive goes out with enabled false and its
    // other fields as given.
    if (!writeProperty(*device, "splt", *bytes, &error)) {
        logger.error(
            QStringLiteral("publishDeskMode: writing the desk-mode directive to the camera failed: %1")
                .arg(error));
        return false;
    }
    logger.notice(QStringLiteral("publishDeskMode: enabled=%1").arg(enabled ? 1 : 0));
    return true;
}

bool WidgetConfigPublisher::publishBackgroundConfig(const std::optional<BackgroundConfig>& config)
{
    const auto device = findKestrelonDevice();
    if (!device) {
        logger.notice(
            QStringLiteral("publishBackgroundConfig: device not found — extension may not be loaded yet"));
        return false;
    }
    QString error;
    // No configuration means "no background", and that is sent like any other value. Skipping the
    // write would leave the camera with the background it had.
    const auto bytes = WidgetJSON::encodeToBytes(config.value_or(BackgroundConfig::none()), &error);
    if (!bytes) {
        logger.error(QStringLiteral("publishBackgroundConfig: encode failed — %1").arg(error));
        return false;
    }
    if (!writeProperty(*device, "bgcf", *bytes, &error)) {
        logger.error(
            QStringLiteral("publishBackgroundConfig: writing the background to the camera failed: %1")
                .arg(error));
        return false;
    }
    // The mode is logged as "none" when no configuration was given, in line with the value sent in
    // its place.
    logger.notice(QStringLiteral("publishBackgroundConfig: published %1 bytes (mode=%2)")
                      .arg(bytes->size())
                      .arg(config ? config->mode : QStringLiteral("none")));
    return true;
}

bool WidgetConfigPublisher::publishCrashReports(bool enabled)
{
    const auto device = findKestrelonDevice();
    if (!device) {
        logger.notice(
            QStringLiteral("publishCrashReports: device not found — extension may not be loaded yet"));
        return false;
    }
    QString error;
    // The payload is one raw byte, 1 for on and 0 for off, not JSON. The length is given
    // explicitly because a zero byte would end a C string.
    if (!writeProperty(*device, "crep", QByteArray(1, enabled ? '\1' : '\0'), &error)) {
        logger.error(
            QStringLiteral("publishCrashReports: writing the crash-report opt-in to the camera failed: %1")
                .arg(error));
        return false;
    }
    logger.notice(QStringLiteral("publishCrashReports: enabled=%1").arg(enabled ? 1 : 0));
    return true;
}

bool CameraPiPDirectiveSink::publishPiP(const QByteArray& json)
{
    // The directive is decoded and then encoded anew by the publisher, so the camera gets bytes
    // built from the decoded fields and not the incoming ones. Input that does not decode is
    // refused before any device is looked up.
    const auto d = PiPDirective::decode(json);
    if (!d) {
        logger.error(QStringLiteral("publishPiP: encode failed — not a directive"));
        return false;
    }
    return WidgetConfigPublisher::publishPiP(d->enabled, d->width, d->height, d->sizePercent, d->corner,
                                             d->xFraction, d->yFraction);
}
