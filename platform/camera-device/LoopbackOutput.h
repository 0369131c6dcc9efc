#pragma once

#include "ipc/UniqueFd.h"

#include <QImage>
#include <QString>
#include <memory>
#include <optional>

namespace platform {

// Mirrors frames into a v4l2loopback device so other programs can open the camera. Only used
// when such a device exists and is writable; failures switch it off with one log line.
class LoopbackOutput
{
public:
    static std::unique_ptr<LoopbackOutput> openFirst();
    // The device openFirst would write to, found without writing; none without v4l2loopback.
    static std::optional<QString> findDevicePath();
    void write(const QImage& frame);
    const QString& devicePath() const { return m_path; }

private:
    LoopbackOutput(UniqueFd fd, QString path) : m_fd(std::move(fd)), m_path(std::move(path)) {}
    bool configure(int width, int height);

    UniqueFd m_fd;
    QString m_path;
    int m_width = 0;
    int m_height = 0;
    bool m_failed = false;
};

} // namespace platform
