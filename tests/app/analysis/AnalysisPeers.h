/*
 * Plays the two engines with real sockets and threads, so the code under test talks to them as it
 * would to the real ones. A peer's constructor binds its socket and starts an accept loop, which
 * gives each connection a thread. That thread reads one request, records it, usually waits at a
 * gate, sends one scripted answer and closes the connection. Tests steer this from outside: they
 * close and open the gate, change the replies and read the recorded requests. One mutex guards the
 * gate and the request list. A peer's destructor must open the gate and join the threads before
 * its own members go away.
 */
#pragma once
// Loopback stand-ins for the two engines the analysis asks: the local language-model process
// ("kestrelon-ml-llama": one JSON line in, one out, over a Unix socket in the shared container) and
// a cloud provider streaming server-sent events (Anthropic and OpenAI forms). Both run on their
// own threads in the test process, record every request, answer from a script, and can hold their
// answers until the test releases them, so a test decides when a verdict arrives.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace analysispeers {

// Loops because send() may take only part of the buffer. An error or a zero return ends the loop
// silently, so a client that hangs up early just gets a shorter answer.
inline void sendAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the whole test process.
        const ssize_t r = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (r <= 0)
            return;
        done += r;
    }
}

// Accepts connections on a listening socket and serves each on its own thread.
class Listener
{
public:
    // Does not stop the threads. Each derived destructor has to call close() itself, because the
    // threads call the virtual serve() and destroying a thread that is still joinable terminates
    // the process.
    virtual ~Listener() = default;

protected:
    // Takes over the listening socket, which close() later closes. Call it last in the derived
    // constructor: from then on serve() may run on another thread and needs the derived members to
    // be ready.
    void run(int fd)
    {
        m_fd = fd;
        m_accept = std::thread([this] {
            for (;;) {
                const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                // A failed accept ends the loop only during shutdown; otherwise, for instance when
                // a client aborted its connection, the loop tries again.
                if (client < 0) {
                    if (m_closing)
                        return;
                    continue;
                }
                // Finished threads stay in the list too, until close() joins them.
                std::lock_guard lock(m_threadsMutex);
                m_threads.emplace_back([this, client] {
                    serve(client);
                    ::close(client);
                });
            }
        });
    }
    // The order matters. The flag is set first so that the accept error caused by the shutdown is
    // read as the end. The descriptor is closed only after the accept thread is joined, so its
    // number cannot be reused under that thread. By then no new connection threads can appear, and
    // the remaining ones are joined. Call release() before this, since nothing here wakes a thread
    // sleeping at the gate.
    void close()
    {
        m_closing = true;
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_accept.joinable())
            m_accept.join();
        ::close(m_fd);
        // Swapped out under the lock and joined without it, so the mutex is not held during a long
        // wait.
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_threadsMutex);
            threads.swap(m_threads);
        }
        for (std::thread& t : threads)
            t.join();
    }
    virtual void serve(int fd) = 0;

    // The gate: while held, answers wait until released.
    void waitAtGate()
    {
        // With the gate open the lock is never given up between the increment and the decrement,
        // so waitForHeld() sees only answers that are really held.
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_held || m_closing; });
        --m_waiting;
    }

public:
    // Stops answers that reach the gate from now on; one that has already passed is still sent.
    void hold()
    {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    // Lets every held answer go at once, and the gate stays open until the next hold().
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }
    // Waits until `count` answers are held at the gate.
    bool waitForHeld(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        // Returns false on timeout. More than `count` held answers also satisfy it.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_waiting >= count; });
    }
    // The requests so far, oldest first.
    QList<QJsonObject> requests()
    {
        // Returns a copy, so a test can walk the list while connection threads go on adding to it.
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    void record(const QJsonObject& request)
    {
        std::lock_guard lock(m_mutex);
        m_requests << request;
        m_changed.notify_all();
    }

protected:
    // Guards the request list, the gate's state and the reply texts that the derived serve()
    // methods read.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QList<QJsonObject> m_requests;
    bool m_held = false;
    int m_waiting = 0;
    // Atomic because the accept loop reads it without taking m_mutex.
    std::atomic<bool> m_closing{false};

private:
    int m_fd = -1;
    std::thread m_accept;
    std::mutex m_threadsMutex;
    std::vector<std::thread> m_threads;
};

