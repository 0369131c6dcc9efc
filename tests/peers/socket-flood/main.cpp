// socket-flood PATH COUNT MODE [INTERVAL_MS]
// Holds COUNT connections to the Unix socket at PATH until killed, dialling again whenever the
// server closes one. MODE: "idle" sends nothing; "trickle-line" sends one space per interval (a
// line that never ends); "flood-line" sends a line that never ends as fast as the server reads it;
// "trickle-frame" announces a 4 KiB frame, then sends one space of it per interval. Prints "ready"
// once every connection was dialled.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

sockaddr_un g_address{};
std::string g_mode;

int dial()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval wait{0, 200000}; // a full backlog must not stop the others' trickle for long
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&g_address), sizeof g_address) != 0) {
        ::close(fd);
        return -1;
    }
    if (g_mode == "trickle-frame") {
        const unsigned char length[4] = {0x00, 0x10, 0x00, 0x00};
        if (::send(fd, length, sizeof length, MSG_NOSIGNAL) != ssize_t(sizeof length)) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s PATH COUNT idle|trickle-line|flood-line|trickle-frame [INTERVAL_MS]\n",
                     argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const int count = std::atoi(argv[2]);
    g_mode = argv[3];
    const bool flood = g_mode == "flood-line";
    const int interval = argc > 4 ? std::atoi(argv[4]) : flood ? 1 : 100;
    const std::string chunk(64 * 1024, 'A');
    if (path.size() >= sizeof g_address.sun_path || count <= 0 ||
        (g_mode != "idle" && g_mode != "trickle-line" && g_mode != "flood-line" && g_mode != "trickle-frame"))
        return 2;
    g_address.sun_family = AF_UNIX;
    std::memcpy(g_address.sun_path, path.c_str(), path.size());

    std::vector<int> fds(std::size_t(count), -1);
    for (int& fd : fds)
        fd = dial();
    std::printf("ready\n");
    std::fflush(stdout);
    auto nextByte = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval);
    for (;;) {
        std::vector<pollfd> watched;
        for (const int fd : fds)
            watched.push_back({fd, POLLIN, 0});
        ::poll(watched.data(), watched.size(), interval);
        bool redial = false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] >= 0 && watched[i].revents == 0)
                continue;
            if (fds[i] >= 0) {
                char buffer[256];
                if (::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT) > 0)
                    continue; // an answer: the server still holds it
                ::close(fds[i]);
            }
            fds[i] = dial();
            redial = true;
        }
        if (flood) {
            for (const int fd : fds)
                if (fd >= 0)
                    ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } else if (g_mode != "idle" && std::chrono::steady_clock::now() >= nextByte) {
            for (const int fd : fds)
                if (fd >= 0)
                    ::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            nextByte = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval);
        }
        if (redial)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
