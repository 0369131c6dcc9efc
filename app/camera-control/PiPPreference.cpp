/*
 * Keeps the picture-in-picture settings in user defaults and passes changes on by two routes: a
 * sentinel file for the capture service and a notification for the camera's directive. Which route
 * a setter takes depends on who needs the value. Size, corner and fractions only post; the window
 * title and the single region values only rewrite the sentinel; the on/off state, the window id
 * and the source do both. The sentinel is built by reading the settings back, so values must be
 * stored before it is written. setWindow() and setRegion() store a whole source first and then
 * write and post once.
 */
#include "PiPPreference.h"

#include "CaptureSentinel.h"
#include "SharedProtocol.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <QJsonObject>
#include <algorithm>
#include <cmath>
#include <limits>

// These strings name values already saved on users' machines; after a change the getters no longer
// find what was stored under the old name.
const QString PiPPreference::enabledKey = QStringLiteral("kestrelon.pip.enabled");
const QString PiPPreference::hasBeenEnabledEverKey = QStringLiteral("kestrelon.pip.has_been_enabled_ever");
const QString PiPPreference::windowIDKey = QStringLiteral("kestrelon.pip.window_id");
const QString PiPPreference::windowTitleKey = QStringLiteral("kestrelon.pip.window_title");
const QString PiPPreference::sizePercentKey = QStringLiteral("kestrelon.pip.size_percent");
const QString PiPPreference::cornerKey = QStringLiteral("kestrelon.pip.corner");
const QString PiPPreference::xFractionKey = QStringLiteral("kestrelon.pip.x_fraction");
const QString PiPPreference::yFractionKey = QStringLiteral("kestrelon.pip.y_fraction");
const QString PiPPreference::sourceKey = QStringLiteral("kestrelon.pip.source");
const QString PiPPreference::regionXKey = QStringLiteral("kestrelon.pip.region_x");
const QString PiPPreference::regionYKey = QStringLiteral("kestrelon.pip.region_y");
const QString PiPPreference::regionWidthKey = QStringLiteral("kestrelon.pip.region_width");
const QString PiPPreference::regionHeightKey = QStringLiteral("kestrelon.pip.region_height");
const QString PiPPreference::regionDisplayIDKey = QStringLiteral("kestrelon.pip.region_display_id");

namespace {

const platform::Logger& logger()
{
    static const platform::Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("pipmode-region-picker"));
    return log;
}

platform::UserDefaults& defaults()
{
    return platform::UserDefaults::standard();
}

// Carries no values: an observer reads the settings again, so everything must be stored before
// this is called.
void postChanged()
{
    platform::NotificationCenter::defaultCenter().post(kestrelonPiPEnabledChanged);
}

// A plain cast would wrap: 4294967297 would become 1 and name some other window or display.
// Out-of-range values read as 0 instead, and so do negative ones.
quint32 storedUInt32(const QString& key)
{
    const qint64 stored = defaults().integerForKey(key);
    // Only an outside edit of the preferences can store more than 32 bits: none then.
    if (stored < 0 || stored > qint64(std::numeric_limits<quint32>::max()))
        return 0;
    return quint32(stored);
}

// A screen coordinate in points; anything beyond ±2^31 is no screen's.
std::optional<qint64> truncatedCoordinate(double value)
{
    constexpr double limit = 2147483648.0;
    // The check comes before the cast, because converting NaN or a value too large for the integer
    // type is undefined. Within the limit, 10.9 gives 10 and -3.2 gives -3.
    if (!std::isfinite(value) || value >= limit || value <= -limit)
        return std::nullopt;
    return qint64(std::trunc(value));
}