// The local language-model process. generate answers by recognising the prompt, and cuts the
// answer at the first of the request's stop sequences, dropping it, as a real model does.
class FakeLlama : public Listener
{
public:
    explicit FakeLlama(const QString& container, const QString& modelPath)
        : m_modelPath(modelPath), m_path((container + QStringLiteral("/ml-llama.sock")).toUtf8())
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path with its terminator must fit sun_path, which is 108 bytes on Linux. The zeroed
        // struct supplies the terminating null.
        std::memcpy(address.sun_path, m_path.constData(), size_t(m_path.size()));
        ::unlink(m_path.constData());
        // The unlink just above clears a socket file left at this path, on which bind would fail
        // with "address in use".
        m_ok =
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 16) == 0;
        run(fd);
    }
    ~FakeLlama() override
    {
        // Opens the gate first, otherwise close() would wait for threads still held there.
        release();
        close();
        ::unlink(m_path.constData());
    }
    bool isListening() const { return m_ok; }

    // The three replies are picked when the request arrives, before the gate, so changing one
    // while an answer is held does not alter that answer.
    QString toneReply = QStringLiteral("{\"tone\": 0.1, \"label\": \"neutral\", \"confidence\": 0.5}");
    QString questionReply =
        QStringLiteral("{\"has_question\": false, \"question_text\": null, \"confidence\": 0.2}");
    QString domainReply = QStringLiteral("{\"category\": \"general\", \"confidence\": 0.9}");
    std::atomic<bool> available{true};

    // The decoded payloads of one kind.
    QList<QJsonObject> payloads(const QString& kind)
    {
        QList<QJsonObject> out;
        for (const QJsonObject& r : requests()) {
            if (r.value("kind").toString() == kind)
                out << r.value("payload").toObject();
        }
        return out;
    }

protected:
    void serve(int fd) override
    {
        // Reads up to the newline or the end of the stream. A line that is not valid JSON becomes
        // an empty envelope, which is still recorded and answered.
        QByteArray line;
        char byte;
        while (::read(fd, &byte, 1) == 1 && byte != '\n')
            line.append(byte);
        const QJsonObject envelope = QJsonDocument::fromJson(line).object();
        const QString kind = envelope.value("kind").toString();
        // The payload is itself JSON, carried as base64 inside the envelope; the answer below is
        // wrapped the same way.
        const QJsonObject payload =
            QJsonDocument::fromJson(QByteArray::fromBase64(envelope.value("payload").toString().toLatin1()))
                .object();
        // Recorded before the gate, so a test can inspect a request whose answer is still held.
        record(QJsonObject{{"kind", kind}, {"payload", payload}});
        QJsonObject reply;
        if (kind == QLatin1String("model_status")) {
            // Status questions skip the gate and are answered even while generated texts are held.
            reply = QJsonObject{{"model_id", payload.value("model_id")}, {"available", bool(available)}};
            if (available)
                reply.insert("primary_path", m_modelPath);
        } else if (kind == QLatin1String("generate")) {
            const QString prompt = payload.value("prompt").toString();
            QString text = QStringLiteral("ok");
            {
                // Recognised by opening words only. If a composer's first sentence changes, the
                // prompt falls through to the plain "ok".
                std::lock_guard lock(m_mutex);
                if (prompt.startsWith(QLatin1String("You are a room-tone classifier")))
                    text = toneReply;
                else if (prompt.startsWith(QLatin1String("You analyze a rough on-device meeting transcript")))
                    text = questionReply;
                else if (prompt.startsWith(QLatin1String("Classify the meeting into ONE category")))
                    text = domainReply;
            }
            // The earliest match of any stop wins, whatever their order: for "abcdef" with stops
            // "e" and "c" the matches are at 4 and 2, so "ab" is left.
            qsizetype cut = text.size();
            for (const QJsonValue& stop : payload.value("stop").toArray()) {
                const qsizetype at = text.indexOf(stop.toString());
                if (at >= 0)
                    cut = std::min(cut, at);
            }
            text = text.left(cut);
            waitAtGate();
            reply = QJsonObject{{"text", text}, {"token_count", 12}, {"elapsed_ms", 34}};
        }
        const QByteArray record = QJsonDocument(reply).toJson(QJsonDocument::Compact);
        // The request id is echoed so the caller can match the answer. Compact JSON contains no
        // raw newline, so the one added when sending marks the end of the message.
        const QJsonObject answer{{"request_id", envelope.value("request_id")},
                                 {"ok", true},
                                 {"final", true},
                                 {"payload", QString::fromLatin1(record.toBase64())}};
        sendAll(fd, QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
    }

private:
    QString m_modelPath;
    QByteArray m_path;
    bool m_ok = false;
};

