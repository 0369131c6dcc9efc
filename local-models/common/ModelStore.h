#pragma once

#include "ModelCatalog.h"

#include <QJsonObject>
#include <QString>
#include <mutex>
#include <set>

// The models folder (<Application Support>/models/<id>/<file>): status, download and the check
// that a model path names a file inside it.
class ModelStore
{
public:
    explicit ModelStore(bool speech);

    static QString root();
    // The canonical path of a model file under the root; throws RequestError otherwise.
    QString resolveModelPath(const QString& path) const;

    QJsonObject status(const QJsonObject& request) const;
    // Blocks until the file is complete: grows <file>.partial, checks its size, renames it.
    QJsonObject download(const QJsonObject& request);

private:
    enum class Place { notAbsolute, missing, outside, inside };
    // Where path leads once links and ".." are resolved; the one rule for status and loading.
    Place locate(const QString& path, QString* canonical) const;
    CatalogModel model(const QJsonObject& request) const;

    bool m_speech;
    std::mutex m_mutex;
    std::set<QString> m_downloading;
};
