/*
 * Remembers, per model file, that a program kept crashing on it, so callers can ask stopFor()
 * before using that model again. stop() records the crash together with the identities of the
 * model file and the program build; stopFor() compares those with what is on disk now and drops
 * the record when either differs. lift() removes a record outright. One mutex guards the map, and
 * changes to it post kestrelonLocalModelStopsChanged after the lock is released.
 */
#include "LocalModelStops.h"

#include "core/NotificationCenter.h"

#include <QDir>
#include <QFileInfo>

QString LocalModelStops::Stop::summary() const
{
    return QStringLiteral("%1 was killed by %2 %3 times in a row on this model")
        .arg(program, signal)
        .arg(crashes);
}

QString LocalModelStops::Stop::brief() const
{
    return QStringLiteral("%1 crashes in a row (%2)").arg(crashes).arg(signal);
}

QString LocalModelStops::Stop::reason() const
{
    // Stops are kept in memory only: a new launch gives the model its chance again.
    return summary() + QStringLiteral("; it is not given this model again until the model file or the "
                                      "program changes, or kestrelon restarts");
}

QString LocalModelStops::Stop::userMessage() const
{
    return QStringLiteral(
               "On-device AI stopped using this model: %1. Restart kestrelon, choose another model "
               "in Settings → Privacy → Local AI, or switch providers in the dashboard.")
        .arg(summary());
}

LocalModelStops& LocalModelStops::shared()
{
    // Never deleted, so the store stays usable while other static objects are being destroyed at
    // exit.
    static LocalModelStops* stops = new LocalModelStops;
    return *stops;
}

LocalModelStops::BuildIdentity LocalModelStops::buildIdentity(const QString& executable)
{
    // The program and the engine libraries beside it: a rebuild of either may cure the crash.
    BuildIdentity identity{{QFileInfo(executable).fileName(), platform::FileIdentity::of(executable)}};
    const QDir folder = QFileInfo(executable).dir();
    for (const QString& name : folder.entryList({QStringLiteral("lib*.so*")}, QDir::Files, QDir::Name))
        identity.emplace(name, platform::FileIdentity::of(folder.filePath(name)));
    return identity;
}

// A symlink and its target share one key. canonicalFilePath() is empty for a missing file, so the
// cleaned path is used then.
QString LocalModelStops::key(const QString& modelPath)
{
    const QString canonical = QFileInfo(modelPath).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(modelPath) : canonical;
}

std::optional<LocalModelStops::Stop> LocalModelStops::stopFor(const QString& modelPath)
{
    if (modelPath.isEmpty())
        return std::nullopt;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_stops.find(key(modelPath));
        if (it == m_stops.end())
            return std::nullopt;
        // Both must still match: a replaced model file or one changed engine library is enough to
        // end the stop.
        if (platform::FileIdentity::of(modelPath) == it->second.modelFile &&
            buildIdentity(it->second.executable) == it->second.build)
            return it->second;
        m_stops.erase(it);
    }
    platform::NotificationCenter::defaultCenter().post(kestrelonLocalModelStopsChanged);
    return std::nullopt;
}

void LocalModelStops::stop(Stop stop)
{
    // Overwrites whatever identities the caller passed in; an earlier stop under the same key is
    // replaced below.
    stop.modelFile = platform::FileIdentity::of(stop.modelPath);
    stop.build = buildIdentity(stop.executable);
    {
        std::lock_guard lock(m_mutex);
        m_stops[key(stop.modelPath)] = stop;
    }
    platform::NotificationCenter::defaultCenter().post(kestrelonLocalModelStopsChanged);
}

void LocalModelStops::lift(const QString& modelPath)
{
    {
        std::lock_guard lock(m_mutex);
        // Nothing removed means nothing changed, so no notification goes out.
        if (m_stops.erase(key(modelPath)) == 0)
            return;
    }
    platform::NotificationCenter::defaultCenter().post(kestrelonLocalModelStopsChanged);
}
