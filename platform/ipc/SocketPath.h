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

// The rule every listener of ours follows before it binds: a socket file nobody listens on (its
// owner died) is removed; one somebody listens on is left alone (false, with an error text);
// anything else at the name (a folder, fifo, link or file) is kept aside as
// "<stem>.unusable.<suffix>" and logged. True when the name is free.
bool clearSocketPath(const QString& path, QString* error = nullptr);

// The socket file a listener bound. At its end the listener removes that file only: one another
// listener has bound at the same path since is not its own.
class BoundSocketFile
{
public:
    BoundSocketFile() = default;
    explicit BoundSocketFile(const QString& path); // the file at path now
    // Whether the file at the path is still this one.
    bool isThere() const;
    void remove() const;

private:
    QString m_path;
    quint64 m_device = 0;
    quint64 m_inode = 0;
};

} // namespace platform
