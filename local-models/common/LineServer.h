#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/types.h>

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
// gets an error reply and the server keeps going. A client is a program: the processes running one
// executable file count as one, whatever its path and also once it is deleted (a program that forks
// gets no more room or turns than one that does not), except the application that started this
// process, which is a client of its own with applicationConnections that no other program can
// take. A request line must arrive whole within requestLineDeadline of the accept, however slowly
// it trickles, and one other client holds at most maxConnectionsPerPeer of the maxConnections.
// When the table is full, the connection whose request line has been owed the longest is closed to
// make room for the newcomer (decideAdmission); connections being served are never closed for
// room. So idle and trickling connections cannot hold the others out. Request lines are held in
// bounded memory: every connection may buffer lineAllowanceBytes, and beyond that all draw on one
// pool of sharedLineBytes; a line that finds the pool spent is read to its end, dropped and refused.
class LineServer
{
public:
    // Returns the kind's reply record or throws RequestError. Called on a connection's thread.
    using Handler = std::function<QJsonObject(const QString& kind, const QJsonObject& payload)>;

    static constexpr qsizetype maxLineBytes = 16 * 1024 * 1024;
    static constexpr qsizetype lineAllowanceBytes = 256 * 1024;
    static constexpr qsizetype sharedLineBytes = 2 * maxLineBytes;
    static constexpr int maxConnections = 64;
    static constexpr int maxConnectionsPerPeer = 16;
    static constexpr int applicationConnections = 16;
    static constexpr std::chrono::milliseconds defaultRequestLineDeadline{60000};
    // The exit status of a process that cannot listen (EX_CANTCREAT); the supervisor names it.
    static constexpr int cannotListenExitCode = 73;
    // How often the server looks whether its socket file is still its own.
    static constexpr std::chrono::milliseconds keepInterval{250};

    explicit LineServer(Handler handler,
                        std::chrono::milliseconds requestLineDeadline = defaultRequestLineDeadline)
        : m_handler(std::move(handler)), m_requestLineDeadline(requestLineDeadline)
    {
    }

    // Binds under a temporary name in the socket's private folder, listens, then puts the socket
    // at its name: the socket file appears only once connections are accepted. Whatever else is
    // there is kept aside (a dead socket replaced): the process was started for this name. False
    // with a reason on failure.
    bool listen(const QString& socketPath, QString* error);
    // The accept loop; returns only when the listening socket breaks. Takes the socket's name
    // back, as listen() did, when another program takes it or it is deleted.
    void run();

    // The reply line for one request line (without its line feed): what a connection sends back.
    QByteArray handleLine(const QByteArray& line) const;
    static QByteArray errorReply(const QString& requestID, const QString& message);

    // Whether the peer of the request the calling thread serves has closed its connection, so
    // nobody will read the answer. Taken on that thread; callable from any thread while the
    // handler runs (engine workers). Never reports gone outside a request.
    static std::function<bool()> clientGoneCheck();
    // The client of the request the calling thread serves (0 outside a request), whose turn it is
    // at an engine; whether it is the application that started this process; the request's id.
    static qint64 currentClient();
    static bool currentClientIsApplication();
    static QString currentRequestID();

private:
    struct Client
    {
        qint64 key = 0;
        bool application = false;
    };
    struct Slot
    {
        int fd = -1;
        Client client;
        bool serving = false; // its request line arrived
        std::chrono::steady_clock::time_point accepted;
    };
    static Client clientOf(pid_t pid);
    // A listening socket put at m_socketPath; -1 with a reason on failure.
    int bindAtName(QString* error);
    bool stillAtName() const;
    void serve(int fd, quint64 slot);
    bool admit(int fd, const Client& client, quint64* slot);
    bool startServing(quint64 slot, Client* client);
    void release(quint64 slot);
    // Bytes of the shared pool for request lines beyond their allowance; false when it is spent.
    bool drawPooled(qsizetype bytes);
    void releasePooled(qsizetype bytes);

    Handler m_handler;
    std::chrono::milliseconds m_requestLineDeadline;
    QString m_socketPath;
    int m_listener = -1; // the accept loop's once it runs
    dev_t m_boundDevice = 0;
    ino_t m_boundInode = 0;
    std::mutex m_slotsMutex;
    std::map<quint64, Slot> m_slots; // open connections
    quint64 m_nextSlot = 1;
    std::mutex m_poolMutex;
    qsizetype m_pooled = 0;
};
