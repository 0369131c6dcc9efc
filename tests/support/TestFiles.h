#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// Writes bytes as the whole content of path; the path, or an empty string when it failed.
inline QString writeTestFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return {};
    return path;
}
