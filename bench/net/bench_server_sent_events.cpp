// Reads a long model reply, as a provider streams it, through the server-sent-event parser and
// prints the rate beside a plain copy of the same bytes in the same run.
#include "net/ServerSentEvents.h"

#include <QElapsedTimer>
#include <cstdio>
#include <cstring>
#include <vector>

using platform::net::ServerSentEventParser;

namespace {

// About 8 MB: the shape of an Anthropic messages stream (event and data lines, pings), with
// CRLF breaks in one part and multi-byte text, cut into 1400-byte network chunks.
QByteArray recordedStream()
{
    QByteArray s;
    s += "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"usage\":"
         "{\"input_tokens\":1200,\"cache_read_input_tokens\":900,\"output_tokens\":1}}}\r\n\r\n";
    // The seventh word is split before its last letter because a hex escape takes in every hex
    // digit after it, so \x9F followed by e would be read as one number. The last word is a
    // backslash and an n, the JSON escape; a real line break there would cut the data line in two.
    const char* words[] = {"The",
                           " meeting",
                           " moved",
                           " to",
                           " Thursday",
                           " \xE2\x80\x94",
                           " Gr\xC3\xBC\xC3\x9F"
                           "e",
                           " and",
                           " the",
                           " budget",
                           " review",
                           " follows",
                           ".",
                           "\\n"};
    int i = 0;
    // Size is tested before each pass, so the result runs slightly past 8 MiB, about 8.4 million
    // bytes, and always ends on a whole event.
    while (s.size() < 8 * 1024 * 1024) {
        if (i % 50 == 0)
            s += "event: ping\ndata: {\"type\":\"ping\"}\n\n";
        s += "event: content_block_delta\n";
        s += "data: "
             "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"";
        // The 14 must match the number of entries in words: a larger value would read past the
        // array, a smaller one would leave words out.
        s += words[i % 14];
        s += "\"}}\n\n";
        ++i;
    }
    s += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    return s;
}

// Returns the fastest of the repeats, since other load on the machine can only add time. With no
// repeats it would return the starting 1e9.
template <typename F> double bestSeconds(F&& run, int repeats = 7)
{
    double best = 1e9;
    for (int r = 0; r < repeats; ++r) {
        QElapsedTimer timer;
        timer.start();
        run();
        best = std::min(best, timer.nsecsElapsed() / 1e9);
    }
    return best;
}

} // namespace

int main()
{
    const QByteArray stream = recordedStream();
    // The cuts ignore line, event and character boundaries, so a line or a multi-byte character
    // can be spread over two feeds.
    const qsizetype chunk = 1400;
    const double mb = stream.size() / 1e6;

    // Filled with zeros before the clock starts, so first-touch page faults on the target stay out
    // of the copy's time.
    std::vector<char> target(stream.size());
    const double copy = bestSeconds([&] {
        for (qsizetype at = 0; at < stream.size(); at += chunk)
            std::memcpy(target.data() + at, stream.constData() + at, std::min(chunk, stream.size() - at));
    });

    // Gives the handlers a result that is printed at the end, so their work cannot be optimised
    // away. It adds up over both parsing passes and all their repeats, so it is not the stream's
    // size.
    qint64 sink = 0;
    const double lines = bestSeconds([&] {
        // A new parser for each repeat, so nothing carries over from the run before; building it
        // is part of the measured time.
        ServerSentEventParser parser;
        parser.setLineHandler([&](QByteArrayView line) {
            sink += line.size();
            return true;
        });
        for (qsizetype at = 0; at < stream.size(); at += chunk)
            parser.feed(QByteArrayView(stream).sliced(at, std::min(chunk, stream.size() - at)));
        parser.finish();
    });
    const double events = bestSeconds([&] {
        ServerSentEventParser parser;
        parser.setEventHandler([&](const ServerSentEventParser::Event& e) {
            sink += e.data.size();
            return true;
        });
        for (qsizetype at = 0; at < stream.size(); at += chunk)
            parser.feed(QByteArrayView(stream).sliced(at, std::min(chunk, stream.size() - at)));
        parser.finish();
    });

    std::printf("stream: %.1f MB in %lld-byte chunks\n", mb, static_cast<long long>(chunk));
    std::printf("reference memcpy of the chunks: %8.0f MB/s\n", mb / copy);
    std::printf("lines (split at CR/LF/CRLF):    %8.0f MB/s\n", mb / lines);
    std::printf("events (fields, UTF-16 data):   %8.0f MB/s\n", mb / events);
    std::printf("(checksum %lld)\n", static_cast<long long>(sink));
    return 0;
}
