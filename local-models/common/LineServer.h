#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <atomic>
#include <functional>
#include <stdexcept>

// A request the process refuses or fails; its text goes back in the reply's "error".
class RequestError : public std::runtime_error
{
public:
    explicit RequestError(const QString& message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }
    const QString& message() const { return m_message; }

private:
    QString m_message;
};

// The process side of the line protocol: one request line and one reply line per connection,
// several connections at once. Only processes of the same user are served; every bad request
// gets an error reply and the server keeps going.
class LineServer
{
public:
    // Returns the kind's reply record or throws RequestError. Called on a connection's thread.
    using Handler = std::function<QJsonObject(const QString& kind, const QJsonObject& payload)>;

    static constexpr qsizetype maxLineBytes = 16 * 1024 * 1024;
    static constexpr int maxConnections = 32;

    explicit LineServer(Handler handler) : m_handler(std::move(handler)) {}

    // Binds under a temporary name in the socket's private folder, listens, then renames: the
    // socket file appears only once connections are accepted. False with a reason on failure.
    bool listen(const QString& socketPath, QString* error);
    // The accept loop; returns only when the listening socket breaks.
    void run();

    // The reply line for one request line (without its line feed): what a connection sends back.
    QByteArray handleLine(const QByteArray& line) const;
    static QByteArray errorReply(const QString& requestID, const QString& message);

private:
    void serve(int fd) const;

    Handler m_handler;
    int m_listener = -1;
    mutable std::atomic<int> m_active{0};
};
