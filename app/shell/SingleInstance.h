#pragma once

#include "core/Clock.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>

namespace platform {
class LineListener;
class SerialQueue;
} // namespace platform

// One running Kestrelon per user. The first process to take an exclusive lock on a file in
// the lock folder is the running instance; it listens on a socket in its runtime folder and
// writes that socket's path into the lock file, so a later launch finds it whatever runtime
// folder that launch has. Any later process hands its URLs over that socket and exits. The lock
// is atomic, so two simultaneous launches can never both win or both lose. The running instance
// makes its lock and its socket again when they are deleted or replaced, and a later launch that
// finds neither still knows it by the sockets only a running instance listens on (witnesses). A
// listener at these sockets counts as an instance only when it holds the lock or runs this
// program: another program listening there is kept aside, and no URL is handed to it.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    // The lock and the socket in one folder.
    explicit SingleInstance(const QString& directory, QObject* parent = nullptr);
    SingleInstance(const QString& lockDirectory, const QString& socketDirectory, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Where every launch of this user on this machine looks for the lock: under the home folder,
    // never under XDG_RUNTIME_DIR, which one launch may have and another not.
    static QString defaultLockDirectory();

    // Sockets only a running instance listens on (its agent socket): a launch that finds one live
    // hands over rather than run beside it. Set before claim().
    void setWitnessSockets(const QStringList& paths) { m_witnesses = paths; }

    enum class Claim { running, otherInstance, failed };
    Claim claim(QString* error = nullptr);

    // Running instance: accept URLs from later launches of the same user.
    bool listen(QString* error = nullptr);
    std::function<void(const QStringList& urls)> onURLs;
    // A later launch from one of the desktop entry's actions: the window it names.
    std::function<void(const QString& window)> onOpen;

    // Later launch: hand the URLs to the running instance, waiting at most timeout for it to
    // start listening and to confirm.
    bool forward(const QStringList& urls, std::chrono::milliseconds timeout, QString* error = nullptr,
                 const QString& openWindow = QString());

    QString lockFilePath() const;
    QString socketPath() const;

    static constexpr qint64 maxMessageBytes = 64 * 1024;
    // A hand-over is one line written at once: a few connections, each given a few seconds.
    static constexpr int maxConnections = 8;
    static constexpr std::chrono::milliseconds lineDeadline{5000};
    // How often the running instance looks whether its lock and socket are still there.
    static constexpr std::chrono::milliseconds keepInterval{1000};
    // How long a held lock is tried again while no instance answers at its sockets.
    static constexpr std::chrono::milliseconds lockGrace{2000};

private:
    static QByteArray handle(const QPointer<SingleInstance>& self, const QByteArray& line);
    QString runningInstanceSocket() const;
    // Whether an instance listens at the socket the lock names, ours, or a witness; with
    // instancesOnly, a listener counts only when it runs this program.
    bool instanceAnswers(bool instancesOnly) const;
    bool startListener(QString* error);
    void recordSocketInLock();
    // On the queue: the lock and the socket made again where they went.
    void keepLockAndSocket();

    QString m_lockDirectory;
    QString m_socketDirectory;
    QStringList m_witnesses;
    int m_lockFD = -1; // the queue's once listening
    std::unique_ptr<platform::SerialQueue> m_queue;
    std::unique_ptr<platform::LineListener> m_listener; // the queue's once listening
    platform::TimerHandle m_keeper;
    bool m_loggedLockTaken = false;
};