// Only 0 is replaced by the default. Other values are limited to what an int holds, not to 0 to
// 100.
int sizeOrDefault(qint64 stored)
{
    if (stored == 0)
        return PiPPreference::defaultSizePercent;
    return int(std::clamp<qint64>(stored, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Keeps the stored fractions in step with a named corner, since they take precedence over its name
// when the inset is placed. Custom is skipped because there the fractions are the setting itself.
void storeCornerFractions(PiPCorner corner, int sizePercent)
{
    if (corner == PiPCorner::custom)
        return;
    const PiPPreference::Fractions fractions = PiPPreference::cornerFractions(corner, sizePercent);
    defaults().setValue(PiPPreference::xFractionKey, fractions.x);
    defaults().setValue(PiPPreference::yFractionKey, fractions.y);
}

} // namespace

// These strings are stored in the defaults and matched again by cornerFromRawValue(), so renaming
// one makes stored corners fall back to Bottom Right.
QString PiPPreference::rawValue(PiPCorner corner)
{
    switch (corner) {
    case PiPCorner::topLeft:
        return QStringLiteral("topLeft");
    case PiPCorner::topRight:
        return QStringLiteral("topRight");
    case PiPCorner::bottomLeft:
        return QStringLiteral("bottomLeft");
    case PiPCorner::custom:
        return QStringLiteral("custom");
    case PiPCorner::bottomRight:
        break;
    }
    return QStringLiteral("bottomRight");
}

QString PiPPreference::rawValue(PiPSource source)
{
    return source == PiPSource::region ? QStringLiteral("region") : QStringLiteral("window");
}

// Searches by rawValue(), so both directions share one spelling; the match is exact, including
// case. A new corner must be added to this list, or its stored value will not be recognised.
std::optional<PiPCorner> PiPPreference::cornerFromRawValue(const QString& raw)
{
    for (PiPCorner corner :
         {PiPCorner::topLeft, PiPCorner::topRight, PiPCorner::bottomLeft, PiPCorner::bottomRight, PiPCorner::custom})
        if (rawValue(corner) == raw)
            return corner;
    return std::nullopt;
}

// Works like cornerFromRawValue(): a new source has to be listed here to be read back.
std::optional<PiPSource> PiPPreference::sourceFromRawValue(const QString& raw)
{
    for (PiPSource source : {PiPSource::window, PiPSource::region})
        if (rawValue(source) == raw)
            return source;
    return std::nullopt;
}

bool PiPPreference::enabled()
{
    return defaults().boolForKey(enabledKey);
}

void PiPPreference::setEnabled(bool on)
{
    defaults().setValue(enabledKey, on);
    // Turning off leaves this flag set; no setter here clears it, so it records that the feature
    // was on at least once.
    if (on)
        defaults().setValue(hasBeenEnabledEverKey, true);
    writeSentinel();
    postChanged();
}

bool PiPPreference::hasBeenEnabledEver()
{
    return defaults().boolForKey(hasBeenEnabledEverKey);
}

quint32 PiPPreference::windowID()
{
    return storedUInt32(windowIDKey);
}

// Changes the id alone: a stored title and the chosen source stay as they are. setWindow()
// replaces all of them together.
void PiPPreference::setWindowID(quint32 id)
{
    defaults().setValue(windowIDKey, qint64(id));
    writeSentinel();
    postChanged();
}

std::optional<QString> PiPPreference::windowTitle()
{
    // Looks at the raw value's type, so a missing title differs from a stored empty one, and a
    // value that is not a string counts as none.
    const QVariant value = defaults().object(windowTitleKey);
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

// Posts nothing, because the title goes only into the sentinel and is not part of the directive.
void PiPPreference::setWindowTitle(const std::optional<QString>& title)
{
    if (title)
        defaults().setValue(windowTitleKey, *title);
    else
        defaults().remove(windowTitleKey);
    writeSentinel();
}

int PiPPreference::sizePercent()
{
    return sizeOrDefault(defaults().integerForKey(sizePercentKey));
}

// A right or bottom corner's top-left point depends on the size: going from 20 to 30 percent moves
// Bottom Right from 0.7917 to 0.6917. A custom inset keeps its top-left point and grows from
// there. The sentinel holds no size, so it is not rewritten.
void PiPPreference::setSizePercent(int percent)
{
    defaults().setValue(sizePercentKey, percent);
    storeCornerFractions(corner(), percent);
    postChanged();
}

PiPCorner PiPPreference::corner()
{
    const std::optional<QString> raw = defaults().stringForKey(cornerKey);
    // A missing or unrecognised name reads as Bottom Right.
    return raw ? cornerFromRawValue(*raw).value_or(PiPCorner::bottomRight) : PiPCorner::bottomRight;
}

void PiPPreference::setCorner(PiPCorner newCorner)
{
    defaults().setValue(cornerKey, rawValue(newCorner));
    // Done before the post, so whoever reads the settings on it finds the name and fractions in
    // agreement.
    storeCornerFractions(newCorner, sizePercent());
    postChanged();
}

double PiPPreference::xFraction()
{
    return defaults().doubleForKey(xFractionKey);
}

// Leaves the corner's name alone; a caller storing a free position also sets the corner to custom,
// as otherwise the next size change overwrites the fraction.
void PiPPreference::setXFraction(double fraction)
{
    defaults().setValue(xFractionKey, fraction);
    postChanged();
}

double PiPPreference::yFraction()
{
    return defaults().doubleForKey(yFractionKey);
}

void PiPPreference::setYFraction(double fraction)
{
    defaults().setValue(yFractionKey, fraction);
    postChanged();
}

PiPSource PiPPreference::source()
{
    const std::optional<QString> raw = defaults().stringForKey(sourceKey);
    // A missing or unrecognised name reads as the window source.
    return raw ? sourceFromRawValue(*raw).value_or(PiPSource::window) : PiPSource::window;
}

void PiPPreference::setSource(PiPSource newSource)
{
    defaults().setValue(sourceKey, rawValue(newSource));
    writeSentinel();
    postChanged();
}

qint64 PiPPreference::regionX()
{
    return defaults().integerForKey(regionXKey);
}

// Like the other single region setters, this rewrites the sentinel at once but does not post.
// While the source is a window the file leaves the region out, so the value shows up there only
// after a switch to region. For a complete rectangle use setRegion(), which avoids writing the
// file with half-changed coordinates.
void PiPPreference::setRegionX(qint64 value)
{
    defaults().setValue(regionXKey, value);
    writeSentinel();
}

qint64 PiPPreference::regionY()
{
    return defaults().integerForKey(regionYKey);
}

void PiPPreference::setRegionY(qint64 value)
{
    defaults().setValue(regionYKey, value);
    writeSentinel();
}

qint64 PiPPreference::regionWidth()
{
    return defaults().integerForKey(regionWidthKey);
}

void PiPPreference::setRegionWidth(qint64 value)
{
    defaults().setValue(regionWidthKey, value);
    writeSentinel();
}

qint64 PiPPreference::regionHeight()
{
    return defaults().integerForKey(regionHeightKey);
}

void PiPPreference::setRegionHeight(qint64 value)
{
    defaults().setValue(regionHeightKey, value);
    writeSentinel();
}

quint32 PiPPreference::regionDisplayID()
{
    return storedUInt32(regionDisplayIDKey);
}

void PiPPreference::setRegionDisplayID(quint32 displayID)
{
    defaults().setValue(regionDisplayIDKey, qint64(displayID));
    writeSentinel();
}

// Stores everything before one sentinel write and one post, so neither reader meets a new id with
// the old title or source.
void PiPPreference::setWindow(quint32 id, const std::optional<QString>& title)
{
    defaults().setValue(windowIDKey, qint64(id));
    if (title)
        defaults().setValue(windowTitleKey, *title);
    else
        defaults().remove(windowTitleKey);
    defaults().setValue(sourceKey, rawValue(PiPSource::window));
    defaults().setValue(enabledKey, true);
    defaults().setValue(hasBeenEnabledEverKey, true);
    writeSentinel();
    postChanged();
}

bool PiPPreference::setRegion(const QRectF& rect, quint32 displayID)
{
    const auto x = truncatedCoordinate(rect.x());
    const auto y = truncatedCoordinate(rect.y());
    const auto width = truncatedCoordinate(rect.width());
    const auto height = truncatedCoordinate(rect.height());
    // All checks come before the first write, so a refused rectangle leaves the earlier source,
    // the on/off state and the sentinel untouched.
    if (!x || !y || !width || !height) {
        logger().error(QStringLiteral("setRegion: refused a rectangle that is not finite or beyond any screen"));
        return false;
    }
    // The pill and the capture service read display 0 as "no source".
    if (displayID == 0) {
        logger().error(QStringLiteral("setRegion: refused display 0"));
        return false;
    }
    defaults().setValue(regionXKey, *x);
    defaults().setValue(regionYKey, *y);
    defaults().setValue(regionWidthKey, *width);
    defaults().setValue(regionHeightKey, *height);
    defaults().setValue(regionDisplayIDKey, qint64(displayID));
    defaults().setValue(sourceKey, rawValue(PiPSource::region));
    defaults().setValue(enabledKey, true);
    defaults().setValue(hasBeenEnabledEverKey, true);
    // The file goes first, so the capture service can already find the new region when the post
    // leads to a directive.
    writeSentinel();
    postChanged();
    return true;
}

// Margin and size are fractions of the frame on both axes. In a 1920×1080 frame the margin of
// 1/120 is 16 pixels across and 9 down; a 20% inset at the far side starts at 1 - 0.2 - 0.0083 =
// 0.7917. For custom the percent has no effect.
PiPPreference::Fractions PiPPreference::cornerFractions(PiPCorner corner, int percent)
{
    const double m = cornerMargin;
    const double w = percent / 100.0;
    switch (corner) {
    case PiPCorner::topLeft:
        return {m, m};
    case PiPCorner::topRight:
        return {1 - w - m, m};
    case PiPCorner::bottomLeft:
        return {m, 1 - w - m};
    case PiPCorner::bottomRight:
        return {1 - w - m, 1 - w - m};
    case PiPCorner::custom:
        break;
    }
    return {xFraction(), yFraction()};
}

// The file is also written when the feature is off, with enabled false, rather than removed. It
// describes only the chosen source, so settings kept for the other one do not appear.
void PiPPreference::writeSentinel()
{
    QJsonObject object{{QStringLiteral("enabled"), enabled()}};
    if (source() == PiPSource::region) {
        object.insert(QStringLiteral("source"), QStringLiteral("region"));
        object.insert(QStringLiteral("region_x"), regionX());
        object.insert(QStringLiteral("region_y"), regionY());
        object.insert(QStringLiteral("region_width"), regionWidth());
        object.insert(QStringLiteral("region_height"), regionHeight());
        object.insert(QStringLiteral("region_display_id"), qint64(regionDisplayID()));
    } else {
        object.insert(QStringLiteral("source"), QStringLiteral("window"));
        // With no window chosen, both the id and any leftover title are omitted, so a title never
        // appears without its id.
        if (const quint32 id = windowID(); id != 0) {
            object.insert(QStringLiteral("window_id"), qint64(id));
            if (const std::optional<QString> title = windowTitle())
                object.insert(QStringLiteral("window_title"), *title);
        }
    }
    writeCaptureSentinel(QString::fromLatin1(kestrelonPiPModeSentinelFileName), object);
}
