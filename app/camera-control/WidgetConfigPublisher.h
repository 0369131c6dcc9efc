#pragma once

#include "PiPDirective.h"
#include "WidgetModels.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

// The desk-mode directive written to the camera's 'splt' property.
struct DeskModeDirective
{
    bool enabled = false;
    quint32 surface_id = 0;
    int width = 0;
    int height = 0;
    bool face_overlay = false;
    QString face_corner;
    QString face_size;

    std::optional<QByteArray> encode(QString* error = nullptr) const;
    static std::optional<DeskModeDirective> decode(const QByteArray& json);
};

// The application's only writer of the virtual camera's custom properties. Every call finds the
// device again (one registered later is found by the next call), writes one payload on the
// caller's thread, and returns true exactly when the write succeeded; failures are logged and
// never retried here.
class WidgetConfigPublisher
{
public:
    WidgetConfigPublisher() = delete;

    static bool publish(const QByteArray& jsonData);
    static bool publishPiP(bool enabled, int width, int height, int sizePercent, const QString& corner,
                           double xFraction, double yFraction);
    static bool publishSpotlight(bool enabled, quint32 surfaceID, int width, int height, bool faceCamOverlay,
                                 const QString& faceCamCorner, const QString& faceCamSize);
    static bool publishBackgroundConfig(const std::optional<BackgroundConfig>& config);
    static bool publishCrashReports(bool enabled);

private:
    // The socket path of the first device whose name contains "kestrelon" (letter case counts).
    static std::optional<QString> findKestrelonDevice();
};

// The camera as the destination of picture-in-picture directives already encoded.
class CameraPiPDirectiveSink final : public PiPDirectiveSink
{
public:
    bool publishPiP(const QByteArray& json) override;
};
