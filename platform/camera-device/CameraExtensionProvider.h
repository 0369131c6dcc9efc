#pragma once

#include "core/Clock.h"
#include "ipc/Server.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace platform {

class CameraExtensionDevice;
class LoopbackOutput;
class SerialQueue;

// Publishes virtual camera devices to clients of the same user: one socket per device under
// socketDirectory (0700). Reads and consumers need the same uid; property writes need, in
// addition, an executable from allowedPropertyWriters. Every device, stream and connection
// call runs on callbackQueue(), one at a time.
class CameraExtensionProvider
{
public:
    struct Options
    {
        QString socketDirectory = defaultSocketDirectory();
        QStringList allowedPropertyWriters;
        // Also write frames to a v4l2loopback device, whether or not a consumer streams.
        bool useLoopbackDevice = true;
    };
    // How often the loopback device is looked for and asked for its readers.
    static constexpr std::chrono::milliseconds kLoopbackServiceInterval{200};

    explicit CameraExtensionProvider(Options options);
    ~CameraExtensionProvider();
    CameraExtensionProvider(const CameraExtensionProvider&) = delete;
    CameraExtensionProvider& operator=(const CameraExtensionProvider&) = delete;

    bool addDevice(CameraExtensionDevice* device, QString* error = nullptr);
    // Starts listening for every added device.
    bool startService(QString* error = nullptr);
    SerialQueue& callbackQueue() const { return *m_queue; }
    QString socketPath(const CameraExtensionDevice* device) const;

    static QString defaultSocketDirectory(); // <runtimeDirectory>/cam
    // A device's socket name: short, so that a runtime folder of 80 bytes still fits a socket
    // address, and different for every device (a hash of its identifier).
    static QString socketName(const QString& deviceID);
    // Why no device socket fits in socketDirectory (its path too long for a socket address), in
    // words for the user; empty when one fits.
    static QString socketPathProblem(const QString& socketDirectory = defaultSocketDirectory());

private:
    struct Published;
    void handleConnection(Published& published, const std::shared_ptr<Channel>& channel);
    void handleMessage(Published& published, const std::shared_ptr<Channel>& channel, Message&& message);
    void handleClosed(Published& published, const std::shared_ptr<Channel>& channel);
    bool isAllowedWriter(const PeerCredentials& peer) const;

    Options m_options;
    std::unique_ptr<SerialQueue> m_queue;
    std::vector<std::unique_ptr<Published>> m_devices;
    void serviceLoopback();

    std::shared_ptr<LoopbackOutput> m_loopback;
    TimerHandle m_loopbackTimer;
};

} // namespace platform
