#pragma once

#include <QString>
#include <Qt>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class QKeyEvent;
class QObject;

namespace platform {

// One key combination taken for this program on the whole X11 display (XGrabKey on the root
// window), in place of a global key-press monitor. A combination another program already holds
// is reported, never taken from it. While another program has the focus the key press still
// reaches it; while one of ours has it, the press is ours alone. Caps Lock or Shift held make
// another combination; Num Lock does not matter.
class GlobalHotkey
{
public:
    enum class Status { active, heldByAnotherProgram, noDisplayServer };

    // key: a letter key; modifiers: any of Control, Alt (Option) and Meta (Super, Command).
    // pressed runs on the main thread, after the press has been handled, with whether one of
    // this application's windows had the focus.
    GlobalHotkey(Qt::Key key, Qt::KeyboardModifiers modifiers, std::function<void(bool ownFocus)> pressed);
    ~GlobalHotkey();
    GlobalHotkey(const GlobalHotkey&) = delete;
    GlobalHotkey& operator=(const GlobalHotkey&) = delete;

    Status status() const { return m_status; }
    // Whether a key event this application received is a press already handled here and passed
    // on to the focused window (its X server time); it then landed in one of ours after all.
    bool wasPassedOn(quint64 timestamp) const { return timestamp != 0 && timestamp == m_passedOnAt.load(); }
    QString statusText() const;

    // The rule for key presses this application receives itself: exactly these modifiers (no
    // Shift, no keypad, Caps Lock off) and the key, whatever its case.
    static bool matches(const QKeyEvent& event, Qt::Key key, Qt::KeyboardModifiers modifiers);

private:
    void run();

    std::function<void(bool)> m_pressed;
    Status m_status = Status::noDisplayServer;
    struct X11;
    std::unique_ptr<X11> m_x11;
    std::atomic<bool> m_ownFocus{false};
    std::atomic<quint64> m_passedOnAt{0};
    std::unique_ptr<QObject> m_context; // ends the focus connection with the hotkey
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
    int m_wakeFD = -1;
    std::thread m_thread;
};

} // namespace platform
