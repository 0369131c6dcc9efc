#include "CameraExtensionProvider.h"

#include "CameraExtensionDevice.h"
#include "CameraExtensionStream.h"
#include "LoopbackOutput.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"
#include "ipc/SocketPath.h"
#include "ipc/StreamListener.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <algorithm>

namespace platform {

namespace {
const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("CameraExtensionProvider"));

QString canonical(const QString& path)
{
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? path : c;
}
} // namespace

struct CameraExtensionProvider::Published
{
    CameraExtensionDevice* device = nullptr;
    std::unique_ptr<Server> server;
    std::vector<std::shared_ptr<Channel>> clients; // callback queue only
};

CameraExtensionProvider::CameraExtensionProvider(Options options)
    : m_options(std::move(options)),
      m_queue(std::make_unique<SerialQueue>(QStringLiteral("com.kestrelon.app.cameraextension.callbacks")))
{
    for (QString& writer : m_options.allowedPropertyWriters)
        writer = canonical(writer);
}

CameraExtensionProvider::~CameraExtensionProvider()
{
    m_loopbackTimer.cancel();
    for (auto& published : m_devices) {
        {
            std::lock_guard lock(published->device->m_notifyMutex);
            published->device->m_notify = nullptr;
        }
        if (published->server)
            published->server->stop();
        m_queue->sync([&] {
            // Closing runs the closed handler, which edits the list: close from a copy.
            const auto clients = std::move(published->clients);
            published->clients.clear();
            for (const auto& client : clients)
                client->close();
        });
        if (auto* stream = published->device->stream()) {
            std::lock_guard lock(stream->m_mutex);
            stream->m_loopback.reset();
        }
    }
    m_queue.reset();
}

QString CameraExtensionProvider::defaultSocketDirectory()
{
    return paths::runtimeDirectory() + QStringLiteral("/cam");
}

