#pragma once

#include "CameraProperties.h"
#include "ipc/Channel.h"
#include "ipc/SealedBuffer.h"

#include <QImage>
#include <atomic>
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
    // What the device writes to a v4l2loopback device.
    struct LoopbackInfo
    {
        bool moduleLoaded = false;
        QString node; // empty while it writes to none
        QString label;
        int readers = 0;
        quint64 framesWritten = 0;
        QSize size;
        QString problem;          // why it writes to none
        bool needsReload = false; // a device it could use waits for the module to be reloaded
    };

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
        std::optional<LoopbackInfo> loopback; // none from a device that writes to no loopback device
    };

    struct Frame
    {
        quint64 sequence = 0;
        quint64 ptsNs = 0;
        quint32 flags = 0;
        QImage image; // 32BGRA (Format_ARGB32_Premultiplied)
    };

    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};
    // The system extension that publishes the camera device.
    static inline const QString kServiceIdentifier = QStringLiteral("com.kestrelon.app.cameraextension");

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

    // Registers as a consumer; frames then arrive until stopStream() or disconnect. When the
    // camera service goes away meanwhile (a restart), nextFrame() connects to the device of the
    // same name once it is back and streams on, with the stream properties set before.
    bool startStream(QString* error = nullptr);
    bool stopStream(QString* error = nullptr);
    // The oldest frame not yet taken (at most a few are kept), waiting up to timeout.
    std::optional<Frame> nextFrame(std::chrono::milliseconds timeout);
    // Why frames stopped coming: the camera service went away and has not come back; empty while
    // streaming.
    QString streamProblem() const;
    // How often the stream was taken up again after the camera service came back.
    int reconnections() const;
    // Frames announced but unreadable (overwritten before we copied them, or malformed).
    quint64 rejectedFrames() const;
    // The frame size the device announced last, (0, 0) before the first.
    QSize announcedFrameSize() const;

    // Runs on the client's own queue.
    void setPropertiesChangedHandler(std::function<void(const PropertyMap&)> handler);
    bool isConnected() const;
    void disconnect();

private:
    explicit CameraDeviceClient(std::unique_ptr<SerialQueue> queue);
    void attach(const std::shared_ptr<Channel>& channel);
    std::shared_ptr<Channel> channel() const;
    std::optional<Message> call(QJsonObject request, QString* error);
    void handleEvent(const std::shared_ptr<Channel>& from, Message&& message);
    bool reconnect();

    std::unique_ptr<SerialQueue> m_queue;
    std::shared_ptr<Channel> m_channel; // under m_mutex: replaced when the stream is taken up again
    QString m_deviceName;               // from describe(): what a reconnection looks for
    QString m_directory;
    std::atomic<bool> m_streaming{false};
    PropertyMap m_streamSettings; // the stream properties set, under m_mutex
    QString m_problem;            // under m_mutex
    int m_reconnections = 0;      // under m_mutex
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
