/*
 * Cuts an incoming byte stream into lines and assembles server-sent events from them. feed() finds
 * the breaks and passes each whole line to handleLine(), which offers it to the line handler, then
 * collects its field; a blank line makes dispatch() hand over the event. What a chunk leaves
 * unfinished waits in members for the next one. The first status other than Ok is final, and
 * finish() comes after the last chunk.
 */
#include "ServerSentEvents.h"

#include <cstring>

namespace platform::net {

namespace {

// The first CR or LF at or after from, else size.
qsizetype findBreak(const char* data, qsizetype from, qsizetype size)
{
    const char* p = data + from;
    const char* end = data + size;
    while (p < end) {
        const char c = *p;
        if (c == '\n' || c == '\r')
            return p - data;
        ++p;
    }
    return size;
}

QString decode(QByteArrayView bytes)
{
    // Invalid sequences become U+FFFD; a sequence split across chunks was joined before.
    return QString::fromUtf8(bytes);
}

} // namespace

ServerSentEventParser::Status ServerSentEventParser::feed(QByteArrayView bytes)
{
    if (m_status != Status::Ok)
        return m_status;
    const char* data = bytes.data();
    const qsizetype size = bytes.size();
    qsizetype pos = 0;
    // An empty chunk leaves the flag set, so the LF of a CRLF split in two is still skipped when
    // it comes.
    if (m_afterCR && size > 0) {
        m_afterCR = false;
        if (data[0] == '\n')
            pos = 1;
    }
    while (pos < size) {
        const qsizetype brk = findBreak(data, pos, size);
        if (brk == size) {
            if (m_partial.size() + (size - pos) > m_limits.maxLineBytes) {
                m_partial.clear();
                return m_status = Status::LineTooLong;
            }
            m_partial.append(data + pos, size - pos);
            break;
        }
        bool goOn;
        if (m_partial.isEmpty()) {
            if (brk - pos > m_limits.maxLineBytes)
                return m_status = Status::LineTooLong;
            // The line lies whole in this chunk and is passed on uncopied, so a handler may use
            // the view only during the call.
            goOn = handleLine(QByteArrayView(data + pos, brk - pos));
        } else {
            if (m_partial.size() + (brk - pos) > m_limits.maxLineBytes) {
                m_partial.clear();
                return m_status = Status::LineTooLong;
            }
            m_partial.append(data + pos, brk - pos);
            goOn = handleLine(m_partial);
            m_partial.clear();
        }
        // handleLine() returns false for an oversized event too: checked first, EventTooLarge is
        // not overwritten by Stopped.
        if (m_status != Status::Ok)
            return m_status;
        if (!goOn)
            return m_status = Status::Stopped;
        pos = brk + 1;
        if (data[brk] == '\r') {
            if (pos < size) {
                if (data[pos] == '\n')
                    ++pos;
            } else {
                m_afterCR = true;
            }
        }
    }
    return m_status;
}

ServerSentEventParser::Status ServerSentEventParser::finish()
{
    if (m_status != Status::Ok)
        return m_status;
    m_afterCR = false;
    if (!m_partial.isEmpty()) {
        const QByteArray last = std::exchange(m_partial, {});
        if (!handleLine(last) && m_status == Status::Ok)
            m_status = Status::Stopped;
    }
    m_data.clear();
    m_hasData = false;
    m_eventType.clear();
    return m_status;
}

bool ServerSentEventParser::handleLine(QByteArrayView line)
{
    if (m_firstLine) {
        m_firstLine = false;
        if (line.startsWith("\xEF\xBB\xBF"))
            line = line.sliced(3);
    }
    if (m_onLine && !m_onLine(line))
        return false;
    if (!m_onEvent)
        return true;

    if (line.isEmpty())
        return dispatch();
    if (line.front() == ':')
        return true; // a comment
    const qsizetype colon = line.indexOf(':');
    QByteArrayView field = colon < 0 ? line : line.first(colon);
    QByteArrayView value = colon < 0 ? QByteArrayView() : line.sliced(colon + 1);
    // Just one space is dropped: "data:  x" gives " x".
    if (value.startsWith(' '))
        value = value.sliced(1);
    if (field == "data") {
        // The line feed counts too: with a limit of 10, a first "data: hello" takes 6 bytes and a
        // second would need 12, so it is refused.
        if (m_data.size() + value.size() + 1 > m_limits.maxEventBytes) {
            m_status = Status::EventTooLarge;
            return false;
        }
        m_data.append(value.data(), value.size());
        m_data.append('\n');
        m_hasData = true;
    } else if (field == "event") {
        m_eventType = value.toByteArray();
    } else if (field == "id") {
        // The id outlives its event: later events without an id carry it until another id line,
        // even an empty one, replaces it.
        if (!value.contains('\0'))
            m_lastEventID = decode(value);
    }
    // "retry" and unknown fields are ignored.
    return true;
}

bool ServerSentEventParser::dispatch()
{
    if (!m_hasData) {
        m_eventType.clear();
        return true;
    }
    Event event;
    if (!m_eventType.isEmpty())
        event.type = decode(m_eventType);
    m_data.chop(1); // the line feed after the last data line
    event.data = decode(m_data);
    event.id = m_lastEventID;
    // Cleared before the handler runs, so nothing is pending if it asks to stop.
    m_data.clear();
    m_hasData = false;
    m_eventType.clear();
    return m_onEvent(event);
}

} // namespace platform::net
