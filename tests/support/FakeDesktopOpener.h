#pragma once

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

// An xdg-open first on PATH while it lives: it notes its process id and the link it was given,
// waits a second and ends with the given status, as one that finds no program for the link does.
class FakeDesktopOpener
{
public:
    explicit FakeDesktopOpener(int status) : m_path(qgetenv("PATH"))
    {
        QFile script(program());
        if (!script.open(QIODevice::WriteOnly))
            return;
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$$\" \"$1\" > \"$0.args\"\nsleep 1\nexit %1\n")
                         .arg(status)
                         .toUtf8());
        script.close();
        m_valid = script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", QFile::encodeName(m_bin.path()) + ':' + m_path);
    }
    ~FakeDesktopOpener() { qputenv("PATH", m_path); }
    FakeDesktopOpener(const FakeDesktopOpener&) = delete;
    FakeDesktopOpener& operator=(const FakeDesktopOpener&) = delete;

    bool isValid() const { return m_valid; }
    // The link it was given; empty until it started.
    QString link() const { return noted().value(1); }
    // Once it has ended and its parent has taken in how: its process is gone altogether.
    bool hasEnded() const
    {
        const QString pid = noted().value(0);
        return !pid.isEmpty() && !QFileInfo::exists(QStringLiteral("/proc/") + pid);
    }

private:
    QString program() const { return m_bin.filePath(QStringLiteral("xdg-open")); }
    QStringList noted() const
    {
        QFile file(program() + QStringLiteral(".args"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
        return lines.size() == 2 ? lines : QStringList();
    }

    QTemporaryDir m_bin;
    QByteArray m_path;
    bool m_valid = false;
};
