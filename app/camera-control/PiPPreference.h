#pragma once

#include <QRectF>
#include <QString>
#include <QtGlobal>
#include <optional>

// Posted by every setter that changes what the camera's inset directive carries.
inline const QString kestrelonPiPEnabledChanged = QStringLiteral("kestrelonPiPEnabledChanged");

enum class PiPCorner { topLeft, topRight, bottomLeft, bottomRight, custom };
enum class PiPSource { window, region };

// Picture-in-picture settings in the standard user defaults, and the "pip-mode-enabled"
// sentinel that tells the inset capture service whether to run and what to capture.
// Getters never write and cache nothing. A setter that changes the source or the on/off
// state rewrites the sentinel before it posts, so the file is on disk before the directive.
class PiPPreference
{
public:
    struct Fractions
    {
        double x = 0;
        double y = 0;
    };

    static constexpr int defaultSizePercent = 20;
    static constexpr double cornerMargin = 1.0 / 120.0;

    static QString rawValue(PiPCorner corner);
    static QString rawValue(PiPSource source);
    static std::optional<PiPCorner> cornerFromRawValue(const QString& raw);
    static std::optional<PiPSource> sourceFromRawValue(const QString& raw);

    static bool enabled();
    static void setEnabled(bool enabled);
    static bool hasBeenEnabledEver();

    static quint32 windowID(); // 0 = none, also for a stored value outside 32 bits
    static void setWindowID(quint32 windowID);
    static std::optional<QString> windowTitle();
    static void setWindowTitle(const std::optional<QString>& title); // none removes the key

    static int sizePercent(); // a stored 0 reads as 20
    static void setSizePercent(int percent);
    static PiPCorner corner();
    static void setCorner(PiPCorner corner);
    static double xFraction();
    static void setXFraction(double fraction);
    static double yFraction();
    static void setYFraction(double fraction);

    static PiPSource source();
    static void setSource(PiPSource source);
    static qint64 regionX();
    static void setRegionX(qint64 value);
    static qint64 regionY();
    static void setRegionY(qint64 value);
    static qint64 regionWidth();
    static void setRegionWidth(qint64 value);
    static qint64 regionHeight();
    static void setRegionHeight(qint64 value);
    static quint32 regionDisplayID(); // 0 = none, also for a stored value outside 32 bits
    static void setRegionDisplayID(quint32 displayID);

    // Makes a window the source and turns picture-in-picture on.
    static void setWindow(quint32 windowID, const std::optional<QString>& title);
    // Makes a screen rectangle (points, top-left origin on that display) the source and turns
    // picture-in-picture on. Coordinates are truncated toward zero. Returns false and changes
    // nothing for a rectangle that is not finite or beyond any screen, or for display 0.
    static bool setRegion(const QRectF& rect, quint32 displayID);

    // Top-left of an inset of that size in that corner; custom gives the stored fractions.
    static Fractions cornerFractions(PiPCorner corner, int sizePercent);

    // Rewrites the sentinel from what is stored now. Never fails towards the caller.
    static void writeSentinel();

    static const QString enabledKey;
    static const QString hasBeenEnabledEverKey;
    static const QString windowIDKey;
    static const QString windowTitleKey;
    static const QString sizePercentKey;
    static const QString cornerKey;
    static const QString xFractionKey;
    static const QString yFractionKey;
    static const QString sourceKey;
    static const QString regionXKey;
    static const QString regionYKey;
    static const QString regionWidthKey;
    static const QString regionHeightKey;
    static const QString regionDisplayIDKey;
};
