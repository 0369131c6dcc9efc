#include "Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#ifndef KESTRELON_STAGE_DIR
#define KESTRELON_STAGE_DIR ""
#endif

namespace platform::paths {

static QString homeDirectory()
{
    const QString home = qEnvironmentVariable("HOME");
    return home.isEmpty() ? QDir::homePath() : home;
}

static QString xdg(const char* variable, const QString& fallbackUnderHome)
{
    const QString value = qEnvironmentVariable(variable);
    // The XDG rules ignore relative paths.
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir::cleanPath(homeDirectory() + u'/' + fallbackUnderHome);
}

QString dataHome()
{
    return xdg("XDG_DATA_HOME", QStringLiteral(".local/share"));
}

QString applicationSupportDirectory()
{
    return dataHome() + QStringLiteral("/kestrelon");
}

QString appGroupContainerDirectory(const QString& groupID)
{
    return dataHome() + QStringLiteral("/group-containers/") + groupID;
}

QString configDirectory()
{
    return xdg("XDG_CONFIG_HOME", QStringLiteral(".config")) + QStringLiteral("/kestrelon");
}

QString stateDirectory()
{
    return xdg("XDG_STATE_HOME", QStringLiteral(".local/state")) + QStringLiteral("/kestrelon");
}

QString desktopDirectory()
{
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    return desktop.isEmpty() ? homeDirectory() : desktop;
}

QString runtimeDirectory()
{
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::tempPath() + QStringLiteral("/kestrelon-runtime-%1").arg(::getuid());
    return QDir::cleanPath(base) + QStringLiteral("/kestrelon");
}

QString privateTemporaryDirectory()
{
    const QString path = runtimeDirectory() + QStringLiteral("/tmp");
    ensurePrivateDirectory(path);
    return path;
}

bool isPrivateDirectory(const QString& path, QString* error)
{
    struct stat st{};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    QString problem;
    if (!S_ISDIR(st.st_mode))
        problem = QStringLiteral("is not a directory");
    else if (st.st_uid != ::getuid())
        problem = QStringLiteral("is owned by another user");
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        problem = QStringLiteral("is writable by other users");
    if (problem.isEmpty())
        return true;
    if (error)
        *error = QStringLiteral("%1 %2").arg(path, problem);
    return false;
}

bool ensurePrivateDirectory(const QString& path, QString* error)
{
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    // Create missing components one by one so that each new one gets 0700 whatever the umask.
    const QStringList parts = clean.split(u'/', Qt::SkipEmptyParts);
    QString current;
    for (const QString& part : parts) {
        current += u'/' + part;
        const QByteArray name = QFile::encodeName(current);
        if (::mkdir(name.constData(), 0700) == 0) {
            ::chmod(name.constData(), 0700);
        } else if (errno != EEXIST) {
            if (error)
                *error = QStringLiteral("cannot create %1: %2").arg(current, QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
    }
    return isPrivateDirectory(clean, error);
}

static QString executableDirectory()
{
    const QFileInfo exe(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    return exe.absolutePath();
}

QString installPrefix()
{
    const QString dir = executableDirectory();
    if (dir.endsWith(QStringLiteral("/libexec/kestrelon")))
        return QDir::cleanPath(dir + QStringLiteral("/../.."));
    if (dir.endsWith(QStringLiteral("/bin")) && QFileInfo::exists(dir + QStringLiteral("/../share/kestrelon")))
        return QDir::cleanPath(dir + QStringLiteral("/.."));
    return QStringLiteral(KESTRELON_STAGE_DIR);
}

QString applicationExecutableDirectory()
{
    return installPrefix() + QStringLiteral("/libexec/kestrelon");
}

QString shareDirectory()
{
    return installPrefix() + QStringLiteral("/share/kestrelon");
}

} // namespace platform::paths
