#pragma once

#include "ScreenBackend.h"

#include <QColor>
#include <deque>
#include <map>
#include <mutex>

namespace platform {

// A scripted screen for tests of capture logic that needs no X server: windows and displays with
// plain pictures, window state changes, injected failures and frame statuses.
class FakeScreenBackend final : public ScreenBackend
{
public:
    enum class WindowState { OnScreen, Minimized, OffScreen };

    // Adds or replaces a window, drawn in colour at its frame's size; a new window's state comes
    // from isMinimized and isOnScreen.
    void setWindow(const ShareableWindow& window, QColor colour);
    void setWindowState(quint32 windowID, WindowState state);
    void setWindowColour(quint32 windowID, QColor colour);
    void closeWindow(quint32 windowID); // a running capture of it stops with WindowClosed

    void setDisplay(const ShareableDisplay& display, QColor colour);
    void removeDisplay(quint32 displayID); // a running capture of it stops with DisplayRemoved
    void setMainDisplayID(quint32 displayID);
    // 0: no active window.
    void setActiveWindowID(quint32 windowID);

    // Every later call fails with error until cleared with std::nullopt.
    void setShareableContentError(std::optional<ScreenError> error);
    void setOpenError(std::optional<ScreenError> error);
    // The next captures report these statuses (without a picture) before frames flow again.
    void queueFrameStatuses(const std::vector<FrameStatus>& statuses);
    // The next capture fails with error, which ends the stream.
    void failNextCapture(ScreenError error);

    int shareableContentQueries() const;
    int openedSources() const;

    ScreenResult<ShareableContent> shareableContent(const ShareableContentOptions& options = {}) override;
    quint32 mainDisplayID() override;
    ScreenResult<std::optional<ShareableWindow>> activeWindow() override;
    ScreenResult<std::unique_ptr<CaptureSource>>
    openSource(const ContentFilter& filter, const StreamConfiguration& configuration) override;

private:
    class Source;
    struct Window
    {
        ShareableWindow info;
        QColor colour;
        WindowState state = WindowState::OnScreen;
    };
    struct Display
    {
        ShareableDisplay info;
        QColor colour;
    };
    CaptureResult capture(const ContentFilter& filter);

    mutable std::mutex m_mutex;
    std::vector<Window> m_windows; // front to back, in the order added
    std::vector<Display> m_displays;
    quint32 m_mainDisplayID = 0;
    quint32 m_activeWindowID = 0;
    std::optional<ScreenError> m_contentError;
    std::optional<ScreenError> m_openError;
    std::optional<ScreenError> m_captureError;
    std::deque<FrameStatus> m_statuses;
    int m_queries = 0;
    int m_opened = 0;
};

} // namespace platform
