#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// Writes one capture-service sentinel (a compact JSON object) into the shared container:
// created 0700 when missing, the file replaced atomically with mode 0600, so the service that
// polls it sees the old or the new document, never a partial one. Returns false, writing
// nothing, when there is no container of this user or the write fails; callers drop that.
bool writeCaptureSentinel(const QString& fileName, const QJsonObject& object);

// Where that file lives; none without a private container.
std::optional<QString> captureSentinelPath(const QString& fileName);
