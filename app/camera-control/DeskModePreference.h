#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

// Posted by the enabled setter (and by whoever switches desk mode off directly).
inline const QString kestrelonDeskModeEnabledChanged = QStringLiteral("kestrelonDeskModeEnabledChanged");
// Posted on a change of the face-cam settings and also of the captured source or window.
inline const QString kestrelonDeskModeFaceCamChanged = QStringLiteral("kestrelonDeskModeFaceCamChanged");

enum class DeskModeSource { wholeDesktop, window };
enum class DeskModeFaceCamCorner { topLeft, topRight, bottomLeft, bottomRight };
enum class DeskModeFaceCamSize { small, medium, large };

// Desk-mode settings in the standard user defaults, and the "desk-mode-enabled" sentinel that
// tells the desk-mode capture service whether to run and what to capture. Nothing is cached.
// Setters store first, then rewrite the sentinel where they affect it, then post.
class DeskModePreference
{
public:
    static QString rawValue(DeskModeSource source);
    static QString rawValue(DeskModeFaceCamCorner corner);
    static QString rawValue(DeskModeFaceCamSize size);
    static std::optional<DeskModeSource> sourceFromRawValue(const QString& raw);
    static std::optional<DeskModeFaceCamCorner> cornerFromRawValue(const QString& raw);
    static std::optional<DeskModeFaceCamSize> sizeFromRawValue(const QString& raw);

    // Runs both one-time migrations before reading, so every on/off decision sees them done.
    static bool enabled();
    static void setEnabled(bool enabled);
    static bool hasBeenEnabledEver();

    static DeskModeSource source();
    static void setSource(DeskModeSource source);
    static quint32 windowID(); // 0 = none picked, also for a stored value outside 32 bits
    static void setWindowID(quint32 windowID);
    static std::optional<QString> windowTitle();
    static void setWindowTitle(const std::optional<QString>& title); // none removes the key

    static bool faceCamOverlay();
    static void setFaceCamOverlay(bool on);
    static DeskModeFaceCamCorner faceCamCorner();
    static void setFaceCamCorner(DeskModeFaceCamCorner corner);
    static DeskModeFaceCamSize faceCamSize();
    static void setFaceCamSize(DeskModeFaceCamSize size);

    static void migrateFromLegacyIfNeeded();
    static void resetForMenuBarMigrationIfNeeded();

    // Rewrites the sentinel from `enabled` and the source, window id and title stored now.
    // Never fails towards the caller; without a private container nothing is written.
    static void writeSentinel(bool enabled);

    static const QString enabledKey;
    static const QString hasBeenEnabledEverKey;
    static const QString sourceKey;
    static const QString windowIDKey;
    static const QString windowTitleKey;
    static const QString faceOverlayKey;
    static const QString faceCornerKey;
    static const QString faceSizeKey;
    static const QString migratedFromSpotlightKey;
    static const QString resetForMenuBarKey;
    static const QString legacySpotlightEnabledKey;
};
