#include "GlobalHotkey.h"

#include "core/Logger.h"
#include "core/SerialQueue.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QObject>
#include <QWindow>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace platform {

namespace {

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.kestrelon.platform"), QStringLiteral("GlobalHotkey"));
    return logger;
}

constexpr xcb_keysym_t kSuperL = 0xffeb, kSuperR = 0xffec, kAltL = 0xffe9, kAltR = 0xffea, kNumLock = 0xff7f;
constexpr quint32 kLockMask = 0x2; // X11 Caps Lock in a key event's native state
constexpr uint8_t kBadAccess = 10;

template <typename T> struct Freed
{
    T* p;
    ~Freed() { std::free(p); }
};

} // namespace

struct GlobalHotkey::X11
{
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    std::vector<xcb_keycode_t> keycodes;
    std::vector<uint16_t> masks; // the combination, with and without Num Lock
    ~X11()
    {
        if (!connection)
            return;
        for (xcb_keycode_t code : keycodes)
            for (uint16_t mask : masks)
                xcb_ungrab_key(connection, code, root, mask);
        xcb_flush(connection);
        xcb_disconnect(connection);
    }
};

namespace {

// The modifier bit (Mod1..Mod5 or Control) on which the keymap puts one of the keysyms.
uint16_t modifierMask(xcb_connection_t* c, xcb_key_symbols_t* symbols,
                      std::initializer_list<xcb_keysym_t> keysyms, uint16_t fallback)
{
    Freed<xcb_get_modifier_mapping_reply_t> mapping{
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr)};
    if (!mapping.p)
        return fallback;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping.p);
    const int perModifier = mapping.p->keycodes_per_modifier;
    for (xcb_keysym_t keysym : keysyms) {
        Freed<xcb_keycode_t> wanted{xcb_key_symbols_get_keycode(symbols, keysym)};
        if (!wanted.p)
            continue;
        for (int modifier = 0; modifier < 8; ++modifier)
            for (int i = 0; i < perModifier; ++i) {
                const xcb_keycode_t code = codes[modifier * perModifier + i];
                for (const xcb_keycode_t* w = wanted.p; code && *w != XCB_NO_SYMBOL; ++w)
                    if (*w == code)
                        return uint16_t(1u << modifier);
            }
    }
    return fallback;
}

} // namespace

