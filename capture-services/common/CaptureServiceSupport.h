#pragma once

#include "screen/ScreenBackend.h"
#include "services/SurfaceService.h"

#include <functional>
#include <memory>

class CaptureFrameBuffer;

namespace platform {
class Clock;
class Logger;
} // namespace platform

// What a capture service runs against. The executables take the defaults; tests put in a scripted
// screen, a manual clock, their own caller allowlist and an exit that returns.
struct CaptureServiceEnvironment
{
    std::shared_ptr<platform::ScreenBackend> screen;
    platform::Clock* clock = nullptr; // the system clock when null
    // Who may call: by default only this user running the installed camera extension.
    platform::SurfaceServiceListener::Options listenerOptions;
    // Ends the process with the status; by default at once, without running destructors.
    std::function<void(int status)> exit;
};

// Ends the process now: the queues' threads, a running capture and the socket connections go
// with it. Log lines are already written.
[[noreturn]] void exitCaptureService(int status);

// Listens on protocol's service name and vends frameBuffer's surface to each fetch; a closed
// connection calls onInvalidated. None (with the reason logged) when the name cannot be listened on.
std::unique_ptr<platform::SurfaceServiceListener>
listenForSurfaceFetches(const platform::SurfaceProtocol& protocol, platform::SerialQueue& queue,
                        const platform::SurfaceServiceListener::Options& options,
                        const CaptureFrameBuffer& frameBuffer, const platform::Logger& log,
                        std::function<void()> onInvalidated);
