#include "ModelStore.h"

#include "LineServer.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"
#include "net/HTTPClient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <condition_variable>

ModelStore::ModelStore(bool speech) : m_speech(speech) {}

QString ModelStore::root()
{
    return platform::paths::applicationSupportDirectory() + QStringLiteral("/models");
}

QString ModelStore::resolveModelPath(const QString& path) const
{
    QString canonical;
    switch (locate(path, &canonical)) {
    case Place::notAbsolute:
        throw RequestError(QStringLiteral("model_path must be an absolute path"));
    case Place::missing:
        throw RequestError(QStringLiteral("model file not found"));
    case Place::outside:
        throw RequestError(QStringLiteral("model_path is outside the models folder"));
    case Place::inside:
        break;
    }
    return canonical;
}

ModelStore::Place ModelStore::locate(const QString& path, QString* canonical) const
{
    // Symbolic links and ".." are resolved first: only real files below the root are loaded.
    const QString canonicalRoot = QFileInfo(root()).canonicalFilePath();
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isAbsolute())
        return Place::notAbsolute;
    *canonical = info.canonicalFilePath();
    if (canonical->isEmpty() || !info.isFile())
        return Place::missing;
    if (canonicalRoot.isEmpty() || !canonical->startsWith(canonicalRoot + u'/'))
        return Place::outside;
    return Place::inside;
}

CatalogModel ModelStore::model(const QJsonObject& request) const
{
    const QJsonValue id = request.value(QStringLiteral("model_id"));
    if (!id.isString())
        throw RequestError(QStringLiteral("model_id missing"));
    const auto found = ModelCatalog::find(id.toString());
    if (!found || found->speech != m_speech)
        throw RequestError(QStringLiteral("unknown model_id"));
    return *found;
}

QJsonObject ModelStore::status(const QJsonObject& request) const
{
    const CatalogModel m = model(request);
    const QString path = root() + u'/' + m.id + u'/' + m.file;
    // The rule the loading requests apply: a link that leads out of the models folder is no model.
    // A file of another size is a broken or foreign one, not the model.
    QString canonical;
    const bool available =
        locate(path, &canonical) == Place::inside && QFileInfo(canonical).size() == m.bytes;
    QJsonObject reply{{QStringLiteral("model_id"), m.id}, {QStringLiteral("available"), available}};
    if (available)
        reply.insert(QStringLiteral("primary_path"), path);
    return reply;
}

QJsonObject ModelStore::download(const QJsonObject& request)
{
    const CatalogModel m = model(request);
    {
        std::lock_guard lock(m_mutex);
        if (!m_downloading.insert(m.id).second)
            throw RequestError(QStringLiteral("a download of %1 is already running").arg(m.id));
    }
    struct Release
    {
        ModelStore* store;
        QString id;
        ~Release()
        {
            std::lock_guard lock(store->m_mutex);
            store->m_downloading.erase(id);
        }
    } release{this, m.id};

    QElapsedTimer elapsed;
    elapsed.start();
    const QString folder = root() + u'/' + m.id;
    QString error;
    if (!platform::paths::ensurePrivateDirectory(root(), &error) ||
        !platform::paths::ensurePrivateDirectory(folder, &error))
        throw RequestError(QStringLiteral("cannot create the model folder: %1").arg(error));
    const QString path = folder + u'/' + m.file;
    const QString partialPath = path + QStringLiteral(".partial");

    QFile partial(partialPath);
    if (!partial.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw RequestError(QStringLiteral("cannot write %1").arg(QFileInfo(partialPath).fileName()));
    partial.setPermissions(QFile::ReadOwner | QFile::WriteOwner);

    platform::SerialQueue queue(QStringLiteral("com.kestrelon.ml.download"));
    platform::net::HTTPResponse result;
    bool writeFailed = false;
    {
        platform::net::HTTPClient client(queue);
        std::mutex doneMutex;
        std::condition_variable doneChanged;
        bool done = false;
        platform::net::HTTPRequest get;
        get.url = QUrl(ModelCatalog::baseURL() + m.remotePath);
        get.timeout = std::chrono::hours(6);
        get.idleTimeout = std::chrono::seconds(60);
        get.maxResponseBytes = m.bytes; // one byte more is already the wrong file
        get.maxRedirects = 5;           // the public home serves files through a redirect
        platform::net::StreamHandlers handlers;
        handlers.onData = [&](const QByteArray& chunk) {
            if (partial.write(chunk) != chunk.size())
                writeFailed = true;
        };
        handlers.onComplete = [&](const platform::net::HTTPResponse& response) {
            std::lock_guard lock(doneMutex);
            result = response;
            done = true;
            doneChanged.notify_all();
        };
        client.stream(get, handlers);
        std::unique_lock lock(doneMutex);
        doneChanged.wait(lock, [&] { return done; });
    }
    partial.close();

    auto fail = [&](const QString& message) {
        QFile::remove(partialPath);
        throw RequestError(message);
    };
    if (writeFailed)
        fail(QStringLiteral("writing the model file failed"));
    if (result.error == platform::net::HTTPError::TooLarge)
        fail(QStringLiteral("the download is larger than %1 bytes").arg(m.bytes));
    if (!result.succeeded())
        fail(QStringLiteral("download failed: %1")
                 .arg(result.status ? QStringLiteral("HTTP %1").arg(result.status) : result.errorString));
    const qint64 size = QFileInfo(partialPath).size();
    if (size != m.bytes)
        fail(QStringLiteral("downloaded %1 bytes, expected %2").arg(size).arg(m.bytes));
    QFile::remove(path);
    if (!QFile::rename(partialPath, path))
        fail(QStringLiteral("cannot move the finished model file into place"));
    return {{QStringLiteral("model_id"), m.id},
            {QStringLiteral("bytes_downloaded"), size},
            {QStringLiteral("primary_path"), path},
            {QStringLiteral("elapsed_ms"), elapsed.elapsed()}};
}
