/*
 * Checks that ServerSentEventParser reads a stream the same however it is cut into pieces, and
 * that it stops at its limits or when a handler says so. parse() does the work for most tests: it
 * feeds the pieces to a new parser, writes down the lines and events its handlers receive, and
 * returns them with the final status. The table rows give a stream with the lines and events
 * expected of it.
 */
#include "net/ServerSentEvents.h"

#include <QTest>

using platform::net::ServerSentEventParser;
using Status = ServerSentEventParser::Status;

namespace {

struct Result
{
    QStringList lines;
    QStringList events; // "type|data|id"
    Status status = Status::Ok;
};

// Feeds the stream in pieces cut at the given offsets.
Result parse(const QByteArray& stream, const QList<qsizetype>& cuts,
             ServerSentEventParser::Limits limits = {})
{
    Result result;
    ServerSentEventParser parser(limits);
    parser.setLineHandler([&](QByteArrayView line) {
        // The view does not own its bytes, so the text is copied to outlive the call.
        result.lines << QString::fromUtf8(line);
        return true;
    });
    parser.setEventHandler([&](const ServerSentEventParser::Event& e) {
        result.events << e.type + u'|' + e.data + u'|' + e.id;
        return true;
    });
    qsizetype from = 0;
    // Cuts are ascending offsets from the start of the stream, not lengths. A cut at 0 or at the
    // end makes an empty piece, which must change nothing.
    for (qsizetype cut : cuts) {
        if (parser.feed(stream.mid(from, cut - from)) != Status::Ok)
            break;
        from = cut;
    }
    // Nothing is fed after a failure, so the result shows the status that ended the reading.
    if (parser.status() == Status::Ok)
        parser.feed(stream.mid(from));
    result.status = parser.finish();
    return result;
}

} // namespace

class ServerSentEventsTest : public QObject
{
    Q_OBJECT
private slots:
    void linesAndEvents_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("lf") << QByteArray("data: a\n\ndata: b\n\n")
                            << QStringList{"data: a", "", "data: b", ""}
                            << QStringList{"message|a|", "message|b|"};
        // Cut at 8, this stream has \r at the end of one piece and \n at the start of the next.
        // They must still count as one break, or an extra empty line would appear.
        QTest::newRow("crlf") << QByteArray("data: a\r\n\r\n") << QStringList{"data: a", ""}
                              << QStringList{"message|a|"};
        QTest::newRow("cr") << QByteArray("data: a\r\rdata:b\r\r") << QStringList{"data: a", "", "data:b", ""}
                            << QStringList{"message|a|", "message|b|"};
        // Two data lines of one event are joined with a line feed.
        QTest::newRow("mixed breaks")
            << QByteArray("data: a\r\ndata: b\n\r\n") << QStringList{"data: a", "data: b", ""}
            << QStringList{"message|a\nb|"};
        // The comment reaches the line handler but adds nothing to the event.
        QTest::newRow("event, id and comment")
            << QByteArray(": ping\nevent: delta\nid: 7\ndata:{\"x\":1}\n\n")
            << QStringList{": ping", "event: delta", "id: 7", "data:{\"x\":1}", ""}
            << QStringList{"delta|{\"x\":1}|7"};
        QTest::newRow("only one leading blank dropped")
            << QByteArray("data:  two\n\n") << QStringList{"data:  two", ""} << QStringList{"message| two|"};
        // A field name alone counts as a field with an empty value, so an event with empty data is
        // still sent.
        QTest::newRow("field without colon")
            << QByteArray("data\n\n") << QStringList{"data", ""} << QStringList{"message||"};
        // The last line has no break, so it can be reported only once finish() says that the
        // stream is over. Its event is dropped, as no blank line completed it.
        QTest::newRow("event without blank line at the end")
            << QByteArray("data: a\n\ndata: tail") << QStringList{"data: a", "", "data: tail"}
            << QStringList{"message|a|"};
        // The mark is left out of the first line. The literal is split because the d and a of
        // "data" would be read as part of the hex escape.
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF"
                                                       "data: a\n\n")
                                         << QStringList{"data: a", ""} << QStringList{"message|a|"};
        // Some cuts fall inside a character of two or four bytes, so decoding each piece by itself
        // would spoil the text.
        QTest::newRow("utf-8") << QByteArray("data: gr\xC3\xBC\xC3\x9F \xF0\x9F\x91\x8B\n\n")
                               << QStringList{QString::fromUtf8("data: gr\xC3\xBC\xC3\x9F \xF0\x9F\x91\x8B"),
                                              ""}
                               << QStringList{
                                      QString::fromUtf8("message|gr\xC3\xBC\xC3\x9F \xF0\x9F\x91\x8B|")};
    }

    // Every way of cutting the stream in two, and byte by byte, reads the same.
    void linesAndEvents()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, events);
        for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
            const Result r = parse(stream, {cut});
            QCOMPARE(r.status, Status::Ok);
            QVERIFY2(r.lines == lines,
                     qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(r.lines.join('/'))));
            QVERIFY2(r.events == events, qPrintable(QStringLiteral("cut at %1").arg(cut)));
        }
        QList<qsizetype> everyByte;
        // Stops at the last byte, which parse() feeds as the remainder.
        for (qsizetype i = 1; i < stream.size(); ++i)
            everyByte << i;
        const Result r = parse(stream, everyByte);
        QCOMPARE(r.lines, lines);
        QCOMPARE(r.events, events);
    }

    void boundedLinesAndEvents()
    {
        ServerSentEventParser::Limits limits;
        limits.maxLineBytes = 16;
        // The four lines of the last case have 13 bytes each, within the line limit, but their
        // values add up to 28, over this one.
        limits.maxEventBytes = 24;
        // A line that never ends, fed in small pieces: refused once it passes the limit.
        QByteArray endless(100, 'x');
        QList<qsizetype> cuts;
        for (qsizetype i = 4; i < endless.size(); i += 4)
            cuts << i;
        QCOMPARE(parse(endless, cuts, limits).status, Status::LineTooLong);
        QCOMPARE(parse("data: 0123456789abcdef\n", {}, limits).status, Status::LineTooLong);
        // Exactly 16 bytes with the field name and without the break: the limit itself is still
        // allowed.
        QCOMPARE(parse("data: 0123456789\n", {}, limits).status, Status::Ok);
        // Many short data lines of one event.
        QCOMPARE(parse("data: 0123456\ndata: 0123456\ndata: 0123456\ndata: 0123456\n\n", {}, limits).status,
                 Status::EventTooLarge);
    }

    void handlerStopsReading()
    {
        ServerSentEventParser parser;
        QStringList seen;
        parser.setLineHandler([&](QByteArrayView line) {
            seen << QString::fromUtf8(line);
            // Returning false stops the parser after this line, which has itself been delivered.
            return line != "data: [DONE]";
        });
        QCOMPARE(parser.feed("data: a\ndata: [DONE]\ndata: after\n"), Status::Stopped);
        // The stop is final: later input is refused with the same status and reaches no handler.
        QCOMPARE(parser.feed("data: more\n"), Status::Stopped);
        // The outer parentheses keep the macro from splitting the list at its comma.
        QCOMPARE(seen, (QStringList{"data: a", "data: [DONE]"}));
    }
};

QTEST_GUILESS_MAIN(ServerSentEventsTest)
#include "tst_server_sent_events.moc"
