#include "CameraDeviceClient.h"

#include "CameraExtensionProvider.h"
#include "FrameRing.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"
#include "ipc/Server.h"
#include "services/SystemExtensions.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {
const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("CameraDeviceClient"));
constexpr std::size_t kKeptFrames = 4;

// A camera device of ours: published by this process (tools, tests), by the camera service next
// to this program, or by the one the service supervisor runs (also an older installation's).
// Another program listening in the devices' folder is asked nothing: waiting for its answer held
// every look for the camera up by a whole timeout.
bool isOurCameraService(const PeerCredentials& listener)
{
    if (listener.pid == ::getpid())
        return true;
    if (!listener.isSameUser())
        return false;
    static const QString service =
        QFileInfo(paths::applicationExecutableDirectory() + QStringLiteral("/kestrelon-camera-extension"))
            .canonicalFilePath();
    if (!service.isEmpty() && listener.executablePath == service)
        return true;
    const auto running = systemextensions::runningService(CameraDeviceClient::kServiceIdentifier,
                                                          SystemExtensionDirectories::standard());
    return running && running->program > 0 && running->program == listener.pid;
}
} // namespace

CameraDeviceClient::CameraDeviceClient(std::unique_ptr<SerialQueue> queue) : m_queue(std::move(queue)) {}

void CameraDeviceClient::attach(const std::shared_ptr<Channel>& channel)
{
    {
        std::lock_guard lock(m_mutex);
        m_channel = channel;
        m_ring.clear();
        m_announced = QSize();
    }
    std::weak_ptr<Channel> weak = channel;
    channel->start(
        [this, weak](Message&& message) {
            if (auto from = weak.lock())
                handleEvent(from, std::move(message));
        },
        [this] {
            std::lock_guard lock(m_mutex);
            m_frameArrived.notify_all();
        });
}

std::shared_ptr<Channel> CameraDeviceClient::channel() const
{
    std::lock_guard lock(m_mutex);
    return m_channel;
}

CameraDeviceClient::~CameraDeviceClient()
{
    disconnect();
    m_queue.reset(); // runs what is queued, then stops
}

std::unique_ptr<CameraDeviceClient> CameraDeviceClient::connect(const QString& socketPath, QString* error)
{
    auto queue = std::make_unique<SerialQueue>(QStringLiteral("com.kestrelon.app.CameraDeviceClient"));
    auto channel = connectToSocket(socketPath, *queue, error);
    if (!channel)
        return nullptr;
    std::unique_ptr<CameraDeviceClient> client(new CameraDeviceClient(std::move(queue)));
    client->m_socketPath = socketPath;
    client->m_directory = QFileInfo(socketPath).absolutePath();
    client->attach(channel);
    return client;
}

std::vector<CameraDeviceClient::DeviceInfo> CameraDeviceClient::devices(const QString& directory,
                                                                        std::chrono::milliseconds timeout)
{
    const QDir dir(directory.isEmpty() ? CameraExtensionProvider::defaultSocketDirectory() : directory);
    std::vector<DeviceInfo> result;
    for (const QString& name :
         dir.entryList({QStringLiteral("*.sock")}, QDir::System | QDir::Files, QDir::Name)) {
        auto client = connect(dir.filePath(name));
        if (!client) {
            // Every extension start makes a new socket; one whose extension died is dialled no more.
            removeAbandonedSocket(dir.filePath(name));
            continue;
        }
        if (!isOurCameraService(client->channel()->peer())) {
            log.debug(QStringLiteral("skipped %1: pid %2 is no camera service of ours")
                          .arg(dir.filePath(name))
                          .arg(client->channel()->peer().pid));
            continue;
        }
        client->setTimeout(timeout);
        if (auto info = client->describe())
            result.push_back(*info);
    }
    return result;
}

std::unique_ptr<CameraDeviceClient>
CameraDeviceClient::connectToDevice(const QString& nameContains, QString* error, const QString& directory)
{
    for (const DeviceInfo& info : devices(directory)) {
        if (info.name.contains(nameContains))
            return connect(info.socketPath, error);
    }
    if (error)
        *error = QStringLiteral("no camera device named like \"%1\"").arg(nameContains);
    return nullptr;
}

