#pragma once

#include <QString>
#include <optional>
#include <utility>

namespace platform {

enum class ScreenErrorCode {
    WaylandSession,         // a Wayland session without a usable X server: capture cannot start
    NoDisplayServer,        // no X server to connect to
    ConnectionLost,         // the X server went away
    WindowNotFound,         // the filter names a window that does not exist (or is not shareable)
    DisplayNotFound,        // the filter names a display that does not exist
    InvalidRegion,          // the region is empty or lies outside its display
    WindowClosed,           // the captured window was destroyed or withdrawn while streaming
    DisplayRemoved,         // the captured display was disconnected while streaming
    UnsupportedPixelFormat, // not a 24/32-bit true-colour drawable
    CaptureFailed,          // an X request for the picture failed
    StreamNotRunning,       // update or stop of a stream that is not running
    StreamAlreadyRunning,   // start of a stream that runs already
};

struct ScreenError
{
    ScreenErrorCode code = ScreenErrorCode::CaptureFailed;
    QString message; // one line for logs; never contains window titles

    const QString& localizedDescription() const { return message; }
};

// A value or the error that prevented it.
template <typename T> class ScreenResult
{
public:
    ScreenResult(T value) : m_value(std::move(value)) {}
    ScreenResult(ScreenError error) : m_error(std::move(error)) {}

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() { return *m_value; }
    const T& value() const { return *m_value; }
    T* operator->() { return &*m_value; }
    const T* operator->() const { return &*m_value; }
    const ScreenError& error() const { return m_error; }

private:
    std::optional<T> m_value;
    ScreenError m_error;
};

} // namespace platform
