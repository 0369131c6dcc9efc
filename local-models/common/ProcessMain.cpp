#include "ProcessMain.h"

#include "ServingMark.h"
#include "core/BundleInfo.h"
#include "core/Paths.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <thread>
#include <unistd.h>

QJsonObject pingReply()
{
    QString version = platform::BundleInfo::main().shortVersion();
    if (version.isEmpty())
        version = QStringLiteral("0.1.0");
#if defined(__x86_64__)
    const QString arch = QStringLiteral("amd64");
#elif defined(__aarch64__)
    const QString arch = QStringLiteral("arm64");
#else
    const QString arch = QStringLiteral("unknown");
#endif
    return {{QStringLiteral("version"), version},
            {QStringLiteral("go_version"), QStringLiteral("gcc " __VERSION__)},
            {QStringLiteral("goos"), QStringLiteral("linux")},
            {QStringLiteral("goarch"), arch},
            {QStringLiteral("pid"), qint64(::getpid())}};
}

int engineThreads()
{
    bool ok = false;
    const int wanted = qEnvironmentVariableIntValue("KESTRELON_ML_THREADS", &ok);
    if (ok && wanted > 0)
        return std::min(wanted, 64);
    return int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

QString socketFileName(const QString& name)
{
    const QString prefix = QStringLiteral("kestrelon-");
    return (name.startsWith(prefix) ? name.mid(prefix.size()) : name) + QStringLiteral(".sock");
}

int runLineServer(const QString& name, LineServer& server)
{
    // The runtime folder, not the data folder: a socket address holds 107 bytes.
    const QString path = platform::paths::runtimeDirectory() + u'/' + socketFileName(name);
    QString error;
    if (!server.listen(path, &error)) {
        std::fprintf(stderr, "%s: cannot listen on %s: %s\n", qPrintable(name), qPrintable(path),
                     qPrintable(error));
        return LineServer::cannotListenExitCode;
    }
    if (!ServingMark::open(ServingMark::pathFor(path)))
        std::fprintf(stderr, "%s: cannot keep its serving mark beside %s\n", qPrintable(name),
                     qPrintable(path));
    std::thread([&server] {
        server.run();
        QCoreApplication::exit(1);
    }).detach();
    return QCoreApplication::exec();
}
