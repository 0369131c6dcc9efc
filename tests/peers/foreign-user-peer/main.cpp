// Becomes another user (uid and gid 65534), keeping only the right to pass the private folder's
// permissions, dials the socket given as the first argument and writes a configuration line.
// Exits 0 when the server closed the connection without answering, 1 when it stayed open for
// 5 s, 77 when the user cannot be switched here, 2 on other failures.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2 || std::strlen(argv[1]) >= sizeof(sockaddr_un::sun_path))
        return 2;
    if (::geteuid() != 0)
        return 77;
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
        return 77;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
    if (::syscall(SYS_capset, &header, data) != 0)
        return 77;

    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, argv[1]);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        std::perror("foreign-user-peer: connect");
        return 2;
    }
    const char line[] =
        "{\"widgets\":[{\"id\":\"intruder\",\"kind\":\"test_card\",\"name\":\"x\",\"enabled\":true,"
        "\"position\":{\"x\":0,\"y\":0},\"size\":{\"width\":1,\"height\":1}}]}\n";
    [[maybe_unused]] const ssize_t written = ::send(fd, line, sizeof(line) - 1, MSG_NOSIGNAL);
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 5000) <= 0)
        return 1;
    char byte;
    return ::read(fd, &byte, 1) <= 0 ? 0 : 1;
}
