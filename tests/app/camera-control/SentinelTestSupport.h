/*
 * Test helpers that read, parse and delete files in the app group container, count posted
 * notifications and write user defaults in bulk. The sentinel functions all build their path from
 * the container directory at call time, so each read sees the file as it is then.
 */
#pragma once

#include "../shell/PrivateHome.h"
#include "SharedProtocol.h"
#include "core/NotificationCenter.h"
#include "core/Paths.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <optional>

// Counts the posts of one notification while it lives.
struct PostCounter
{
    // The observer captures this, so the counter must stay at the address where it was
    // constructed.
    explicit PostCounter(const QString& name)
        : token(platform::NotificationCenter::defaultCenter().addObserver(
              name, [this](const platform::Notification&) { ++count; }))
    {
    }
    // Declared before token so that it is already zero when the observer is registered.
    int count = 0;
    platform::ObserverToken token;
};

inline QString containerPath()
{
    return platform::paths::appGroupContainerDirectory(QString::fromLatin1(kestrelonAppGroupID));
}

inline QString sentinelPath(const char* fileName)
{
    return QDir(containerPath()).filePath(QString::fromLatin1(fileName));
}

// The raw bytes of a sentinel, none when there is no file.
inline std::optional<QByteArray> sentinelBytes(const char* fileName)
{
    QFile file(sentinelPath(fileName));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// A missing file, invalid JSON and a top-level array all give an empty object; use sentinelBytes
// to tell them apart.
inline QJsonObject sentinelObject(const char* fileName)
{
    return QJsonDocument::fromJson(sentinelBytes(fileName).value_or(QByteArray())).object();
}

inline void removeSentinel(const char* fileName)
{
    QFile::remove(sentinelPath(fileName));
}

inline void storeAll(const QVariantMap& values)
{
    for (auto it = values.begin(); it != values.end(); ++it)
        platform::UserDefaults::standard().setValue(it.key(), it.value());
}
