#pragma once

#include "SystemExtensions.h"
#include "core/Process.h"

#include <QObject>
#include <QTimer>
#include <memory>

namespace platform {

// Keeps one registered extension running: holds the identifier's lock (so one supervisor runs
// per user), runs the registered program and starts it again when it dies, waiting longer
// after each quick death. Ends when stopped (SIGTERM through the process entry) or when the
// registration is gone or names another program.
class SystemExtensionSupervisor : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds firstRestartDelay{300};
    static constexpr std::chrono::milliseconds longestRestartDelay{30000};
    static constexpr std::chrono::milliseconds stableRun{10000};

    SystemExtensionSupervisor(QString identifier, SystemExtensionDirectories directories,
                              QObject* parent = nullptr);
    ~SystemExtensionSupervisor() override;

    // False when another supervisor holds the lock or nothing is registered.
    bool start(QString* error = nullptr);
    // Stops the program and releases the lock.
    void stop();

signals:
    void finished();

private:
    void launch();
    void writeState(qint64 programPid);
    void scheduleRestart();

    QString m_identifier;
    SystemExtensionDirectories m_directories;
    QString m_program;
    int m_lockFd = -1;
    std::unique_ptr<Process> m_process;
    QTimer m_restartTimer;
    std::chrono::milliseconds m_delay = firstRestartDelay;
    qint64 m_startedAt = 0;
    bool m_stopping = false;
};

} // namespace platform
