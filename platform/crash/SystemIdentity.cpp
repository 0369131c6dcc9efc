/*
 * Works out which Linux distribution and kernel the process runs on. current reads the first
 * os-release file that opens, asks uname for the kernel and passes both to fromOSRelease, which
 * does the parsing without touching the system. The result is kept for the life of the process.
 */
#include "SystemIdentity.h"

#include <QFile>
#include <sys/utsname.h>

namespace platform::crash {

namespace {

// A value of os-release: optionally quoted, with backslash escapes inside double quotes.
QString unquote(QByteArray value)
{
    value = value.trimmed();
    // The length check keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        const bool doubleQuoted = value.front() == '"';
        value = value.mid(1, value.size() - 2);
        if (doubleQuoted) {
            QByteArray out;
            for (qsizetype i = 0; i < value.size(); ++i) {
                // The backslash is dropped and the next character kept as it is; a backslash at
                // the very end has nothing to escape and stays.
                if (value.at(i) == '\\' && i + 1 < value.size())
                    ++i;
                out.append(value.at(i));
            }
            value = out;
        }
    }
    return QString::fromUtf8(value);
}

} // namespace

SystemIdentity SystemIdentity::fromOSRelease(const QByteArray& osRelease, const QString& kernelRelease)
{
    SystemIdentity identity;
    identity.kernelRelease = kernelRelease;
    for (const QByteArray& line : osRelease.split('\n')) {
        const qsizetype eq = line.indexOf('=');
        // Skips lines without "=" (-1) and lines with an empty key (0). If a key is repeated, the
        // last value wins.
        if (eq <= 0 || line.trimmed().startsWith('#'))
            continue;
        const QByteArray key = line.left(eq).trimmed();
        const QString value = unquote(line.mid(eq + 1));
        if (key == "NAME")
            identity.distributionName = value;
        else if (key == "VERSION_ID")
            identity.distributionVersion = value;
        else if (key == "PRETTY_NAME")
            identity.prettyName = value;
    }
    if (identity.distributionName.isEmpty())
        identity.distributionName = QStringLiteral("Linux");
    // Runs after the name's default is set, so empty input gives "Linux"; trimming drops the space
    // left by a missing version.
    if (identity.prettyName.isEmpty())
        identity.prettyName =
            (identity.distributionName + QLatin1Char(' ') + identity.distributionVersion).trimmed();
    return identity;
}

SystemIdentity SystemIdentity::current()
{
    static const SystemIdentity identity = [] {
        QByteArray text;
        for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
            QFile file(QString::fromLatin1(path));
            if (file.open(QIODevice::ReadOnly)) {
                text = file.read(64 * 1024);
                break;
            }
        }
        struct utsname names
        {
        };
        const QString kernel = ::uname(&names) == 0 ? QString::fromUtf8(names.release) : QString();
        return fromOSRelease(text, kernel);
    }();
    return identity;
}

} // namespace platform::crash
