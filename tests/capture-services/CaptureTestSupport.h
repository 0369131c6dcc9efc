/*
 * Sets up the surroundings in which the sentinel readers run inside the test process.
 * PrivateFolders points the XDG variables at a temporary tree and has to exist before a path is
 * looked up. The sentinel helpers then write into the app group container, as raw bytes for broken
 * content or as compact JSON. LogRecorder collects the log messages from its construction on, so a
 * test creates it after its setup and just before the call it watches.
 */
#pragma once

// Shared by the in-process tests of the capture services: private folders, sentinel files as the
// application writes them, and the log lines the services write.
#include "SharedProtocol.h"
#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/Paths.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>
#include <mutex>

// XDG folders of our own; short, since socket paths have to fit in 108 bytes.
class PrivateFolders
{
public:
    PrivateFolders()
    {
        // The folders must exist before the variables name them. The variables are not put back
        // afterwards, so they outlive the temporary tree.
        for (const auto& [name, folder] :
             {std::pair{"XDG_RUNTIME_DIR", "run"}, std::pair{"XDG_DATA_HOME", "data"},
              std::pair{"XDG_CONFIG_HOME", "cfg"}, std::pair{"XDG_STATE_HOME", "state"}}) {
            const QString path = m_root.filePath(QLatin1String(folder));
            platform::paths::ensurePrivateDirectory(path);
            qputenv(name, QFile::encodeName(path));
        }
    }
    QString path(const QString& name) const { return m_root.filePath(name); }

private:
    QTemporaryDir m_root{QDir::tempPath() + QStringLiteral("/kcs-XXXXXX")};
};

inline QString sentinelPath(const char* fileName)
{
    return platform::paths::appGroupContainerDirectory(QLatin1String(kestrelonAppGroupID)) +
           QLatin1Char('/') + QLatin1String(fileName);
}

inline bool writeSentinelBytes(const char* fileName, const QByteArray& bytes)
{
    const QString container = platform::paths::appGroupContainerDirectory(QLatin1String(kestrelonAppGroupID));
    return platform::paths::ensurePrivateDirectory(container) &&
           platform::writeFileAtomically(sentinelPath(fileName), bytes);
}

inline bool writeSentinel(const char* fileName, const QJsonObject& object)
{
    return writeSentinelBytes(fileName, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Every line logged while it lives.
class LogRecorder
{
public:
    LogRecorder()
    {
        // The sink holds a pointer to this object, so the destructor has to take it out again.
        // There is one sink at a time: a second recorder would replace the first.
        platform::Logger::setTestSink([this](const platform::LogEntry& entry) {
            std::lock_guard lock(m_mutex);
            m_lines << entry.message;
        });
    }
    ~LogRecorder() { platform::Logger::setTestSink({}); }
    QStringList lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    bool contains(const QString& text) const
    {
        // Walks a copy made under the lock. Holding the mutex here as well would deadlock, since
        // lines() locks it and it is not recursive.
        for (const QString& line : lines())
            if (line.contains(text))
                return true;
        return false;
    }
    int count(const QString& text) const
    {
        int n = 0;
        for (const QString& line : lines())
            n += line.contains(text) ? 1 : 0;
        return n;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
};
