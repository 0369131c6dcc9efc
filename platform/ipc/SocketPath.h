#pragma once

#include <QFile>
#include <QString>

namespace platform {

// sun_path holds 107 bytes and a closing zero: the longest path of a socket our own code dials.
inline constexpr qsizetype maxSocketPathBytes = 107;
// Qt's QLocalSocket refuses 107 bytes as an invalid name: the longest path of a socket that a Qt
// client dials (the agent, a later launch handing over its link).
inline constexpr qsizetype maxQtClientSocketPathBytes = 106;

inline bool fitsSocketPath(const QString& path, qsizetype limit = maxSocketPathBytes)
{
    const QByteArray encoded = QFile::encodeName(path);
    return !encoded.isEmpty() && encoded.size() <= limit && !encoded.contains('\0');
}

} // namespace platform
