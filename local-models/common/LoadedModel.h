#pragma once

#include "LineServer.h"
#include "ModelCheck.h"
#include "core/FileIdentity.h"

#include <QString>

// The one model an engine keeps in memory, and the file it came from. Asked for a file, it is
// reused while that file is unchanged; a new file, or the loaded one replaced or rewritten since,
// is checked before the loaded model is let go, so a refused file leaves it in place. Used in the
// engine's turn only.
template <typename Model, void (*freeModel)(Model*)> class LoadedModel
{
public:
    LoadedModel() = default;
    LoadedModel(const LoadedModel&) = delete;
    LoadedModel& operator=(const LoadedModel&) = delete;
    ~LoadedModel() { reset(); }

    // check runs first on a file not loaded yet (throws RequestError to refuse it); load reads the
    // checked file into memory and returns nullptr when the engine refuses it. Throws RequestError.
    template <typename Check, typename Load>
    Model* get(const QString& canonicalPath, Check&& check, Load&& load, bool* alreadyLoaded = nullptr)
    {
        const platform::FileIdentity file = platform::FileIdentity::of(canonicalPath);
        const bool already = m_model && m_path == canonicalPath && m_file == file;
        if (alreadyLoaded)
            *alreadyLoaded = already;
        if (already)
            return m_model;
        check();
        ModelCheck::runChild(canonicalPath);
        reset();
        m_model = load();
        if (!m_model)
            throw RequestError(QStringLiteral("the model file could not be loaded"));
        if (platform::FileIdentity::of(canonicalPath) != file) {
            // Changed while it was checked or read: what was loaded may not be what was checked.
            reset();
            throw RequestError(QStringLiteral("the model file changed while it was loaded; try again"));
        }
        m_path = canonicalPath;
        m_file = file;
        return m_model;
    }

    void reset()
    {
        if (m_model)
            freeModel(m_model);
        m_model = nullptr;
        m_path.clear();
        m_file = {};
    }

private:
    Model* m_model = nullptr;
    QString m_path;
    platform::FileIdentity m_file;
};