// A cloud provider on 127.0.0.1: POST .../v1/messages answers Anthropic events, POST
// .../chat/completions OpenAI chunks; the reply text comes from `reply`, cut into a few deltas.
class FakeCloud : public Listener
{
public:
    // Binding with port 0 lets the kernel pick a free port, so several peers can run side by side;
    // getsockname() then tells which one it was.
    FakeCloud()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        ::listen(fd, 16);
        run(fd);
    }
    ~FakeCloud() override
    {
        release();
        close();
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

    // Applies to every answer that has not yet passed the gate, so a test can hold a request,
    // choose its reply and then release it. With a status other than 200 the text is not sent.
    void setReply(const QString& text, int status = 200)
    {
        std::lock_guard lock(m_mutex);
        m_reply = text;
        m_status = status;
    }
    // The JSON bodies received, oldest first.
    QList<QJsonObject> bodies()
    {
        QList<QJsonObject> out;
        for (const QJsonObject& r : requests())
            out << r.value("body").toObject();
        return out;
    }

protected:
    void serve(int fd) override
    {
        QByteArray data;
        char chunk[8192];
        qsizetype headerEnd = -1;
        // The loop may also read the start of the body, which stays in `data` for the second loop.
        while ((headerEnd = data.indexOf("\r\n\r\n")) < 0) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            data.append(chunk, n);
        }
        const QByteArray head = data.left(headerEnd);
        qsizetype contentLength = 0;
        for (const QByteArray& headerLine : head.split('\n')) {
            // Header names are case-insensitive. 15 is the length of "content-length:", and
            // trimmed() also drops the carriage return that splitting at the newline leaves
            // behind.
            if (headerLine.toLower().startsWith("content-length:"))
                contentLength = headerLine.mid(15).trimmed().toLongLong();
        }
        // The 4 is the blank line's "\r\n\r\n": with headerEnd 100 and a length of 50, reading
        // goes on until 154 bytes are there.
        while (data.size() - headerEnd - 4 < contentLength) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            data.append(chunk, n);
        }
        const QByteArray requestLine = head.left(head.indexOf("\r\n"));
        const QString path = QString::fromLatin1(requestLine.split(' ').value(1));
        record(
            QJsonObject{{"path", path},
                        {"body", QJsonDocument::fromJson(data.mid(headerEnd + 4, contentLength)).object()}});
        waitAtGate();
        QString reply;
        int status = 200;
        {
            std::lock_guard lock(m_mutex);
            reply = m_reply;
            status = m_status;
        }
        if (status != 200) {
            const QByteArray body = "{\"error\":{\"type\":\"overloaded_error\",\"message\":\"busy\"}}";
            sendAll(fd, "HTTP/1.1 " + QByteArray::number(status) +
                            " Error\r\nContent-Type: application/json\r\n"
                            "Content-Length: " +
                            QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            return;
        }
        // Every path with another ending gets the OpenAI form.
        const bool anthropic = path.endsWith(QLatin1String("/v1/messages"));
        QByteArray out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                         "Connection: close\r\n\r\n";
        const auto delta = [&](const QString& text) {
            // A JSON document holds an array or object at its top, so the text is wrapped in an
            // array and the brackets are cut off, leaving a quoted and escaped string.
            const QByteArray quoted =
                QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
            if (anthropic)
                return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
                       "\"delta\":{\"type\":\"text_delta\",\"text\":" +
                       quoted + "}}\n\n";
            return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" + quoted + "}}]}\n\n";
        };
        if (anthropic)
            out += "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n";
        // Ten characters give pieces of 3, 3, 3 and 1. The minimum of 1 keeps the loop moving for
        // replies shorter than three characters; an empty reply sends no delta at all.
        const qsizetype third = std::max<qsizetype>(1, reply.size() / 3);
        for (qsizetype at = 0; at < reply.size(); at += third)
            out += delta(reply.mid(at, third));
        out += anthropic ? QByteArray("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")
                         : QByteArray("data: [DONE]\n\n");
        // The stream has no Content-Length; its end is the connection closing once this method
        // returns.
        sendAll(fd, out);
    }

private:
    int m_port = 0;
    QString m_reply =
        QStringLiteral("{\"has_question\": false, \"question_text\": null, \"confidence\": 0.1}");
    int m_status = 200;
};

} // namespace analysispeers
