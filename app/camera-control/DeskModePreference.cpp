/*
 * Reads and writes the desk-mode settings in the user defaults and mirrors the on/off state and
 * capture target into a sentinel file. Enumerations are stored as strings, and unknown ones read
 * back as a default. A setter stores its value before writeSentinel runs, because that function
 * reads the source, window id and title back from the defaults. Face-cam settings are not part of
 * the sentinel, so their setters only store and post. Two one-time migrations, each guarded by its
 * own stored mark, run from enabled().
 */
#include "DeskModePreference.h"

#include "CaptureSentinel.h"
#include "SharedProtocol.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <QJsonObject>
#include <limits>

const QString DeskModePreference::enabledKey = QStringLiteral("kestrelon.deskmode.enabled");
const QString DeskModePreference::hasBeenEnabledEverKey = QStringLiteral("kestrelon.deskmode.has_been_enabled_ever");
const QString DeskModePreference::sourceKey = QStringLiteral("kestrelon.deskmode.source");
const QString DeskModePreference::windowIDKey = QStringLiteral("kestrelon.deskmode.window_id");
const QString DeskModePreference::windowTitleKey = QStringLiteral("kestrelon.deskmode.window_title");
const QString DeskModePreference::faceOverlayKey = QStringLiteral("kestrelon.deskmode.face_overlay");
const QString DeskModePreference::faceCornerKey = QStringLiteral("kestrelon.deskmode.face_corner");
const QString DeskModePreference::faceSizeKey = QStringLiteral("kestrelon.deskmode.face_size");
const QString DeskModePreference::migratedFromSpotlightKey =
    QStringLiteral("kestrelon.deskmode.migrated_from_spotlight");
const QString DeskModePreference::resetForMenuBarKey = QStringLiteral("kestrelon.deskmode.reset_for_menu_bar_225");
const QString DeskModePreference::legacySpotlightEnabledKey = QStringLiteral("kestrelon.spotlight.enabled");

namespace {

platform::UserDefaults& defaults()
{
    return platform::UserDefaults::standard();
}

void post(const QString& name)
{
    platform::NotificationCenter::defaultCenter().post(name);
}

// Finds the case whose rawValue equals the text, so the strings are spelled in one place. The
// match is exact and case-sensitive, and a case left out of the caller's array can be stored but
// not read back.
template <typename Enum, std::size_t N>
std::optional<Enum> fromRaw(const QString& raw, const Enum (&cases)[N])
{
    for (Enum value : cases)
        if (DeskModePreference::rawValue(value) == raw)
            return value;
    return std::nullopt;
}

} // namespace

QString DeskModePreference::rawValue(DeskModeSource source)
{
    return source == DeskModeSource::window ? QStringLiteral("window") : QStringLiteral("wholeDesktop");
}

QString DeskModePreference::rawValue(DeskModeFaceCamCorner corner)
{
    switch (corner) {
    case DeskModeFaceCamCorner::topLeft:
        return QStringLiteral("topLeft");
    case DeskModeFaceCamCorner::topRight:
        return QStringLiteral("topRight");
    case DeskModeFaceCamCorner::bottomLeft:
        return QStringLiteral("bottomLeft");
    // Leaves the switch for the shared return below, which also answers for a value outside the
    // enumeration.
    case DeskModeFaceCamCorner::bottomRight:
        break;
    }
    return QStringLiteral("bottomRight");
}

QString DeskModePreference::rawValue(DeskModeFaceCamSize size)
{
    switch (size) {
    case DeskModeFaceCamSize::small:
        return QStringLiteral("small");
    case DeskModeFaceCamSize::large:
        return QStringLiteral("large");
    case DeskModeFaceCamSize::medium:
        break;
    }
    return QStringLiteral("medium");
}

std::optional<DeskModeSource> DeskModePreference::sourceFromRawValue(const QString& raw)
{
    static const DeskModeSource cases[] = {DeskModeSource::wholeDesktop, DeskModeSource::window};
    return fromRaw(raw, cases);
}

std::optional<DeskModeFaceCamCorner> DeskModePreference::cornerFromRawValue(const QString& raw)
{
    static const DeskModeFaceCamCorner cases[] = {DeskModeFaceCamCorner::topLeft, DeskModeFaceCamCorner::topRight,
                                                  DeskModeFaceCamCorner::bottomLeft,
                                                  DeskModeFaceCamCorner::bottomRight};
    return fromRaw(raw, cases);
}

std::optional<DeskModeFaceCamSize> DeskModePreference::sizeFromRawValue(const QString& raw)
{
    static const DeskModeFaceCamSize cases[] = {DeskModeFaceCamSize::small, DeskModeFaceCamSize::medium,
                                                DeskModeFaceCamSize::large};
    return fromRaw(raw, cases);
}

bool DeskModePreference::enabled()
{
    // The order decides the result. With an old setting of true and neither mark stored, the
    // migration copies true to the new key and the reset then turns it off, so this returns false.
    // The other way round, the old true would overwrite the reset.
    migrateFromLegacyIfNeeded();
    resetForMenuBarMigrationIfNeeded();
    return defaults().boolForKey(enabledKey);
}

void DeskModePreference::setEnabled(bool on)
{
    defaults().setValue(enabledKey, on);
    // Only ever set: switching desk mode off leaves this mark in place.
    if (on)
        defaults().setValue(hasBeenEnabledEverKey, true);
    // Written before the post, so an observer that reacts to the change finds the sentinel already
    // rewritten.
    writeSentinel(on);
    post(kestrelonDeskModeEnabledChanged);
}

bool DeskModePreference::hasBeenEnabledEver()
{
    return defaults().boolForKey(hasBeenEnabledEverKey);
}