std::optional<Message> CameraDeviceClient::call(QJsonObject request, QString* error)
{
    const std::shared_ptr<Channel> to = channel();
    auto reply = to->call(std::move(request), m_timeout);
    if (!reply) {
        if (error)
            *error =
                to->isOpen() ? QStringLiteral("no answer from the device") : QStringLiteral("disconnected");
        return std::nullopt;
    }
    const QJsonValue failure = reply->header.value(QStringLiteral("error"));
    if (failure.isString()) {
        if (error)
            *error = failure.toString();
        return std::nullopt;
    }
    return reply;
}

std::optional<CameraDeviceClient::DeviceInfo> CameraDeviceClient::describe(QString* error)
{
    auto reply = call({{QStringLiteral("type"), QStringLiteral("describe")}}, error);
    if (!reply)
        return std::nullopt;
    const QJsonObject& h = reply->header;
    DeviceInfo info;
    info.socketPath = m_socketPath;
    info.name = h.value(QStringLiteral("name")).toString();
    {
        std::lock_guard lock(m_mutex);
        m_deviceName = info.name;
    }
    info.deviceID = h.value(QStringLiteral("device_id")).toString();
    info.running = h.value(QStringLiteral("running")).toBool();
    for (const QJsonValue& v : h.value(QStringLiteral("consumer_pids")).toArray())
        info.consumerPIDs.push_back(qint64(v.toDouble()));
    for (const QJsonValue& v : h.value(QStringLiteral("properties")).toArray())
        info.properties.append(v.toString());
    const QJsonObject stream = h.value(QStringLiteral("stream")).toObject();
    info.streamName = stream.value(QStringLiteral("name")).toString();
    info.activeFormatIndex = stream.value(QStringLiteral("active_format_index")).toInt();
    if (const QJsonValue value = stream.value(QStringLiteral("loopback")); value.isObject()) {
        const QJsonObject l = value.toObject();
        LoopbackInfo loopback;
        loopback.moduleLoaded = l.value(QStringLiteral("module_loaded")).toBool();
        loopback.node = l.value(QStringLiteral("node")).toString();
        loopback.label = l.value(QStringLiteral("label")).toString();
        loopback.readers = l.value(QStringLiteral("readers")).toInt();
        loopback.framesWritten = quint64(std::max(0.0, l.value(QStringLiteral("frames")).toDouble()));
        loopback.size =
            QSize(l.value(QStringLiteral("width")).toInt(), l.value(QStringLiteral("height")).toInt());
        loopback.problem = l.value(QStringLiteral("problem")).toString();
        loopback.needsReload = l.value(QStringLiteral("needs_reload")).toBool();
        info.loopback = loopback;
    }
    for (const QJsonValue& v : stream.value(QStringLiteral("formats")).toArray())
        info.formats.push_back(StreamFormat::fromJson(v.toObject()));
    return info;
}

std::optional<PropertyMap> CameraDeviceClient::properties(const QStringList& names, QString* error)
{
    auto reply = call({{QStringLiteral("type"), QStringLiteral("get_properties")},
                       {QStringLiteral("names"), QJsonArray::fromStringList(names)}},
                      error);
    PropertyMap map;
    QString decodeError;
    if (!reply || !decodePropertyMap(reply->header.value(QStringLiteral("properties")), &map, &decodeError)) {
        if (reply && error)
            *error = decodeError;
        return std::nullopt;
    }
    return map;
}

std::optional<PropertyValue> CameraDeviceClient::property(const PropertyAddress& address, QString* error)
{
    auto map = properties({address.name()}, error);
    if (!map)
        return std::nullopt;
    auto it = map->find(address.name());
    if (it == map->end()) {
        if (error)
            *error = QStringLiteral("the device has no property %1").arg(address.name());
        return std::nullopt;
    }
    return it->second;
}

