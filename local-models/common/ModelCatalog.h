#pragma once

#include <QString>
#include <optional>

// The models the application offers: identifier, file name, exact size and where the file lives
// below the download base URL.
struct CatalogModel
{
    QString id;
    QString file;
    qint64 bytes = 0;
    QString remotePath; // appended to the base URL
    bool speech = false;
};

namespace ModelCatalog {
std::optional<CatalogModel> find(const QString& id);
// The download base from the bundle information ("KestrelonModelsBaseURL"), else the models'
// public home.
QString baseURL();
inline const QString defaultBaseURL = QStringLiteral("https://huggingface.co");
} // namespace ModelCatalog
