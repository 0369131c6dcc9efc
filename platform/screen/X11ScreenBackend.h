#pragma once

#include "ScreenBackend.h"

#include <memory>

namespace platform {

class X11Connection;

// The X server of $DISPLAY through xcb: the EWMH client list (or the root's children without a
// window manager), RandR outputs as displays, Composite window capture (a window's own contents,
// also when covered), MIT-SHM display and region capture with a plain GetImage fallback, and the
// XFixes cursor.
class X11ScreenBackend final : public ScreenBackend, public std::enable_shared_from_this<X11ScreenBackend>
{
public:
    struct Options
    {
        bool useSharedMemory = true; // false forces the GetImage path
    };

    // Fails with the session's reason when no X server can be used.
    static ScreenResult<std::shared_ptr<X11ScreenBackend>> connect(Options options);
    static ScreenResult<std::shared_ptr<X11ScreenBackend>> connect() { return connect(Options{}); }
    ~X11ScreenBackend() override;

    bool usesSharedMemory() const;
    bool usesComposite() const;

    ScreenResult<ShareableContent> shareableContent(const ShareableContentOptions& options = {}) override;
    quint32 mainDisplayID() override;
    ScreenResult<std::optional<ShareableWindow>> activeWindow() override;
    ScreenResult<std::unique_ptr<CaptureSource>>
    openSource(const ContentFilter& filter, const StreamConfiguration& configuration) override;

private:
    explicit X11ScreenBackend(std::shared_ptr<X11Connection> connection);
    std::shared_ptr<X11Connection> m_connection;
};

} // namespace platform
