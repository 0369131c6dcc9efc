#pragma once

#include "core/Logger.h"
#include "services/ServiceConnection.h"

#include <atomic>
#include <functional>
#include <memory>

namespace platform {
class SerialQueue;
}

// A capture service's surface, read in place every tick.
using SharedSurface = std::shared_ptr<const platform::SharedSurface>;

// The extension's client of one capture service: at most one connection, dialled on the first
// fetch and kept until close() or until it is invalidated. Holds no surface and never retries.
// PiPXPCClient and DeskModeXPCClient are its two configurations. Make it with std::make_shared.
class SurfaceXPCClient : public std::enable_shared_from_this<SurfaceXPCClient>
{
public:
    using Completion = std::function<void(SharedSurface)>;

    ~SurfaceXPCClient();
    SurfaceXPCClient(const SurfaceXPCClient&) = delete;
    SurfaceXPCClient& operator=(const SurfaceXPCClient&) = delete;

    // Returns at once; completion runs exactly once, with the surface or with none, on a thread
    // of the client.
    void fetchSurface(Completion completion);
    // Returns at once; drops the connection, which ends the service.
    void close();
    // Runs on the client's queue when the service went away under a live connection (it crashed
    // or was killed); the next fetch starts it again. Applies to fetches made after it is set.
    void setInterruptionHandler(std::function<void()> handler);

    // How many connections were made so far (each dial of a new connection counts).
    int dialCount() const { return m_dialCount.load(); }
    // Waits for the work queued so far; for tests and orderly teardown.
    void drain();

protected:
    SurfaceXPCClient(const platform::SurfaceProtocol& protocol, const QString& queueLabel, const QString& category,
                     platform::ServiceConnectionOptions options);

private:
    std::shared_ptr<platform::ServiceConnection> dialIfNeeded(); // queue only

    const platform::SurfaceProtocol m_protocol;
    const platform::ServiceConnectionOptions m_options;
    platform::Logger m_log;
    std::unique_ptr<platform::SerialQueue> m_queue;
    std::shared_ptr<platform::ServiceConnection> m_connection; // queue only
    std::function<void()> m_onInterrupted;                     // queue only
    std::atomic<int> m_dialCount{0};
};

class PiPXPCClient final : public SurfaceXPCClient
{
public:
    // The installed Insetcaster is the only service it accepts unless options say otherwise.
    explicit PiPXPCClient(platform::ServiceConnectionOptions options = defaultOptions());
    static platform::ServiceConnectionOptions defaultOptions();
};

class DeskModeXPCClient final : public SurfaceXPCClient
{
public:
    // The installed Tablecaster is the only service it accepts unless options say otherwise.
    explicit DeskModeXPCClient(platform::ServiceConnectionOptions options = defaultOptions());
    static platform::ServiceConnectionOptions defaultOptions();
};
