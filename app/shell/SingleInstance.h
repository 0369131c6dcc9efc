#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;

// One running Kestrelon per user. The first process to take an exclusive lock on a file in
// the private runtime folder is the running instance and listens on a socket beside it; any
// later process hands its URLs over that socket and exits. The lock is atomic, so two
// simultaneous launches can never both win or both lose.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    explicit SingleInstance(const QString& directory, QObject* parent = nullptr);
    ~SingleInstance() override;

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

private:
    void accept();
    void serve(QLocalSocket* socket);

    QString m_directory;
    int m_lockFD = -1;
    QLocalServer* m_server = nullptr;
};