GlobalHotkey::GlobalHotkey(Qt::Key key, Qt::KeyboardModifiers modifiers, std::function<void(bool)> pressed)
    : m_pressed(std::move(pressed))
{
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        m_ownFocus = QGuiApplication::focusWindow() != nullptr;
        m_context = std::make_unique<QObject>();
        QObject::connect(app, &QGuiApplication::focusWindowChanged, m_context.get(),
                         [this](QWindow* window) { m_ownFocus.store(window != nullptr); });
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return;
    // A program whose windows are not on this X display (offscreen, Wayland) takes no keys there.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
        QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    auto x11 = std::make_unique<X11>();
    int screenNumber = 0;
    x11->connection = xcb_connect(nullptr, &screenNumber);
    if (!x11->connection || xcb_connection_has_error(x11->connection)) {
        if (x11->connection)
            xcb_disconnect(x11->connection);
        x11->connection = nullptr;
        return;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(x11->connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem)
        return;
    x11->root = screens.data->root;

    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(x11->connection);
    if (!symbols)
        return;
    uint16_t mask = 0;
    if (modifiers & Qt::ControlModifier)
        mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & Qt::AltModifier)
        mask |= modifierMask(x11->connection, symbols, {kAltL, kAltR}, XCB_MOD_MASK_1);
    if (modifiers & Qt::MetaModifier)
        mask |= modifierMask(x11->connection, symbols, {kSuperL, kSuperR}, XCB_MOD_MASK_4);
    const uint16_t numLock = modifierMask(x11->connection, symbols, {kNumLock}, XCB_MOD_MASK_2);
    x11->masks = {mask, uint16_t(mask | numLock)};
    // Letter keys: Qt's key codes are the upper-case letters; the keysym is the lower case.
    const xcb_keysym_t keysym =
        (key >= Qt::Key_A && key <= Qt::Key_Z) ? xcb_keysym_t(key - Qt::Key_A + 'a') : xcb_keysym_t(key);
    if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym)) {
        for (xcb_keycode_t* c = codes; *c != XCB_NO_SYMBOL; ++c)
            x11->keycodes.push_back(*c);
        std::free(codes);
    }
    xcb_key_symbols_free(symbols);
    if (x11->keycodes.empty()) {
        log().error(QStringLiteral("no key on this keyboard produces the hotkey's key"));
        return;
    }

    // Synchronous keyboard: each press waits for us to let it through to the focused program or
    // keep it.
    std::vector<xcb_void_cookie_t> cookies;
    for (xcb_keycode_t code : x11->keycodes)
        for (uint16_t m : x11->masks)
            cookies.push_back(xcb_grab_key_checked(x11->connection, 1, x11->root, m, code,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC));
    bool held = false;
    for (xcb_void_cookie_t cookie : cookies)
        if (xcb_generic_error_t* error = xcb_request_check(x11->connection, cookie)) {
            // BadAccess: another program has it. Any other refusal leaves it unusable as well.
            if (error->error_code != kBadAccess)
                log().error(
                    QStringLiteral("grabbing the hotkey failed with X error %1").arg(error->error_code));
            std::free(error);
            held = true;
        }
    if (held) {
        // Ungrabbing what we did get leaves the other program's grab as it was.
        m_status = Status::heldByAnotherProgram;
        return;
    }
    m_x11 = std::move(x11);
    m_status = Status::active;
    m_wakeFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_thread = std::thread([this] { run(); });
}

GlobalHotkey::~GlobalHotkey()
{
    *m_alive = false;
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wakeFD, &one, sizeof one);
        m_thread.join();
    }
    if (m_wakeFD >= 0)
        ::close(m_wakeFD);
    m_x11.reset();
}

QString GlobalHotkey::statusText() const
{
    switch (m_status) {
    case Status::active:
        return QStringLiteral("active");
    case Status::heldByAnotherProgram:
        return QStringLiteral("the combination is held by another program");
    case Status::noDisplayServer:
        break;
    }
    return QStringLiteral("no X11 display");
}

void GlobalHotkey::run()
{
    xcb_connection_t* c = m_x11->connection;
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {m_wakeFD, POLLIN, 0}};
    while (true) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
                // Decided at once: the whole keyboard waits for this answer.
                const bool own = m_ownFocus.load();
                if (!own)
                    m_passedOnAt = reinterpret_cast<xcb_key_press_event_t*>(event)->time;
                xcb_allow_events(c, own ? XCB_ALLOW_ASYNC_KEYBOARD : XCB_ALLOW_REPLAY_KEYBOARD,
                                 XCB_CURRENT_TIME);
                xcb_flush(c);
                MainQueue::async([alive = m_alive, pressed = m_pressed, own] {
                    if (*alive && pressed)
                        pressed(own);
                });
            }
            std::free(event);
        }
        if (xcb_connection_has_error(c)) {
            log().error(QStringLiteral("the X server connection closed; the hotkey no longer works"));
            return;
        }
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN)
            return;
    }
}

bool GlobalHotkey::matches(const QKeyEvent& event, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    const Qt::KeyboardModifiers relevant =
        Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::KeypadModifier;
    if ((event.modifiers() & relevant) != modifiers)
        return false;
    // Caps Lock is no Qt modifier; the X11 key event carries it in its state.
    if (QGuiApplication::platformName() == QLatin1String("xcb") && (event.nativeModifiers() & kLockMask))
        return false;
    return event.key() == key;
}

} // namespace platform