DeskModeSource DeskModePreference::source()
{
    const std::optional<QString> raw = defaults().stringForKey(sourceKey);
    // A missing key and an unknown string both mean the whole desktop.
    return raw ? sourceFromRawValue(*raw).value_or(DeskModeSource::wholeDesktop) : DeskModeSource::wholeDesktop;
}

void DeskModePreference::setSource(DeskModeSource newSource)
{
    defaults().setValue(sourceKey, rawValue(newSource));
    // The flag is read straight from the store: going through enabled() would run the migrations
    // as a side effect of saving a source.
    writeSentinel(defaults().boolForKey(enabledKey));
    post(kestrelonDeskModeFaceCamChanged);
}

quint32 DeskModePreference::windowID()
{
    // Read as 64 bits so that the range can be checked before narrowing. A bare cast would turn
    // 4294967297 into window 1.
    const qint64 stored = defaults().integerForKey(windowIDKey);
    // Only an outside edit of the preferences can store more than 32 bits: no window then.
    if (stored < 0 || stored > qint64(std::numeric_limits<quint32>::max()))
        return 0;
    return quint32(stored);
}

void DeskModePreference::setWindowID(quint32 id)
{
    // Widened first, so that an id above 2147483647 is stored as a positive number.
    defaults().setValue(windowIDKey, qint64(id));
    writeSentinel(defaults().boolForKey(enabledKey));
    post(kestrelonDeskModeFaceCamChanged);
}

std::optional<QString> DeskModePreference::windowTitle()
{
    const QVariant value = defaults().object(windowTitleKey);
    // The type check keeps a missing title, which gives none, apart from a stored empty string,
    // which is returned as a title.
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

// Posts nothing, unlike setSource and setWindowID: a new title reaches the sentinel, and only
// while the source is a window, but observers are not told.
void DeskModePreference::setWindowTitle(const std::optional<QString>& title)
{
    if (title)
        defaults().setValue(windowTitleKey, *title);
    else
        defaults().remove(windowTitleKey);
    writeSentinel(defaults().boolForKey(enabledKey));
}

bool DeskModePreference::faceCamOverlay()
{
    return defaults().boolForKey(faceOverlayKey);
}

void DeskModePreference::setFaceCamOverlay(bool on)
{
    defaults().setValue(faceOverlayKey, on);
    post(kestrelonDeskModeFaceCamChanged);
}

DeskModeFaceCamCorner DeskModePreference::faceCamCorner()
{
    const std::optional<QString> raw = defaults().stringForKey(faceCornerKey);
    return raw ? cornerFromRawValue(*raw).value_or(DeskModeFaceCamCorner::bottomRight)
               : DeskModeFaceCamCorner::bottomRight;
}

void DeskModePreference::setFaceCamCorner(DeskModeFaceCamCorner corner)
{
    defaults().setValue(faceCornerKey, rawValue(corner));
    post(kestrelonDeskModeFaceCamChanged);
}

DeskModeFaceCamSize DeskModePreference::faceCamSize()
{
    const std::optional<QString> raw = defaults().stringForKey(faceSizeKey);
    return raw ? sizeFromRawValue(*raw).value_or(DeskModeFaceCamSize::medium) : DeskModeFaceCamSize::medium;
}

void DeskModePreference::setFaceCamSize(DeskModeFaceCamSize size)
{
    defaults().setValue(faceSizeKey, rawValue(size));
    post(kestrelonDeskModeFaceCamChanged);
}

// Moves the old on/off value to the new key, overwriting what is there, and removes the old key.
// The mark is set even if there was no old key, so one that appears later is ignored. Nothing is
// posted, as this runs inside the enabled() getter.
void DeskModePreference::migrateFromLegacyIfNeeded()
{
    if (defaults().boolForKey(migratedFromSpotlightKey))
        return;
    if (defaults().contains(legacySpotlightEnabledKey)) {
        const bool legacy = defaults().boolForKey(legacySpotlightEnabledKey);
        defaults().setValue(enabledKey, legacy);
        defaults().remove(legacySpotlightEnabledKey);
        writeSentinel(legacy);
    }
    defaults().setValue(migratedFromSpotlightKey, true);
}

// Switches desk mode off once, whatever was stored. The ever-enabled mark, source, window and
// face-cam settings keep their values. As with the other migration, no notification goes out.
void DeskModePreference::resetForMenuBarMigrationIfNeeded()
{
    if (defaults().boolForKey(resetForMenuBarKey))
        return;
    defaults().setValue(enabledKey, false);
    writeSentinel(false);
    // Set last, so a run that was interrupted earlier is repeated instead of being taken as done.
    defaults().setValue(resetForMenuBarKey, true);
}

// The flag comes from the caller, the rest from the store. For window 42 titled "Notes" the object
// holds enabled, source "window", window_id 42 and window_title "Notes". For the whole desktop it
// holds just enabled and source, even if a window id and title are still stored.
void DeskModePreference::writeSentinel(bool on)
{
    QJsonObject object{{QStringLiteral("enabled"), on}};
    if (source() == DeskModeSource::window) {
        object.insert(QStringLiteral("source"), QStringLiteral("window"));
        // Written even when it is 0, so a reader can meet a window source with no window picked.
        object.insert(QStringLiteral("window_id"), qint64(windowID()));
        if (const std::optional<QString> title = windowTitle())
            object.insert(QStringLiteral("window_title"), *title);
    } else {
        object.insert(QStringLiteral("source"), QStringLiteral("wholeDesktop"));
    }
    writeCaptureSentinel(QString::fromLatin1(kestrelonDeskModeSentinelFileName), object);
}
