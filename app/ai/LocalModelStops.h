#pragma once

#include "core/FileIdentity.h"

#include <QString>
#include <map>
#include <mutex>
#include <optional>

// Posted (no user info) when a model is stopped or let go again.
inline const QString kestrelonLocalModelStopsChanged = QStringLiteral("kestrelonLocalModelStopsChanged");

// The models a local model process kept dying on. After crashLimit crashes in a row on one model
// its supervisor no longer gives that model to the process, until the model file or the program
// changes or the application starts again; the places that show local AI say why. One per
// application; any thread.
class LocalModelStops
{
public:
    static constexpr int crashLimit = 3;
    // The program and the engine libraries beside it, by file name.
    using BuildIdentity = std::map<QString, platform::FileIdentity>;

    struct Stop
    {
        QString program;   // "kestrelon-ml-llama"
        QString modelPath; // as the requests named it
        int crashes = 0;
        QString signal;                   // the last crash's: "SIGILL"
        platform::FileIdentity modelFile; // identities when stopped
        BuildIdentity build;
        QString executable;

        // "kestrelon-ml-llama was killed by SIGILL 3 times in a row on this model"
        QString summary() const;
        // "3 crashes in a row (SIGILL)", where room is short
        QString brief() const;
        // The summary and what lifts the stop.
        QString reason() const;
        // For a window whose request the stop refused: why, and what the user can do about it.
        QString userMessage() const;
    };

    static LocalModelStops& shared();

    // The stop for a model file, unless the file or the program changed since (which lifts it).
    std::optional<Stop> stopFor(const QString& modelPath);
    // Stops a model: fills in the identities of the model file and of the executable's build.
    void stop(Stop stop);
    void lift(const QString& modelPath);

    // What tells one build of the model programs from another.
    static BuildIdentity buildIdentity(const QString& executable);

private:
    static QString key(const QString& modelPath);

    std::mutex m_mutex;
    std::map<QString, Stop> m_stops;
};
