// socket-flood PATH COUNT MODE [INTERVAL_MS]
// socket-flood PATH COUNT forked-request LINE_FILE
// Holds COUNT connections to the Unix socket at PATH until killed, dialling again whenever the
// server closes one. MODE: "idle" sends nothing; "trickle-line" sends one space per interval (a
// line that never ends); "flood-line" sends a line that never ends as fast as the server reads it;
// "trickle-frame" announces a 4 KiB frame, then sends one space of it per interval;
// "forked-request" forks COUNT children (one program, many processes), each sending the request
// line in LINE_FILE, reading its reply and sending it again on a new connection. Prints "ready"
// once every connection was dialled (every child forked).
// socket-flood PATH 1 one-request LINE_FILE
// Sends the request line once, prints the reply line (empty when the connection ended without
// one) and exits.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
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

// One child of "forked-request": the request again and again, each on a connection of its own.
[[noreturn]] void requestForever(const std::string& line)
{
    for (;;) {
        const int fd = dial();
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        size_t sent = 0;
        while (sent < line.size()) {
            const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        char buffer[4096];
        bool answered = false;
        while (sent == line.size()) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            answered = n > 0;
            if (n <= 0 || std::memchr(buffer, '\n', size_t(n)))
                break;
        }
        ::close(fd);
        // Another request soon, but not a spin (the machine is shared with what the test measures),
        // and later when the server closed the connection unanswered (no room for this program).
        std::this_thread::sleep_for(std::chrono::milliseconds(answered ? 100 : 1000));
    }
}

// The request line once, on a connection of its own: the reply line, without its line feed.
std::string requestOnce(const std::string& line)
{
    const int fd = dial();
    if (fd < 0)
        return {};
    size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    std::string reply;
    char c;
    for (;;) {
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        reply += c;
    }
    ::close(fd);
    return reply;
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
    if (g_mode == "forked-request" || g_mode == "one-request") {
        std::ifstream file(argc > 4 ? argv[4] : "");
        const std::string line{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        if (line.empty() || line.back() != '\n' || path.size() >= sizeof g_address.sun_path || count <= 0)
            return 2;
        g_address.sun_family = AF_UNIX;
        std::memcpy(g_address.sun_path, path.c_str(), path.size());
        if (g_mode == "one-request") {
            std::printf("%s\n", requestOnce(line).c_str());
            return 0;
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL); // and its children with it
        const pid_t parent = ::getpid();
        for (int i = 0; i < count; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                // Ends with the peer when the test kills it.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent)
                    ::_exit(0);
                requestForever(line);
            }
        }
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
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
            // Another request at once, but not a spin: the machine is shared with what the test measures.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
