#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <functional>

namespace platform::net {

// Incremental text/event-stream reader. Bytes go in as they arrive, split anywhere (inside a
// line break or a UTF-8 sequence); lines come out whole, broken at LF, CRLF or CR. Two ways to
// read them: every raw line (onLine, for readers that handle lines one by one) and whole
// events (onEvent: "event:", "data:", "id:" fields, comments dropped, dispatched on a blank
// line). Lines and events are bounded, so a peer cannot make it buffer without end.
class ServerSentEventParser
{
public:
    struct Limits
    {
        qsizetype maxLineBytes = 1 << 20;
        qsizetype maxEventBytes = 4 << 20; // data of one event, joined
    };

    struct Event
    {
        QString type = QStringLiteral("message");
        QString data;
        QString id; // the last event id seen so far
    };

    enum class Status {
        Ok,
        Stopped,       // a handler asked to stop: nothing more is read
        LineTooLong,   // a line passed maxLineBytes
        EventTooLarge, // an event's data passed maxEventBytes
    };

    // Both return false to stop reading.
    using LineHandler = std::function<bool(QByteArrayView line)>;
    using EventHandler = std::function<bool(const Event& event)>;

    ServerSentEventParser() = default;
    explicit ServerSentEventParser(Limits limits) : m_limits(limits) {}

    void setLineHandler(LineHandler handler) { m_onLine = std::move(handler); }
    void setEventHandler(EventHandler handler) { m_onEvent = std::move(handler); }

    Status feed(QByteArrayView bytes);
    // The stream ended: a last line without a line break still counts. A pending event
    // without its blank line is dropped, as the format asks.
    Status finish();

    Status status() const { return m_status; }
    const QString& lastEventID() const { return m_lastEventID; }

private:
    bool handleLine(QByteArrayView line);
    bool dispatch();

    Limits m_limits;
    LineHandler m_onLine;
    EventHandler m_onEvent;
    Status m_status = Status::Ok;
    QByteArray m_partial;    // an unfinished line from an earlier chunk
    bool m_afterCR = false;  // the last byte was a CR: a leading LF belongs to that break
    bool m_firstLine = true; // a byte-order mark is skipped there
    QByteArray m_data;       // data of the pending event
    bool m_hasData = false;
    QByteArray m_eventType;
    QString m_lastEventID;
};

} // namespace platform::net
