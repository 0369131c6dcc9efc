#include "ModelCheck.h"

#include "LineServer.h"
#include "core/Process.h"

#include <QFileInfo>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ModelCheck {

Bounds boundsFor(qint64 fileBytes)
{
    constexpr qint64 GiB = 1024LL * 1024 * 1024;
    // The weights once (mapped or read), the engine's working buffers for a short run, and the
    // address space threads and allocator arenas reserve.
    const qint64 bytes = std::max<qint64>(0, fileBytes);
    return {bytes + bytes / 2 + 2 * GiB, std::chrono::milliseconds(60000 + bytes / GiB * 20000)};
}

namespace {

// The serving process that runs a check, for the check to end with it.
constexpr const char* parentVariable = "KESTRELON_MODEL_CHECK_PARENT";

} // namespace

void limitChild(const char* path)
{
    // A check nobody waits for any more would run on for up to its whole time bound.
    if (const char* parent = std::getenv(parentVariable))
        platform::dieWithParent(std::atoll(parent));
    ::unsetenv(parentVariable);
    ::setenv("GGML_NO_BACKTRACE", "1", 1);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves far more address space than any bound (sanitizer builds only).
    const QFileInfo info(QString::fromLocal8Bit(path));
    const rlimit memory{rlim_t(boundsFor(info.size()).addressSpaceBytes),
                        rlim_t(boundsFor(info.size()).addressSpaceBytes)};
    ::setrlimit(RLIMIT_AS, &memory);
#else
    (void)path;
#endif
}

namespace {

enum class Wait { exited, timedOut, failed };

// Waits for the child to end within bound.
Wait waitWithin(pid_t child, std::chrono::milliseconds bound, int* status)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const int pidfd = int(::syscall(SYS_pidfd_open, child, 0));
    Wait outcome = Wait::failed;
    for (;;) {
        const pid_t done = ::waitpid(child, status, WNOHANG);
        if (done == child) {
            outcome = Wait::exited;
            break;
        }
        if (done < 0 && errno != EINTR)
            break;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome = Wait::timedOut;
            break;
        }
        if (pidfd >= 0) {
            pollfd exited{pidfd, POLLIN, 0};
            ::poll(&exited, 1, int(std::min<qint64>(left.count(), 1000)));
        } else {
            // Kernels before 5.3 have no process descriptors to wait on.
            ::usleep(20000);
        }
    }
    if (pidfd >= 0)
        ::close(pidfd);
    return outcome;
}

} // namespace

void runChild(const QString& canonicalPath)
{
    const Bounds bounds = boundsFor(QFileInfo(canonicalPath).size());
    QByteArray path = canonicalPath.toLocal8Bit();
    QByteArray program = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget().toLocal8Bit();
    QByteArray checkOption(option);
    char* argv[] = {program.data(), checkOption.data(), path.data(), nullptr};
    QByteArray parent = QByteArray(parentVariable) + '=' + QByteArray::number(qint64(::getpid()));
    std::vector<char*> environment{parent.data()};
    for (char** variable = environ; *variable; ++variable)
        if (std::strncmp(*variable, parent.constData(), std::strlen(parentVariable) + 1) != 0)
            environment.push_back(*variable);
    environment.push_back(nullptr);
    pid_t child = 0;
    if (const int error = ::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environment.data());
        error != 0)
        throw RequestError(QStringLiteral("cannot check the model file: %1")
                               .arg(QString::fromLocal8Bit(std::strerror(error))));
    int status = 0;
    const Wait outcome = waitWithin(child, bounds.time, &status);
    if (outcome != Wait::exited) {
        ::kill(child, SIGKILL);
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (outcome == Wait::failed)
            throw RequestError(QStringLiteral("cannot check the model file"));
        throw RequestError(QStringLiteral("the model file is damaged: the engine did not finish reading it "
                                          "within %1 s")
                               .arg(bounds.time.count() / 1000));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == modelReadable)
        return;
    if (WIFEXITED(status) && WEXITSTATUS(status) == modelUnreadable)
        throw RequestError(QStringLiteral(
            "the model file could not be loaded: it is damaged or not a model this engine reads"));
    if (WIFSIGNALED(status)) {
        // The serving process would die the same way on every request for this model.
        const QString killed =
            QStringLiteral("running it killed the engine (%1), which would end this process on every request")
                .arg(platform::signalName(WTERMSIG(status)));
        if (WTERMSIG(status) == SIGILL)
            throw RequestError(QStringLiteral("the model cannot run on this processor: ") + killed);
        throw RequestError(QStringLiteral("the model file is damaged: ") + killed);
    }
    throw RequestError(
        QStringLiteral("the model file is damaged: the engine stopped running it (exit status %1)")
            .arg(WEXITSTATUS(status)));
}

} // namespace ModelCheck
