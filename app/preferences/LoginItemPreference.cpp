/*
 * Turns start at login on and off by writing or deleting a desktop entry in the autostart folder.
 * The entry itself is the truth about the current state, which isEnabled() reads from disk each
 * time. A separate flag in the user defaults records only that the item was once set up or
 * removed, and firstLaunchAutoEnable() uses it to act no more than needed.
 */
#include "LoginItemPreference.h"

#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("LoginItem"));
const QString kConfigured = QStringLiteral("kestrelonLoginItemConfigured");

// Exec values quote reserved characters, see the desktop entry rules.
QString quotedExec(const QString& path)
{
    QString escaped;
    for (const QChar c : path) {
        // Inside double quotes these four characters need a backslash: /opt/a$b becomes
        // "/opt/a\$b".
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            escaped += u'\\';
        escaped += c;
    }
    return u'"' + escaped + u'"';
}

bool writeEntry(QString* error)
{
    const QString path = LoginItemPreference::autostartEntryPath();
    const QString directory = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(directory) || !QFileInfo(directory).isDir()) {
        *error = QStringLiteral("cannot create %1").arg(directory);
        return false;
    }
    const QString executable = platform::paths::installPrefix() + QStringLiteral("/bin/kestrelon");
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Kestrelon\n"
                                         "Exec=%1\n"
                                         "Icon=kestrelon\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(quotedExec(executable));
    platform::AtomicWriteOptions options;
    options.mode = 0644;
    return platform::writeFileAtomically(path, entry.toUtf8(), error, options);
}

} // namespace

QString LoginItemPreference::autostartEntryPath()
{
    // The autostart folder sits beside ours in the configuration home.
    return QFileInfo(platform::paths::configDirectory()).absolutePath() +
           QStringLiteral("/autostart/kestrelon.desktop");
}

bool LoginItemPreference::isEnabled()
{
    // Never blocks on a fifo; a link the user made to their own entry is followed.
    const std::optional<QByteArray> entry = platform::readFileLimited(autostartEntryPath(), 64 * 1024, nullptr, true);
    if (!entry)
        return false;
    // A desktop entry can be switched off without being deleted, by either of these keys. The
    // leading line break ties the match to the start of a line, so a key such as X-Hidden=true
    // does not count.
    return !entry->contains("\nHidden=true") && !entry->contains("\nX-GNOME-Autostart-enabled=false");
}

void LoginItemPreference::enable()
{
    QString error;
    // The flag is set only after the entry was written. A failed attempt on first launch leaves it
    // unset, so the next launch tries again.
    if (!writeEntry(&error)) {
        logger.error(QStringLiteral("Login item register failed: %1").arg(error));
        return;
    }
    logger.notice(QStringLiteral("Login item registered"));
    platform::UserDefaults::standard().setValue(kConfigured, true);
}

void LoginItemPreference::disable()
{
    const QString path = autostartEntryPath();
    // An entry that is already gone counts as success, and the flag below is still set.
    if (QFileInfo::exists(path) && !QFile::remove(path)) {
        logger.error(QStringLiteral("Login item unregister failed: cannot remove %1").arg(path));
        return;
    }
    logger.notice(QStringLiteral("Login item unregistered"));
    // The flag is set to true here too: it means "configured", not "enabled", and keeps the next
    // launch from turning the item back on.
    platform::UserDefaults::standard().setValue(kConfigured, true);
}

void LoginItemPreference::firstLaunchAutoEnable()
{
    if (platform::UserDefaults::standard().boolForKey(kConfigured))
        return;
    logger.notice(QStringLiteral("First launch — defaulting login item to enabled"));
    enable();
}
