#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The inset directive the camera extension reads from its picture-in-picture property: whether
// to fetch the capture service's surface, how large it is and where the inset goes.
struct PiPDirective
{
    static constexpr int surfaceWidth = 640; // the inset capture service's surface
    static constexpr int surfaceHeight = 360;

    bool enabled = false;
    int width = surfaceWidth;
    int height = surfaceHeight;
    int sizePercent = 20;
    QString corner = QStringLiteral("bottomRight");
    double xFraction = 0;
    double yFraction = 0;

    // Compact JSON with all seven keys; none when a fraction is not a finite number.
    std::optional<QByteArray> encoded() const;

    // Every key is required and of its type; unknown keys are ignored.
    static std::optional<PiPDirective> decode(const QByteArray& json);

    // What the stored settings ask for now.
    static PiPDirective fromPreferences();

    bool operator==(const PiPDirective&) const = default;
};

// Where directives go: the camera property publisher satisfies this; tests record.
class PiPDirectiveSink
{
public:
    virtual ~PiPDirectiveSink() = default;
    // Writes the encoded directive to the camera; false when it could not.
    virtual bool publishPiP(const QByteArray& json) = 0;
};

// Sends the stored settings to the camera as a directive and logs what was applied; the
// result of the publish is not looked at. Returns the directive built, so the caller can
// switch the kill hotkey and the one-time preview on its enabled flag.
PiPDirective applyPiPPreference(PiPDirectiveSink& sink);
