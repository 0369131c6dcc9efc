// A scripted agent process. Environment:
//   AGENT_PEER_LOG         file that gets "start <pid> <BACKEND_URL>", "child <pid>", "sigterm <pid>"
//   AGENT_PEER_EXIT_CODE   exit at once with this code
//   AGENT_PEER_IGNORE_TERM "1": ignore SIGTERM
//   AGENT_PEER_SPAWN_CHILD "1": start a long-sleeping child in the same process group
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

int logFD = -1;

void record(const std::string& line)
{
    if (logFD < 0)
        return;
    const std::string text = line + "\n";
    (void)!::write(logFD, text.data(), text.size());
}

void onTerm(int)
{
    const std::string text = "sigterm " + std::to_string(::getpid()) + "\n";
    if (logFD >= 0)
        (void)!::write(logFD, text.data(), text.size());
    ::_exit(0);
}

} // namespace

int main()
{
    if (const char* path = std::getenv("AGENT_PEER_LOG"))
        logFD = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const char* backend = std::getenv("BACKEND_URL");
    record("start " + std::to_string(::getpid()) + " " + (backend ? backend : "<unset>"));

    if (const char* code = std::getenv("AGENT_PEER_EXIT_CODE"))
        return std::atoi(code);

    const char* ignore = std::getenv("AGENT_PEER_IGNORE_TERM");
    std::signal(SIGTERM, ignore && std::strcmp(ignore, "1") == 0 ? SIG_IGN : onTerm);

    const char* spawn = std::getenv("AGENT_PEER_SPAWN_CHILD");
    if (spawn && std::strcmp(spawn, "1") == 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            std::signal(SIGTERM, SIG_IGN);
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        record("child " + std::to_string(child));
    }

    for (;;)
        ::pause();
}
