#pragma once

#include "Channel.h"

#include <QString>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace platform {

// Listens on a Unix stream socket inside a private (0700) folder and hands each accepted
// connection to onConnection on the queue. The handler checks the peer (Channel::peer()) and
// starts or closes the channel.
class Server
{
public:
    explicit Server(SerialQueue& queue);
    ~Server(); // stops listening and removes the socket file
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::function<void(std::shared_ptr<Channel>)> onConnection;

    // The parent folder is created 0700 when missing and must be private to this user.
    bool listen(const QString& path, QString* error = nullptr);
    void stop();
    const QString& path() const { return m_path; }

private:
    void acceptPending();

    SerialQueue& m_queue;
    QString m_path;
    UniqueFd m_listener;
    QSocketNotifier* m_notifier = nullptr;
};

// Connects to a socket path; the channel runs on queue. Null with an error text on failure.
std::shared_ptr<Channel> connectToSocket(const QString& path, SerialQueue& queue, QString* error = nullptr);

} // namespace platform
