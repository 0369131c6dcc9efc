#pragma once

#include "ScreenError.h"
#include "ShareableContent.h"

#include <QImage>
#include <QSize>
#include <chrono>
#include <memory>

namespace platform {

struct StreamConfiguration
{
    // Frames never exceed this size: larger pictures are scaled down, aspect kept.
    QSize outputSize{1920, 1080};
    // With scalesToFit, smaller pictures are scaled up to fit outputSize as well.
    bool scalesToFit = false;
    std::chrono::milliseconds minimumFrameInterval{33};
    bool showsCursor = false;
};

// The numeric values are the ones the capture services compare with: 0 is complete.
enum class FrameStatus { Complete = 0, Idle = 1, Blank = 2, Suspended = 3, Started = 4, Stopped = 5 };

struct CapturedFrame
{
    QImage image; // 32BGRA (Format_ARGB32_Premultiplied, alpha 255); null unless status is Complete
    FrameStatus status = FrameStatus::Complete;
    quint64 sequence = 0;
};

// One capture of a source: a picture, a status without a picture, or an error that ends the stream.
struct CaptureResult
{
    FrameStatus status = FrameStatus::Complete;
    QImage image;
    std::optional<ScreenError> error;
};

// A capture target opened by a backend; used from one thread at a time.
class CaptureSource
{
public:
    virtual ~CaptureSource() = default;
    virtual CaptureResult captureFrame() = 0;
};

// The screen as a capture stream sees it: the real X server, or a scripted fake in tests.
// Every function may be called from any thread.
class ScreenBackend
{
public:
    virtual ~ScreenBackend() = default;

    virtual ScreenResult<ShareableContent> shareableContent(const ShareableContentOptions& options = {}) = 0;
    // The primary display, else the first one; 0 when there is none.
    virtual quint32 mainDisplayID() = 0;
    // The window the window manager reports active (_NET_ACTIVE_WINDOW); none when no window is.
    virtual ScreenResult<std::optional<ShareableWindow>> activeWindow() = 0;
    // Checks that the filter's target exists and prepares its capture.
    virtual ScreenResult<std::unique_ptr<CaptureSource>>
    openSource(const ContentFilter& filter, const StreamConfiguration& configuration) = 0;
};

// The session's screen: X11 through $DISPLAY. Never null; when no X server can be used, every call
// fails with the reason (ScreenErrorCode::WaylandSession on a Wayland session without Xwayland).
std::shared_ptr<ScreenBackend> openScreenBackend();

// Why capture cannot start when connecting to the X server failed, from the session's variables.
ScreenError sessionError(const QString& display, const QString& waylandDisplay, const QString& sessionType);

} // namespace platform
