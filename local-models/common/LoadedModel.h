#pragma once

#include "LineServer.h"
#include "ModelCheck.h"
#include "core/FileIdentity.h"

#include <QString>
#include <deque>
#include <memory>
#include <mutex>

// The models an engine keeps in memory: one in the place of the application that started the
// process, one in the place of the other programs. Another program's model never takes the
// application's place, so the application's requests do not wait for their model to be loaded
// again after another program's request. A new file is checked (ModelCheck, in a child) before the
// request's turn, so a check holds up neither the engine nor anyone else's requests; loading it
// into memory happens in the turn. A loaded model is reused while its file is unchanged; a file
// replaced or rewritten since is checked and loaded anew, and a refused file leaves the loaded
// models in place.
template <typename Model, void (*freeModel)(Model*)> class LoadedModels
{
public:
    // Keeps a model in memory while a request uses it, also over the turns it gives up.
    using Handle = std::shared_ptr<Model>;

    LoadedModels() = default;
    LoadedModels(const LoadedModels&) = delete;
    LoadedModels& operator=(const LoadedModels&) = delete;

    // Before the request's turn: checks the file unless it is loaded or was checked as it is now.
    // check runs first (throws RequestError to refuse the file), then the check child. One check
    // at a time in each place. Throws RequestError.
    template <typename Check> void prepare(const QString& canonicalPath, bool application, Check&& check)
    {
        const platform::FileIdentity file = platform::FileIdentity::of(canonicalPath);
        if (known(canonicalPath, file))
            return;
        std::lock_guard checking(m_checking[placeOf(application)]);
        if (known(canonicalPath, file))
            return; // checked meanwhile for another request
        check();
        ModelCheck::runChild(canonicalPath);
        // A file changed during its check is checked again in the turn.
        if (platform::FileIdentity::of(canonicalPath) == file)
            remember(canonicalPath, file);
    }

    // In the request's turn: the model, loaded into the caller's place when needed (and checked
    // first when the file changed since prepare). load reads the file into memory and returns
    // nullptr when the engine refuses it. Throws RequestError.
    template <typename Check, typename Load>
    Handle get(const QString& canonicalPath, bool application, Check&& check, Load&& load,
               bool* alreadyLoaded = nullptr)
    {
        const platform::FileIdentity file = platform::FileIdentity::of(canonicalPath);
        Place& own = m_places[placeOf(application)];
        {
            std::lock_guard lock(m_mutex);
            for (const Place& place : m_places) {
                if (place.model && place.path == canonicalPath && place.file == file) {
                    own = place; // kept in the caller's place too: the other may let it go
                    if (alreadyLoaded)
                        *alreadyLoaded = true;
                    return own.model;
                }
            }
        }
        if (alreadyLoaded)
            *alreadyLoaded = false;
        if (!known(canonicalPath, file)) {
            check();
            ModelCheck::runChild(canonicalPath);
        }
        {
            // Its model goes before the next is read, unless a request still uses it.
            std::lock_guard lock(m_mutex);
            own = {};
        }
        Model* loaded = load();
        if (!loaded)
            throw RequestError(QStringLiteral("the model file could not be loaded"));
        Handle model(loaded, freeModel);
        if (platform::FileIdentity::of(canonicalPath) != file)
            // Changed while it was checked or read: what was loaded may not be what was checked.
            throw RequestError(QStringLiteral("the model file changed while it was loaded; try again"));
        std::lock_guard lock(m_mutex);
        own = {model, canonicalPath, file};
        remember(canonicalPath, file, lock);
        return model;
    }

    void reset()
    {
        std::lock_guard lock(m_mutex);
        for (Place& place : m_places)
            place = {};
    }

private:
    struct Place
    {
        Handle model;
        QString path;
        platform::FileIdentity file;
    };
    struct Checked
    {
        QString path;
        platform::FileIdentity file;
    };
    static int placeOf(bool application) { return application ? 0 : 1; }

    bool known(const QString& path, const platform::FileIdentity& file)
    {
        std::lock_guard lock(m_mutex);
        for (const Place& place : m_places)
            if (place.model && place.path == path && place.file == file)
                return true;
        for (const Checked& checked : m_checked)
            if (checked.path == path && checked.file == file)
                return true;
        return false;
    }
    void remember(const QString& path, const platform::FileIdentity& file)
    {
        std::lock_guard lock(m_mutex);
        remember(path, file, lock);
    }
    void remember(const QString& path, const platform::FileIdentity& file, const std::lock_guard<std::mutex>&)
    {
        m_checked.push_back({path, file});
        if (m_checked.size() > maxChecked)
            m_checked.pop_front();
    }

    static constexpr std::size_t maxChecked = 8;
    std::mutex m_mutex;            // the places and the checked files
    Place m_places[2];             // the application's, the other programs'
    std::deque<Checked> m_checked; // files that passed their check, newest last
    std::mutex m_checking[2];
};
