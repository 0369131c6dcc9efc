#include "FakeScreenBackend.h"

#include <algorithm>

namespace platform {

class FakeScreenBackend::Source final : public CaptureSource
{
public:
    Source(FakeScreenBackend& backend, ContentFilter filter) : m_backend(backend), m_filter(std::move(filter))
    {
    }
    CaptureResult captureFrame() override { return m_backend.capture(m_filter); }

private:
    FakeScreenBackend& m_backend;
    ContentFilter m_filter;
};

void FakeScreenBackend::setWindow(const ShareableWindow& window, QColor colour)
{
    std::lock_guard lock(m_mutex);
    for (auto& w : m_windows)
        if (w.info.windowID == window.windowID) {
            w.info = window;
            w.colour = colour;
            return;
        }
    const WindowState state = window.isMinimized  ? WindowState::Minimized
                              : window.isOnScreen ? WindowState::OnScreen
                                                  : WindowState::OffScreen;
    m_windows.push_back({window, colour, state});
}

void FakeScreenBackend::setWindowState(quint32 windowID, WindowState state)
{
    std::lock_guard lock(m_mutex);
    for (auto& w : m_windows)
        if (w.info.windowID == windowID)
            w.state = state;
}

void FakeScreenBackend::setWindowColour(quint32 windowID, QColor colour)
{
    std::lock_guard lock(m_mutex);
    for (auto& w : m_windows)
        if (w.info.windowID == windowID)
            w.colour = colour;
}

void FakeScreenBackend::closeWindow(quint32 windowID)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_windows, [&](const Window& w) { return w.info.windowID == windowID; });
}

void FakeScreenBackend::setDisplay(const ShareableDisplay& display, QColor colour)
{
    std::lock_guard lock(m_mutex);
    for (auto& d : m_displays)
        if (d.info.displayID == display.displayID) {
            d = {display, colour};
            return;
        }
    m_displays.push_back({display, colour});
}

void FakeScreenBackend::removeDisplay(quint32 displayID)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_displays, [&](const Display& d) { return d.info.displayID == displayID; });
}

void FakeScreenBackend::setMainDisplayID(quint32 displayID)
{
    std::lock_guard lock(m_mutex);
    m_mainDisplayID = displayID;
}

void FakeScreenBackend::setActiveWindowID(quint32 windowID)
{
    std::lock_guard lock(m_mutex);
    m_activeWindowID = windowID;
}

ScreenResult<std::optional<ShareableWindow>> FakeScreenBackend::activeWindow()
{
    std::lock_guard lock(m_mutex);
    if (m_contentError)
        return *m_contentError;
    for (const auto& w : m_windows)
        if (m_activeWindowID != 0 && w.info.windowID == m_activeWindowID)
            return std::optional<ShareableWindow>(w.info);
    return std::optional<ShareableWindow>();
}

void FakeScreenBackend::setShareableContentError(std::optional<ScreenError> error)
{
    std::lock_guard lock(m_mutex);
    m_contentError = std::move(error);
}

void FakeScreenBackend::setOpenError(std::optional<ScreenError> error)
{
    std::lock_guard lock(m_mutex);
    m_openError = std::move(error);
}

void FakeScreenBackend::queueFrameStatuses(const std::vector<FrameStatus>& statuses)
{
    std::lock_guard lock(m_mutex);
    m_statuses.insert(m_statuses.end(), statuses.begin(), statuses.end());
}

void FakeScreenBackend::failNextCapture(ScreenError error)
{
    std::lock_guard lock(m_mutex);
    m_captureError = std::move(error);
}

int FakeScreenBackend::shareableContentQueries() const
{
    std::lock_guard lock(m_mutex);
    return m_queries;
}

int FakeScreenBackend::openedSources() const
{
    std::lock_guard lock(m_mutex);
    return m_opened;
}

