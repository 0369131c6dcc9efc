#pragma once

#include "core/UserDefaults.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

// Points HOME and the XDG folders into a temporary folder before anything reads them, so a
// test never touches the session's own preferences, container or runtime folder.
class PrivateHome
{
public:
    PrivateHome()
    {
        set("HOME", QString());
        set("XDG_CONFIG_HOME", QStringLiteral("/.config"));
        set("XDG_DATA_HOME", QStringLiteral("/.local/share"));
        set("XDG_STATE_HOME", QStringLiteral("/.local/state"));
        set("XDG_RUNTIME_DIR", QStringLiteral("/runtime"));
    }

    QString path() const { return m_dir.path(); }

    static void clearDefaults()
    {
        platform::UserDefaults& defaults = platform::UserDefaults::standard();
        for (const QString& key : defaults.allKeys())
            defaults.remove(key);
    }

private:
    void set(const char* variable, const QString& under)
    {
        qputenv(variable, QFile::encodeName(m_dir.path() + under));
    }
    QTemporaryDir m_dir;
};