QString CameraExtensionProvider::socketName(const QString& deviceID)
{
    const QByteArray hash = QCryptographicHash::hash(deviceID.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(hash.left(7)) + QStringLiteral(".sock");
}

QString CameraExtensionProvider::socketPathProblem(const QString& socketDirectory)
{
    const QString example = socketDirectory + QLatin1Char('/') + socketName(QString());
    const qsizetype length = QFile::encodeName(example).size();
    const qsizetype limit = maxSocketPathBytes;
    if (length <= limit)
        return {};
    // Say it in terms of the folder the user sets: the runtime folder two levels up.
    const QString runtime = QFileInfo(QFileInfo(socketDirectory).absolutePath()).absolutePath();
    const qsizetype runtimeBytes = QFile::encodeName(runtime).size();
    return QStringLiteral("The runtime folder %1 is %2 bytes long, too long for the camera's socket (at most %3 "
                          "bytes there). Start kestrelon with a shorter XDG_RUNTIME_DIR.")
        .arg(runtime)
        .arg(runtimeBytes)
        .arg(runtimeBytes - (length - limit));
}

QString CameraExtensionProvider::socketPath(const CameraExtensionDevice* device) const
{
    return m_options.socketDirectory + QLatin1Char('/') + socketName(device->deviceID());
}

bool CameraExtensionProvider::addDevice(CameraExtensionDevice* device, QString* error)
{
    if (!device ||
        std::any_of(m_devices.begin(), m_devices.end(), [&](const auto& p) { return p->device == device; })) {
        if (error)
            *error = QStringLiteral("device missing or already added");
        return false;
    }
    auto published = std::make_unique<Published>();
    published->device = device;
    m_devices.push_back(std::move(published));
    return true;
}

bool CameraExtensionProvider::startService(QString* error)
{
    if (m_options.useLoopbackDevice && !m_loopback)
        m_loopback = std::make_shared<LoopbackOutput>();
    for (auto& published : m_devices) {
        if (published->server)
            continue;
        Published* p = published.get();
        if (auto* stream = p->device->stream()) {
            std::lock_guard lock(stream->m_mutex);
            stream->m_loopback = m_loopback;
        }
        {
            std::lock_guard lock(p->device->m_notifyMutex);
            p->device->m_notify = [this, p](const PropertyMap& properties) {
                const QJsonObject event{{QStringLiteral("type"), QStringLiteral("properties_changed")},
                                        {QStringLiteral("properties"), encodePropertyMap(properties)}};
                m_queue->async([p, event] {
                    for (auto& client : p->clients)
                        client->send(event);
                });
            };
        }
        p->server = std::make_unique<Server>(*m_queue);
        p->server->onConnection = [this, p](std::shared_ptr<Channel> channel) {
            handleConnection(*p, channel);
        };
        if (!p->server->listen(socketPath(p->device), error)) {
            p->server.reset();
            return false;
        }
    }
    if (m_loopback && !m_loopbackTimer.isValid()) {
        m_loopbackTimer = m_queue->repeating(kLoopbackServiceInterval, [this] { serviceLoopback(); });
        m_queue->async([this] { serviceLoopback(); });
    }
    return true;
}

namespace {

QSize activeSize(CameraStreamSource& source)
{
    const std::vector<StreamFormat> formats = source.formats();
    if (formats.empty())
        return {1280, 720};
    const PropertyMap props = source.streamProperties({kStreamActiveFormatIndex});
    const auto it = props.find(kStreamActiveFormatIndex);
    const double index = it != props.end() && std::holds_alternative<double>(it->second)
                             ? std::get<double>(it->second)
                             : 0.0;
    const StreamFormat& f = formats[std::size_t(std::clamp(int(index), 0, int(formats.size()) - 1))];
    return {f.width, f.height};
}

QJsonObject loopbackJson(const LoopbackOutput::Status& status)
{
    return {{QStringLiteral("module_loaded"), status.moduleLoaded},
            {QStringLiteral("node"), status.node},
            {QStringLiteral("label"), status.label},
            {QStringLiteral("readers"), status.readers},
            {QStringLiteral("frames"), double(status.framesWritten)},
            {QStringLiteral("width"), status.size.width()},
            {QStringLiteral("height"), status.size.height()},
            {QStringLiteral("problem"), status.problem},
            {QStringLiteral("needs_reload"), status.needsReload}};
}

} // namespace

void CameraExtensionProvider::serviceLoopback()
{
    // One device carries one stream: the first published.
    for (auto& published : m_devices) {
        if (auto* stream = published->device->stream()) {
            stream->setLoopbackDemand(m_loopback->service(activeSize(stream->source())));
            return;
        }
    }
}

bool CameraExtensionProvider::isAllowedWriter(const PeerCredentials& peer) const
{
    return !peer.executable.isEmpty() &&
           m_options.allowedPropertyWriters.contains(canonical(peer.executable));
}

void CameraExtensionProvider::handleConnection(Published& published, const std::shared_ptr<Channel>& channel)
{
    const PeerCredentials& peer = channel->peer();
    if (!peer.isSameUser()) {
        log.error(
            QStringLiteral("refused a client of uid %1 (pid %2): not this user").arg(peer.uid).arg(peer.pid));
        channel->close();
        return;
    }
    published.clients.push_back(channel);
    std::weak_ptr<Channel> weak = channel;
    Published* p = &published;
    channel->start(
        [this, p, weak](Message&& message) {
            if (auto c = weak.lock())
                handleMessage(*p, c, std::move(message));
        },
        [this, p, weak] {
            if (auto c = weak.lock())
                handleClosed(*p, c);
        });
}

void CameraExtensionProvider::handleClosed(Published& published, const std::shared_ptr<Channel>& channel)
{
    auto& clients = published.clients;
    clients.erase(std::remove(clients.begin(), clients.end(), channel), clients.end());
    if (auto* stream = published.device->stream()) {
        stream->removeConsumer(channel.get());
        stream->updateSource();
    }
}

void CameraExtensionProvider::handleMessage(Published& published, const std::shared_ptr<Channel>& channel,
                                            Message&& message)
{
    const QJsonObject& request = message.header;
    const QString type = request.value(QStringLiteral("type")).toString();
    CameraExtensionDevice& device = *published.device;
    CameraExtensionStream* stream = device.stream();
    auto fail = [&](const QString& text) { channel->reply(request, {{QStringLiteral("error"), text}}); };
    auto names = [&] {
        QStringList list;
        for (const QJsonValue& v : request.value(QStringLiteral("names")).toArray())
            list.append(v.toString());
        return list;
    };

    if (type == QLatin1String("describe")) {
        QJsonObject streamInfo;
        if (stream) {
            QJsonArray formats;
            for (const StreamFormat& f : stream->source().formats())
                formats.append(f.toJson());
            const PropertyMap props = stream->source().streamProperties({kStreamActiveFormatIndex});
            const auto it = props.find(kStreamActiveFormatIndex);
            const double index = it != props.end() && std::holds_alternative<double>(it->second)
                                     ? std::get<double>(it->second)
                                     : 0.0;
            streamInfo = {{QStringLiteral("name"), stream->localizedName()},
                          {QStringLiteral("id"), stream->streamID()},
                          {QStringLiteral("formats"), formats},
                          {QStringLiteral("active_format_index"), index},
                          {QStringLiteral("consumers"), stream->consumerCount()}};
            if (m_loopback)
                streamInfo.insert(QStringLiteral("loopback"), loopbackJson(m_loopback->status()));
        }
        QJsonArray consumers;
        if (stream)
            for (qint64 pid : stream->consumerProcesses())
                consumers.append(double(pid));
        channel->reply(request, {{QStringLiteral("name"), device.localizedName()},
                                 {QStringLiteral("device_id"), device.deviceID()},
                                 {QStringLiteral("properties"),
                                  QJsonArray::fromStringList(device.source().availableProperties())},
                                 {QStringLiteral("running"), stream && stream->isRunning()},
                                 {QStringLiteral("consumer_pids"), consumers},
                                 {QStringLiteral("stream"), streamInfo}});
    } else if (type == QLatin1String("get_properties")) {
        channel->reply(request, {{QStringLiteral("properties"),
                                  encodePropertyMap(device.source().deviceProperties(names()))}});
    } else if (type == QLatin1String("set_properties")) {
        if (!isAllowedWriter(channel->peer())) {
            log.error(QStringLiteral("refused a property write from %1 (pid %2): not our application")
                          .arg(channel->peer().executable.isEmpty() ? QStringLiteral("<unknown>")
                                                                    : channel->peer().executable)
                          .arg(channel->peer().pid));
            fail(QStringLiteral("not authorised to write properties"));
            return;
        }
        PropertyMap properties;
        QString error;
        if (!decodePropertyMap(request.value(QStringLiteral("properties")), &properties, &error)) {
            log.error(QStringLiteral("refused a malformed property write: %1").arg(error));
            fail(error);
            return;
        }
        device.source().setDeviceProperties(properties);
        channel->reply(request, {{QStringLiteral("ok"), true}});
    } else if (type == QLatin1String("get_stream_properties") && stream) {
        channel->reply(request, {{QStringLiteral("properties"),
                                  encodePropertyMap(stream->source().streamProperties(names()))}});
    } else if (type == QLatin1String("set_stream_properties") && stream) {
        PropertyMap properties;
        QString error;
        if (!decodePropertyMap(request.value(QStringLiteral("properties")), &properties, &error)) {
            log.error(QStringLiteral("refused a malformed stream property write: %1").arg(error));
            fail(error);
            return;
        }
        stream->source().setStreamProperties(properties);
        channel->reply(request, {{QStringLiteral("ok"), true}});
    } else if (type == QLatin1String("start_stream") && stream) {
        if (!stream->source().authorizedToStartStream(channel->peer())) {
            fail(QStringLiteral("not authorised to stream"));
            return;
        }
        QString error;
        if (!stream->addConsumer(channel, &error)) {
            fail(error);
            return;
        }
        stream->updateSource();
        channel->reply(request, {{QStringLiteral("ok"), true}});
    } else if (type == QLatin1String("release_frame") && stream) {
        // A consumer is done with a slot; no answer.
        const double sequence = request.value(QStringLiteral("seq")).toDouble(-1);
        if (sequence >= 0 && sequence < 9.0e15)
            stream->releaseFrame(channel.get(), request.value(QStringLiteral("slot")).toInt(-1),
                                 std::uint64_t(sequence));
    } else if (type == QLatin1String("stop_stream") && stream) {
        stream->removeConsumer(channel.get());
        stream->updateSource();
        channel->reply(request, {{QStringLiteral("ok"), true}});
    } else {
        log.error(
            QStringLiteral("unknown request \"%1\" from pid %2").arg(type.left(64)).arg(channel->peer().pid));
        fail(QStringLiteral("unknown request"));
    }
}

} // namespace platform
