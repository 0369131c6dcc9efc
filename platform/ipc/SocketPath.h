#pragma once

#include "PeerCredentials.h"

#include <QFile>
#include <QString>
#include <functional>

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

// Whether a live listener found at one of our socket names is one of ours (it keeps the name) or
// a stranger (kept aside, never sent anything).
using OwnListenerCheck = std::function<bool(const PeerCredentials& listener)>;

// The rule every listener of ours follows before it binds: a socket file nobody listens on (its
// owner died) is removed; anything else at the name (a folder, fifo, link or file) is kept aside
// as "<stem>.unusable.<suffix>" and logged. One somebody listens on is left alone (false, with an
// error text), unless isOwn is given and says the listener is not ours: a listener that owns the
// name (it holds the single-instance lock, or was started for it) keeps such a stranger aside
// too. A kept-aside socket replaces the one kept aside before it, so a program that binds our name
// again and again leaves one. True when the name is free.
bool clearSocketPath(const QString& path, QString* error = nullptr, const OwnListenerCheck& isOwn = {});

// Puts the listening socket bound at boundPath (in path's folder) at path in one step, as
// clearSocketPath decides with isOwn: a dead socket there is replaced and anything else is kept
// aside first; a live stranger is kept reachable at its kept-aside name and the name never lacks
// a socket. False, with boundPath left as it is, when a listener of ours is there or the name
// cannot be freed.
bool moveSocketInto(const QString& boundPath, const QString& path, const OwnListenerCheck& isOwn,
                    QString* error = nullptr);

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
