#pragma once

#include "core/Logger.h"
#include "core/SerialQueue.h"
#include "core/UserDefaults.h"
#include "services/SystemExtensions.h"

#include <QByteArray>
#include <QDir>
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

    // Ends with the test object, just before the application object: a delegate under test may
    // have started the camera service in this home, which must not outlive the test.
    ~PrivateHome()
    {
        platform::systemextensions::stopService(QStringLiteral("com.kestrelon.app.cameraextension"),
                                                platform::SystemExtensionDirectories::standard());
        // The test's process ends as the application's does: no queue thread may still start
        // work (a request, a write) while the application object is being destroyed.
        platform::SerialQueue::stopAll();
        // A line logged while the process tears down would make the removed home again.
        platform::Logger::setLogFile(QString());
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    QString path() const { return m_dir.path(); }

    // Moving the runtime folder and HOME hides the sound server's socket and cookie: a test that
    // needs the sound server names both before its private home is made.
    static bool keepSoundServer()
    {
        const QString socket = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/pulse/native");
        if (!qEnvironmentVariableIsSet("PULSE_SERVER") && QFile::exists(socket))
            qputenv("PULSE_SERVER", "unix:" + QFile::encodeName(socket));
        const QString cookie = QDir::homePath() + QStringLiteral("/.config/pulse/cookie");
        if (!qEnvironmentVariableIsSet("PULSE_COOKIE") && QFile::exists(cookie))
            qputenv("PULSE_COOKIE", QFile::encodeName(cookie));
        return true;
    }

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
