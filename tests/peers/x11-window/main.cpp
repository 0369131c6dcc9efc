// x11-window --title T --geometry WxH+X+Y --colour RRGGBB [--split RRGGBB] [--class INSTANCE,CLASS]
//
// Maps one window (its client area kept exactly at the geometry: static gravity), prints
// "ready <window id>" once it is exposed, then reads commands from stdin, one per line, and answers
// each with "ok" once the X server has handled it:
//   colour RRGGBB | split RRGGBB | title TEXT | raise | minimize | map | unmap | destroy | quit
// The right half is drawn in the split colour when one is given. No _NET_WM_PID is set, so the
// owner has to come from the X server itself. WM_CLASS is "x11-window", "X11Window" unless --class
// names another.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

xcb_connection_t* conn;
xcb_screen_t* screen;
xcb_window_t window;
xcb_gcontext_t gc;
uint32_t colour = 0x808080, split = 0;
bool hasSplit = false;
int width = 300, height = 200, posX = 100, posY = 100;
std::string classInstance = "x11-window", className = "X11Window";

xcb_atom_t atom(const char* name)
{
    auto* r = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    free(r);
    return a;
}

void roundTrip()
{
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

void setTitle(const std::string& title)
{
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        uint32_t(title.size()), title.data());
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        uint32_t(title.size()), title.data());
}

void paint()
{
    if (!hasSplit)
        return;
    xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &split);
    xcb_rectangle_t right{int16_t(width / 2), 0, uint16_t(width - width / 2), uint16_t(height)};
    xcb_poly_fill_rectangle(conn, window, gc, 1, &right);
}

void repaint()
{
    xcb_change_window_attributes(conn, window, XCB_CW_BACK_PIXEL, &colour);
    xcb_clear_area(conn, 0, window, 0, 0, 0, 0);
    paint();
}

void rootMessage(xcb_atom_t type, uint32_t d0, uint32_t d1)
{
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = type;
    ev.data.data32[0] = d0;
    ev.data.data32[1] = d1;
    xcb_send_event(conn, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
}

bool command(const std::string& line)
{
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (verb == "colour") {
        colour = uint32_t(strtoul(arg.c_str(), nullptr, 16));
        repaint();
    } else if (verb == "split") {
        split = uint32_t(strtoul(arg.c_str(), nullptr, 16));
        hasSplit = true;
        repaint();
    } else if (verb == "title") {
        setTitle(arg);
    } else if (verb == "raise") {
        rootMessage(atom("_NET_ACTIVE_WINDOW"), 2, XCB_CURRENT_TIME);
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(conn, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    } else if (verb == "minimize") {
        rootMessage(atom("WM_CHANGE_STATE"), 3 /* IconicState */, 0);
    } else if (verb == "map") {
        xcb_map_window(conn, window);
    } else if (verb == "unmap") {
        xcb_unmap_window(conn, window);
        // ICCCM withdrawal: a synthetic UnmapNotify to the root as well.
        xcb_unmap_notify_event_t ev{};
        ev.response_type = XCB_UNMAP_NOTIFY;
        ev.event = screen->root;
        ev.window = window;
        xcb_send_event(conn, 0, screen->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
    } else if (verb == "destroy") {
        xcb_destroy_window(conn, window);
        window = 0;
    } else if (verb == "quit") {
        return false;
    } else {
        printf("error unknown command\n");
        fflush(stdout);
        return true;
    }
    xcb_flush(conn);
    roundTrip();
    printf("ok\n");
    fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string title = "x11-window";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--title")
            title = argv[i + 1];
        else if (key == "--geometry")
            sscanf(argv[i + 1], "%dx%d+%d+%d", &width, &height, &posX, &posY);
        else if (key == "--colour")
            colour = uint32_t(strtoul(argv[i + 1], nullptr, 16));
        else if (key == "--class") {
            const std::string v = argv[i + 1];
            const auto comma = v.find(',');
            classInstance = v.substr(0, comma);
            className = comma == std::string::npos ? v : v.substr(comma + 1);
        } else if (key == "--split") {
            split = uint32_t(strtoul(argv[i + 1], nullptr, 16));
            hasSplit = true;
        }
    }
    int screenNumber = 0;
    conn = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(conn)) {
        fprintf(stderr, "x11-window: cannot connect to the X server\n");
        return 2;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&it);
    screen = it.data;

    window = xcb_generate_id(conn);
    const uint32_t values[] = {colour, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, int16_t(posX), int16_t(posY),
                      uint16_t(width), uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    gc = xcb_generate_id(conn);
    xcb_create_gc(conn, gc, window, 0, nullptr);
    setTitle(title);
    // WM_NORMAL_HINTS: user position and size, static gravity keeps the client area where asked.
    uint32_t hints[18] = {};
    hints[0] = 1 | 2 | 4 | 8 | 512;
    hints[1] = uint32_t(posX);
    hints[2] = uint32_t(posY);
    hints[3] = uint32_t(width);
    hints[4] = uint32_t(height);
    hints[17] = 10; // StaticGravity
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS,
                        32, 18, hints);
    std::string wmClass = classInstance + '\0' + className + '\0';
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        uint32_t(wmClass.size()), wmClass.data());
    xcb_map_window(conn, window);
    xcb_flush(conn);

    bool ready = false;
    std::string pendingInput;
    pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
            if ((ev->response_type & 0x7f) == XCB_EXPOSE && window) {
                paint();
                xcb_flush(conn);
                if (!ready) {
                    roundTrip();
                    ready = true;
                    printf("ready %u\n", window);
                    fflush(stdout);
                }
            }
            free(ev);
        }
        if (xcb_connection_has_error(conn))
            return 3;
        if (poll(fds, ready ? 2 : 1, -1) < 0)
            continue;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buffer[512];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
            if (n <= 0)
                return 0;
            pendingInput.append(buffer, size_t(n));
            size_t nl;
            while ((nl = pendingInput.find('\n')) != std::string::npos) {
                const std::string line = pendingInput.substr(0, nl);
                pendingInput.erase(0, nl + 1);
                if (!command(line))
                    return 0;
            }
        }
    }
}
