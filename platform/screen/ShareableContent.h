#pragma once

#include <QRect>
#include <QString>
#include <optional>
#include <vector>

namespace platform {

// The process that owns a window.
struct RunningApplication
{
    qint64 processID = 0;
    QString applicationName; // the process name, not cut at the kernel's 15 characters
    QString executablePath;  // empty when /proc does not tell
};

struct ShareableWindow
{
    quint32 windowID = 0;         // the X client window
    std::optional<QString> title; // _NET_WM_NAME, else WM_NAME; none when neither is set
    std::optional<RunningApplication> owningApplication; // none when no pid is known
    QString classInstance;                               // WM_CLASS instance name ("zoom"); empty when unset
    QString className;                                   // WM_CLASS class name ("Zoom"); empty when unset
    QRect frame;              // the client area in screen coordinates (top-left origin)
    bool isOnScreen = false;  // mapped and viewable on the current desktop
    bool isMinimized = false; // iconic or _NET_WM_STATE_HIDDEN
};

struct ShareableDisplay
{
    quint32 displayID = 0; // the RandR output id; never 0
    QRect frame;           // in screen coordinates
    int width() const { return frame.width(); }
    int height() const { return frame.height(); }
};

struct ShareableContent
{
    std::vector<ShareableWindow> windows; // front to back where the window manager tells the stacking
    std::vector<ShareableDisplay> displays;

    const ShareableWindow* window(quint32 windowID) const;
    const ShareableDisplay* display(quint32 displayID) const;
};

struct ShareableContentOptions
{
    bool onScreenWindowsOnly = true;
};

// What a stream captures: one window's own contents, a whole display, or a rectangle of one display.
class ContentFilter
{
public:
    enum class Kind { Window, Display, Region };

    static ContentFilter window(quint32 windowID);
    static ContentFilter display(quint32 displayID);
    // rect is in the display's own coordinates (0,0 = the display's top-left corner).
    static ContentFilter region(quint32 displayID, const QRect& rect);

    Kind kind() const { return m_kind; }
    quint32 windowID() const { return m_windowID; }
    quint32 displayID() const { return m_displayID; }
    QRect rect() const { return m_rect; }
    QString description() const; // for logs: ids and numbers only
    bool operator==(const ContentFilter&) const = default;

private:
    Kind m_kind = Kind::Display;
    quint32 m_windowID = 0;
    quint32 m_displayID = 0;
    QRect m_rect;
};

} // namespace platform
