// Installs the crash spool into argv[1] and dies the way argv[2] says.
#include "crash/CrashSpool.h"

#include <QCoreApplication>
#include <QDateTime>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Not static: the exported names show up in the report's stack.
extern "C" __attribute__((noinline)) void kestrelonTestCrashByNullWrite()
{
    // An unmapped page, not null: the sanitizers would catch a null store before the kernel.
    volatile std::uintptr_t where = 16;
    *reinterpret_cast<volatile int*>(where) = 42;
}

extern "C" __attribute__((noinline)) int kestrelonTestRecurse(int depth)
{
    volatile char block[4096];
    block[0] = char(depth);
    return kestrelonTestRecurse(depth + 1) + block[0];
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3 ||
        !platform::crash::CrashSpool::install(QString::fromLocal8Bit(argv[1]), QStringLiteral("crash-child"),
                                              QStringLiteral("test@1+2")))
        return 2;
    // The trail as the reporter hands it over, twice: the report carries the last one.
    platform::crash::Breadcrumb joined;
    joined.timestamp = QDateTime::currentDateTimeUtc();
    joined.category = QStringLiteral("meeting.state");
    joined.message = QStringLiteral("T1: idle → preMeeting");
    joined.data = {{QStringLiteral("to"), QStringLiteral("preMeeting")}, {QStringLiteral("cam"), false}};
    platform::crash::CrashSpool::setTrail({joined});
    platform::crash::Breadcrumb started = joined;
    started.message = QStringLiteral("T3: preMeeting → foreground");
    started.data = {{QStringLiteral("to"), QStringLiteral("foreground")}, {QStringLiteral("cam"), true}};
    platform::crash::CrashSpool::setTrail({joined, started});
    if (std::strcmp(argv[2], "segv") == 0)
        kestrelonTestCrashByNullWrite();
    else if (std::strcmp(argv[2], "abort") == 0)
        std::abort();
    else if (std::strcmp(argv[2], "overflow") == 0)
        return kestrelonTestRecurse(0);
    return 0;
}
