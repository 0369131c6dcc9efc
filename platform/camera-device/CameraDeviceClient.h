#pragma once

#include "CameraProperties.h"
#include "ipc/Channel.h"
#include "ipc/SealedBuffer.h"

#include <QImage>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

class SerialQueue;

// The application's and the tools' side of a virtual camera device: find devices by name,
// read and write their properties, see whether their stream runs, and consume frames.
class CameraDeviceClient
{
public:
    struct DeviceInfo
    {
        QString socketPath;
        QString name;
        QString deviceID;
        QString streamName;
        std::vector<StreamFormat> formats;
        int activeFormatIndex = 0;
        bool running = false;             // some consumer streams from it
        std::vector<qint64> consumerPIDs; // the process of each consumer
        QStringList properties;
    };

    struct Frame
    {
        quint64 sequence = 0;
        quint64 ptsNs = 0;
        quint32 flags = 0;
        QImage image; // 32BGRA (Format_ARGB32_Premultiplied)
    };

    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

    // Every live device of this user; stale sockets are skipped, and so is a device that does not
    // answer within timeout.
    static std::vector<DeviceInfo> devices(const QString& directory = {},
                                           std::chrono::milliseconds timeout = kDefaultTimeout);
    // The first device whose name contains the text (case-sensitive).
    static std::unique_ptr<CameraDeviceClient>
    connectToDevice(const QString& nameContains, QString* error = nullptr, const QString& directory = {});
    static std::unique_ptr<CameraDeviceClient> connect(const QString& socketPath, QString* error = nullptr);
    ~CameraDeviceClient();

    // How long a request waits for its answer (kDefaultTimeout unless set).
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    std::optional<DeviceInfo> describe(QString* error = nullptr);
    std::optional<PropertyMap> properties(const QStringList& names, QString* error = nullptr);
    std::optional<PropertyValue> property(const PropertyAddress& address, QString* error = nullptr);
    bool setProperties(const PropertyMap& properties, QString* error = nullptr);
    bool setProperty(const PropertyAddress& address, const PropertyValue& value, QString* error = nullptr);
    std::optional<PropertyMap> streamProperties(const QStringList& names, QString* error = nullptr);
    bool setStreamProperties(const PropertyMap& properties, QString* error = nullptr);

    // Registers as a consumer; frames then arrive until stopStream() or disconnect.
    bool startStream(QString* error = nullptr);
    bool stopStream(QString* error = nullptr);
    // The oldest frame not yet taken (at most a few are kept), waiting up to timeout.
    std::optional<Frame> nextFrame(std::chrono::milliseconds timeout);
    // Frames announced but unreadable (overwritten before we copied them, or malformed).
    quint64 rejectedFrames() const;
    // The frame size the device announced last, (0, 0) before the first.
    QSize announcedFrameSize() const;

    // Runs on the client's own queue.
    void setPropertiesChangedHandler(std::function<void(const PropertyMap&)> handler);
    bool isConnected() const;
    void disconnect();

private:
    CameraDeviceClient(std::unique_ptr<SerialQueue> queue, std::shared_ptr<Channel> channel);
    std::optional<Message> call(QJsonObject request, QString* error);
    void handleEvent(Message&& message);

    std::unique_ptr<SerialQueue> m_queue;
    std::shared_ptr<Channel> m_channel;
    QString m_socketPath;
    std::chrono::milliseconds m_timeout = kDefaultTimeout;
    mutable std::mutex m_mutex;
    std::condition_variable m_frameArrived;
    std::deque<Frame> m_frames;
    std::vector<SealedBuffer> m_ring;
    QSize m_announced;
    quint64 m_rejected = 0;
    std::function<void(const PropertyMap&)> m_onPropertiesChanged;
};

} // namespace platform
