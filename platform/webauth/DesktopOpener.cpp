#include "DesktopOpener.h"

#include "core/Logger.h"
#include "core/Process.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QStandardPaths>

namespace platform {

namespace {

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("DesktopOpener"));
    return logger;
}

std::function<bool(const QUrl&)>& testOpener()
{
    static std::function<bool(const QUrl&)> opener;
    return opener;
}

} // namespace

void setDesktopOpenerForTesting(std::function<bool(const QUrl&)> opener)
{
    testOpener() = std::move(opener);
}

bool openWithDesktop(const QUrl& url, std::function<void()> failed)
{
    if (testOpener())
        return testOpener()(url);
    // The opener Qt itself would pick first.
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty() || !QCoreApplication::instance())
        return QDesktopServices::openUrl(url);
    // Nothing the opener could take for an option of its own.
    if (url.scheme().isEmpty())
        return false;
    QElapsedTimer started;
    started.start();
    // The scheme only: a link may carry a token.
    const QString scheme = url.scheme();
    QString error;
    const bool running = startWatched(
        opener, {url.toString(QUrl::FullyEncoded)}, QCoreApplication::instance(),
        [started, scheme, failed = std::move(failed)](int exitCode, bool crashed) {
            if ((exitCode == 0 && !crashed) || started.elapsed() > qint64(openerVerdict.count()) * 1000)
                return;
            log().error(QStringLiteral("xdg-open could not open a %1 link (%2 %3)")
                            .arg(scheme, crashed ? QStringLiteral("signal") : QStringLiteral("status"))
                            .arg(exitCode));
            if (failed)
                failed();
        },
        &error);
    if (!running)
        log().error(QStringLiteral("cannot start xdg-open: %1").arg(error));
    return running;
}

} // namespace platform
