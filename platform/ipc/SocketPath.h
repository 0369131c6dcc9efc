#pragma once

#include <QString>

namespace platform {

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