ScreenResult<ShareableContent> FakeScreenBackend::shareableContent(const ShareableContentOptions& options)
{
    std::lock_guard lock(m_mutex);
    ++m_queries;
    if (m_contentError)
        return *m_contentError;
    ShareableContent content;
    for (const auto& w : m_windows) {
        ShareableWindow info = w.info;
        info.isOnScreen = w.state == WindowState::OnScreen;
        info.isMinimized = w.state == WindowState::Minimized;
        if (options.onScreenWindowsOnly && !info.isOnScreen)
            continue;
        content.windows.push_back(info);
    }
    for (const auto& d : m_displays)
        content.displays.push_back(d.info);
    return content;
}

quint32 FakeScreenBackend::mainDisplayID()
{
    std::lock_guard lock(m_mutex);
    if (m_mainDisplayID != 0)
        return m_mainDisplayID;
    return m_displays.empty() ? 0 : m_displays.front().info.displayID;
}

ScreenResult<std::unique_ptr<CaptureSource>> FakeScreenBackend::openSource(const ContentFilter& filter,
                                                                           const StreamConfiguration&)
{
    std::lock_guard lock(m_mutex);
    if (m_openError)
        return *m_openError;
    if (filter.kind() == ContentFilter::Kind::Window) {
        if (std::none_of(m_windows.begin(), m_windows.end(),
                         [&](const Window& w) { return w.info.windowID == filter.windowID(); }))
            return ScreenError{ScreenErrorCode::WindowNotFound,
                               QStringLiteral("No window with id %1").arg(filter.windowID())};
    } else {
        const auto d = std::find_if(m_displays.begin(), m_displays.end(),
                                    [&](const Display& d) { return d.info.displayID == filter.displayID(); });
        if (d == m_displays.end())
            return ScreenError{ScreenErrorCode::DisplayNotFound,
                               QStringLiteral("No display with id %1").arg(filter.displayID())};
        if (filter.kind() == ContentFilter::Kind::Region &&
            QRect(QPoint(0, 0), d->info.frame.size()).intersected(filter.rect()).isEmpty())
            return ScreenError{ScreenErrorCode::InvalidRegion,
                               QStringLiteral("The region lies outside its display")};
    }
    ++m_opened;
    return std::unique_ptr<CaptureSource>(std::make_unique<Source>(*this, filter));
}

CaptureResult FakeScreenBackend::capture(const ContentFilter& filter)
{
    std::lock_guard lock(m_mutex);
    CaptureResult result;
    if (m_captureError) {
        result.error = std::exchange(m_captureError, std::nullopt);
        return result;
    }
    QSize size;
    QColor colour;
    if (filter.kind() == ContentFilter::Kind::Window) {
        const auto w = std::find_if(m_windows.begin(), m_windows.end(),
                                    [&](const Window& w) { return w.info.windowID == filter.windowID(); });
        if (w == m_windows.end()) {
            result.error = ScreenError{ScreenErrorCode::WindowClosed,
                                       QStringLiteral("Window %1 was closed").arg(filter.windowID())};
            return result;
        }
        if (w->state != WindowState::OnScreen) {
            result.status = FrameStatus::Suspended;
            return result;
        }
        size = w->info.frame.size();
        colour = w->colour;
    } else {
        const auto d = std::find_if(m_displays.begin(), m_displays.end(),
                                    [&](const Display& d) { return d.info.displayID == filter.displayID(); });
        if (d == m_displays.end()) {
            result.error = ScreenError{ScreenErrorCode::DisplayRemoved,
                                       QStringLiteral("Display %1 was removed").arg(filter.displayID())};
            return result;
        }
        size = filter.kind() == ContentFilter::Kind::Region
                   ? QRect(QPoint(0, 0), d->info.frame.size()).intersected(filter.rect()).size()
                   : d->info.frame.size();
        colour = d->colour;
    }
    if (!m_statuses.empty()) {
        result.status = m_statuses.front();
        m_statuses.pop_front();
        if (result.status != FrameStatus::Complete)
            return result;
    }
    result.image = QImage(size.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    result.image.fill(colour);
    return result;
}

} // namespace platform
