#pragma once

#include "core/Paths.h"

#include <QDir>
#include <QFile>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// A camera device that takes connections and never answers, as a stopped or flooded camera
// does: the socket listens in the devices folder, and connections wait in its backlog.
class StuckCamera
{
public:
    StuckCamera()
    {
        const QString directory = platform::paths::runtimeDirectory() + QStringLiteral("/cam");
        if (!QDir().mkpath(directory))
            return;
        m_path = QFile::encodeName(directory + QStringLiteral("/stuck.sock"));
        QFile::remove(QString::fromLocal8Bit(m_path));
        sockaddr_un address{};
        if (size_t(m_path.size()) >= sizeof(address.sun_path))
            return;
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return;
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, m_path.constData(), size_t(m_path.size()));
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_fd, 16) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~StuckCamera()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_path.isEmpty())
            QFile::remove(QString::fromLocal8Bit(m_path));
    }
    StuckCamera(const StuckCamera&) = delete;
    StuckCamera& operator=(const StuckCamera&) = delete;

    bool isListening() const { return m_fd >= 0; }

private:
    QByteArray m_path;
    int m_fd = -1;
};