bool CameraDeviceClient::setProperties(const PropertyMap& properties, QString* error)
{
    return call({{QStringLiteral("type"), QStringLiteral("set_properties")},
                 {QStringLiteral("properties"), encodePropertyMap(properties)}},
                error)
        .has_value();
}

bool CameraDeviceClient::setProperty(const PropertyAddress& address, const PropertyValue& value,
                                     QString* error)
{
    return setProperties({{address.name(), value}}, error);
}

std::optional<PropertyMap> CameraDeviceClient::streamProperties(const QStringList& names, QString* error)
{
    auto reply = call({{QStringLiteral("type"), QStringLiteral("get_stream_properties")},
                       {QStringLiteral("names"), QJsonArray::fromStringList(names)}},
                      error);
    PropertyMap map;
    QString decodeError;
    if (!reply || !decodePropertyMap(reply->header.value(QStringLiteral("properties")), &map, &decodeError))
        return std::nullopt;
    return map;
}

bool CameraDeviceClient::setStreamProperties(const PropertyMap& properties, QString* error)
{
    if (!call({{QStringLiteral("type"), QStringLiteral("set_stream_properties")},
               {QStringLiteral("properties"), encodePropertyMap(properties)}},
              error))
        return false;
    std::lock_guard lock(m_mutex);
    for (const auto& [name, value] : properties)
        m_streamSettings[name] = value;
    return true;
}

bool CameraDeviceClient::startStream(QString* error)
{
    // The name is what finds the device again after the camera service restarts.
    const bool named = [this] {
        std::lock_guard lock(m_mutex);
        return !m_deviceName.isEmpty();
    }();
    if (!named && !describe(error))
        return false;
    if (!call({{QStringLiteral("type"), QStringLiteral("start_stream")}}, error))
        return false;
    m_streaming = true;
    std::lock_guard lock(m_mutex);
    m_problem.clear();
    return true;
}

bool CameraDeviceClient::stopStream(QString* error)
{
    m_streaming = false;
    const bool ok = call({{QStringLiteral("type"), QStringLiteral("stop_stream")}}, error).has_value();
    std::lock_guard lock(m_mutex);
    m_frames.clear();
    return ok;
}

bool CameraDeviceClient::reconnect()
{
    QString name;
    PropertyMap settings;
    {
        std::lock_guard lock(m_mutex);
        name = m_deviceName;
        settings = m_streamSettings;
    }
    QString error = QStringLiteral("no camera device named \"%1\"").arg(name);
    for (const DeviceInfo& info : devices(m_directory, m_timeout)) {
        if (name.isEmpty() || info.name != name)
            continue;
        auto fresh = connectToSocket(info.socketPath, *m_queue, &error);
        if (!fresh)
            break;
        attach(fresh);
        m_socketPath = info.socketPath;
        const bool streaming =
            (settings.empty() || setStreamProperties(settings, &error)) && startStream(&error);
        if (!streaming)
            break;
        log.notice(QStringLiteral("the camera service came back: streaming from \"%1\" again").arg(name));
        std::lock_guard lock(m_mutex);
        ++m_reconnections;
        return true;
    }
    std::lock_guard lock(m_mutex);
    m_problem = QStringLiteral("the camera service stopped and has not come back (%1)").arg(error);
    return false;
}

QString CameraDeviceClient::streamProblem() const
{
    std::lock_guard lock(m_mutex);
    return m_problem;
}

int CameraDeviceClient::reconnections() const
{
    std::lock_guard lock(m_mutex);
    return m_reconnections;
}

void CameraDeviceClient::handleEvent(const std::shared_ptr<Channel>& from, Message&& message)
{
    if (from != channel())
        return; // a connection given up for a new one
    const QJsonObject& h = message.header;
    const QString type = h.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("properties_changed")) {
        PropertyMap map;
        QString error;
        std::function<void(const PropertyMap&)> handler;
        {
            std::lock_guard lock(m_mutex);
            handler = m_onPropertiesChanged;
        }
        if (handler && decodePropertyMap(h.value(QStringLiteral("properties")), &map, &error))
            handler(map);
    } else if (type == QLatin1String("ring")) {
        const double slotSize = h.value(QStringLiteral("slot_size")).toDouble();
        std::vector<SealedBuffer> ring;
        for (UniqueFd& fd : message.fds) {
            QString error;
            auto buffer = SealedBuffer::adopt(std::move(fd), std::size_t(qMax(0.0, slotSize)), &error);
            if (!buffer) {
                log.error(QStringLiteral("refused the frame ring: %1").arg(error));
                from->close();
                return;
            }
            ring.push_back(std::move(*buffer));
        }
        std::lock_guard lock(m_mutex);
        m_ring = std::move(ring);
    } else if (type == QLatin1String("format")) {
        const int width = h.value(QStringLiteral("width")).toInt();
        const int height = h.value(QStringLiteral("height")).toInt();
        std::lock_guard lock(m_mutex);
        if (width > 0 && height > 0 && width <= kMaximumFrameDimension && height <= kMaximumFrameDimension)
            m_announced = QSize(width, height);
    } else if (type == QLatin1String("frame")) {
        const int slot = h.value(QStringLiteral("slot")).toInt(-1);
        const int width = h.value(QStringLiteral("width")).toInt();
        const int height = h.value(QStringLiteral("height")).toInt();
        const int stride = h.value(QStringLiteral("stride")).toInt();
        Frame frame;
        frame.sequence = quint64(h.value(QStringLiteral("seq")).toDouble());
        frame.ptsNs = h.value(QStringLiteral("pts_ns")).toString().toULongLong();
        frame.flags = quint32(h.value(QStringLiteral("flags")).toDouble());
        std::lock_guard lock(m_mutex);
        std::optional<QImage> image;
        // A frame of a size we were not told about is refused.
        if (slot >= 0 && std::size_t(slot) < m_ring.size() && QSize(width, height) == m_announced)
            image = readFrameSlot(m_ring[std::size_t(slot)], frame.sequence, width, height, stride);
        // The host keeps the slot for us until we hand it back.
        from->send({{QStringLiteral("type"), QStringLiteral("release_frame")},
                    {QStringLiteral("slot"), slot},
                    {QStringLiteral("seq"), double(frame.sequence)}});
        if (!image) {
            ++m_rejected;
            return;
        }
        frame.image = std::move(*image);
        m_frames.push_back(std::move(frame));
        // A reader that fell behind loses the oldest frames; the one it reads next says so.
        while (m_frames.size() > kKeptFrames) {
            m_frames.pop_front();
            m_frames.front().flags |= kFrameDiscontinuitySampleDropped;
        }
        m_frameArrived.notify_all();
    }
}

std::optional<CameraDeviceClient::Frame> CameraDeviceClient::nextFrame(std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_frameArrived.wait_until(lock, deadline,
                                      [&] { return !m_frames.empty() || !m_channel->isOpen(); });
            if (!m_frames.empty()) {
                Frame frame = std::move(m_frames.front());
                m_frames.pop_front();
                return frame;
            }
            if (m_channel->isOpen() || !m_streaming)
                return std::nullopt;
        }
        // The camera service went away while we streamed: stream from it again once it is back.
        if (reconnect())
            continue;
        const auto now = Clock::now();
        if (now >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(200)));
    }
}

quint64 CameraDeviceClient::rejectedFrames() const
{
    std::lock_guard lock(m_mutex);
    return m_rejected;
}

QSize CameraDeviceClient::announcedFrameSize() const
{
    std::lock_guard lock(m_mutex);
    return m_announced;
}

void CameraDeviceClient::setPropertiesChangedHandler(std::function<void(const PropertyMap&)> handler)
{
    std::lock_guard lock(m_mutex);
    m_onPropertiesChanged = std::move(handler);
}

bool CameraDeviceClient::isConnected() const
{
    return channel()->isOpen();
}

void CameraDeviceClient::disconnect()
{
    m_streaming = false;
    channel()->close();
}

} // namespace platform
