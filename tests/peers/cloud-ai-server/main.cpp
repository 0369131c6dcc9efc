// Loopback stand-in for the cloud AI providers and the backend's prompt templates. Prints
// "PORT <n>" once it listens. Plain sockets, so that each script decides where the chunks of a
// text/event-stream are cut and when they go out, and so that a client's close is noticed
// even while the server sends nothing.
//
//   POST /<variant>/v1/messages            Anthropic-style event stream
//   POST /<variant>/v1/chat/completions    OpenAI-style event stream
//     ok, scripted ($KESTRELON_FAKE_CLOUD_REPLY), crlf, cr, no-space, utf8-split, hold, no-end, error-event,
//     stall, pings, endless-line, flood, status-<n>, long-<n>, latin1-<n>, echo-key-<n>, usage-<cache
//     read>-<cache creation>-<input> (Anthropic)
//   GET  /<variant>/api/v1/agent/prompts   templates: ok, empty, dupes, unknown-key,
//     missing-field, not-json, slow, status-<n>
//   GET  /control/requests      every request so far (JSON array), control requests excluded
//   GET  /control/disconnects   paths whose client went away before the answer ended
//   POST /control/reset         forgets both
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Guards both lists below, because main() gives each connection its own thread. It is not
// recursive: code that already holds it must not reach Stream::recordDisconnect(), which locks it
// again.
std::mutex g_mutex;
// Entries are finished JSON text, so /control/requests joins them as they are. The paths in
// g_disconnects are raw and get quoted only on output.
std::vector<std::string> g_requests;    // JSON objects
std::vector<std::string> g_disconnects; // paths

// Returns the text with its surrounding quotes. Bytes from 0x80 up pass through unchanged, so
// UTF-8 stays raw, which the utf8-split reply depends on. The loop variable is unsigned because a
// negative char would fall into the c < 0x20 branch.
std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

struct Request
{
    std::string method, path;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
};

// Owns the socket and closes it on destruction. Pass it by reference: a copy would close the same
// descriptor a second time.
class Connection
{
public:
    explicit Connection(int fd) : m_fd(fd) {}
    ~Connection() { ::close(m_fd); }

    // Blocks until the head and the whole body have arrived. Returns false if the client closes or
    // the receive fails before that, and the request may then be partly filled.
    bool readRequest(Request& request)
    {
        std::string buffer;
        size_t headerEnd;
        while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore(buffer))
                return false;
        }
        const std::string head = buffer.substr(0, headerEnd);
        // The receive that completed the head may also have brought the start of the body. Those
        // bytes are kept here and count towards Content-Length.
        std::string rest = buffer.substr(headerEnd + 4);
        size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        // For "POST /ok/v1/messages HTTP/1.1" the spaces are at 4 and 20, so the method is "POST"
        // and the path is the 15 characters from index 5.
        const size_t sp1 = requestLine.find(' ');
        const size_t sp2 = requestLine.find(' ', sp1 + 1);
        request.method = requestLine.substr(0, sp1);
        request.path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        // A request without headers has no line break left in head, since the blank line was cut
        // off. Starting at the end then skips the loop.
        size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
            size_t end = head.find("\r\n", at);
            // The last header has no line break after it for the same reason, so it runs to the
            // end of head.
            if (end == std::string::npos)
                end = head.size();
            const std::string line = head.substr(at, end - at);
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                // Lower-casing here lets later lookups such as "content-length" and "x-api-key"
                // match whatever case the client used.
                for (char& c : name)
                    c = char(std::tolower(static_cast<unsigned char>(c)));
                size_t v = colon + 1;
                while (v < line.size() && line[v] == ' ')
                    ++v;
                // A repeated header overwrites the earlier one, so the last value is kept.
                request.headers[name] = line.substr(v);
            }
            at = end + 2;
        }
        // Without a Content-Length header the length stays 0, the body is empty and nothing more
        // is read.
        size_t length = 0;
        if (auto it = request.headers.find("content-length"); it != request.headers.end())
            length = std::stoul(it->second);
        while (rest.size() < length) {
            if (!readMore(rest))
                return false;
        }
        request.body = rest.substr(0, length);
        return true;
    }

    // Loops because send() may accept only part of the data. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return; otherwise SIGPIPE would end the whole server, not
    // just this answer.
    bool sendAll(const std::string& data)
    {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    }

    // Waits up to ms; false once the client has closed its side.
    bool waitOpen(int ms)
    {
        // The deadline is fixed once, so stray bytes from the client do not restart the wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     until - std::chrono::steady_clock::now())
                                     .count());
            // POLLRDHUP reports the client's close even while unread bytes are queued. A client
            // that shuts down only its sending side counts as gone too.
            pollfd p{m_fd, POLLIN | POLLRDHUP, 0};
            // Clamped to 0 because a negative timeout makes poll() wait without limit. With ms = 0
            // this still polls once, so a chunk sent without a pause also checks for a close.
            const int r = ::poll(&p, 1, std::max(left, 0));
            if (r > 0) {
                if (p.revents & (POLLRDHUP | POLLHUP | POLLERR))
                    return false;
                char c;
                // MSG_PEEK looks without consuming: 0 means an orderly close, more means bytes for
                // the drain below.
                const ssize_t n = ::recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n == 0)
                    return false;
                // Unexpected bytes from the client: drain them and go on waiting.
                if (n > 0) {
                    char sink[256];
                    if (::recv(m_fd, sink, sizeof sink, MSG_DONTWAIT) <= 0)
                        return false;
                }
            }
            // left was taken before the poll, so when a poll times out the loop makes one more
            // pass with timeout 0 and looks for a close a last time before returning true.
            if (left <= 0)
                return true;
        }
    }

private:
    // Appends whatever one blocking receive delivers, at most 16 KiB. A close and an error both
    // return false.
    bool readMore(std::string& buffer)
    {
        char chunk[16384];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, size_t(n));
        return true;
    }
    int m_fd;
};

std::string statusText(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 529:
        return "Overloaded";
    default:
        return "Status";
    }
}

// Sends a complete answer with a known length, counted in bytes. A 304 goes out without body, type
// or length. The result of sendAll() is ignored, so a client that leaves during a plain answer is
// not added to g_disconnects.
void sendPlain(Connection& c, int status, const std::string& type, const std::string& body)
{
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n";
    if (status != 304) {
        head += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    c.sendAll(head + (status == 304 ? std::string() : body));
}

// One streamed answer: chunks with a pause after each; stops when the client goes away.
struct Stream
{
    Connection& c;
    std::string path;
    // Turns false on the first failed send or noticed close. Later chunk() and end() calls then do
    // nothing, so a script can run through its steps without checking, and a disconnect is
    // recorded at most once per stream.
    bool open = true;

    void start(int status = 200)
    {
        // Chunked encoding lets the body go out without a length known beforehand. A failure here
        // closes the stream but records no disconnect; only chunk() and stallUntilClosed() do
        // that.
        open = c.sendAll("HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
                         "\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                         "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    }
    // Frames the bytes as one HTTP chunk: the size in hex, a line break, the data, a line break.
    // 65536 bytes are announced as "10000". The bytes must not be empty, because a chunk of size 0
    // marks the end of the body. The pause also serves as the check for a close.
    bool chunk(const std::string& bytes, int pauseMs = 15)
    {
        if (!open)
            return false;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        open = c.sendAll(size + bytes + "\r\n") && c.waitOpen(pauseMs);
        if (!open)
            recordDisconnect();
        return open;
    }
    void end()
    {
        if (open)
            c.sendAll("0\r\n\r\n");
    }
    // Sends nothing and returns at the client's close or after maxMs. If the time runs out the
    // stream stays open and the script can go on.
    void stallUntilClosed(int maxMs)
    {
        if (open && !c.waitOpen(maxMs)) {
            open = false;
            recordDisconnect();
        }
    }
    void recordDisconnect()
    {
        std::lock_guard lock(g_mutex);
        g_disconnects.push_back(path);
    }
};

// Builds the events of one of the two wire formats. Each event ends with a blank line, so the
// strings can be joined freely and cut into chunks at any byte.
struct Dialect
{
    bool anthropic;
    // The text goes through jsonString() because a raw line break in it would end the data line
    // early.
    std::string delta(const std::string& text) const
    {
        if (anthropic)
            return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
                   "\"delta\":{\"type\":\"text_delta\",\"text\":" +
                   jsonString(text) + "}}\n\n";
        return "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":" + jsonString(text) +
               "}}]}\n\n";
    }
    std::string opening() const
    {
        if (anthropic)
            return "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":"
                   "{\"input_tokens\":12,\"cache_read_input_tokens\":0,\"cache_creation_input_tokens\":0}}}"
                   "\n\n";
        return "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n";
    }
    std::string closing() const
    {
        if (anthropic)
            return "event: message_delta\ndata: "
                   "{\"type\":\"message_delta\",\"usage\":{\"output_tokens\":5}}\n\n"
                   "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
        // The usage comes in an event with an empty choices array, ahead of the [DONE] marker.
        return "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"prompt_tokens_details\":"
               "{\"cached_tokens\":0}}}\n\ndata: [DONE]\n\n";
    }
    std::string errorEvent() const
    {
        if (anthropic)
            return "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
                   "\"message\":\"Overloaded\"}}\n\n";
        return "data: {\"error\":{\"type\":\"server_error\",\"message\":\"The server had an error\"}}\n\n";
    }
};

// Continues the search after the inserted text. Replacing "\n" with "\r\n" would otherwise find
// its own "\n" again and never finish. from must not be empty.
std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

// The variants that may need another status or a plain body come first and return, since start()
// commits the answer to a 200 event stream. A variant that matches no branch gets a stream without
// events.
void chat(Connection& c, const Request& request, const std::string& variant, const Dialect& d)
{
    Stream s{c, request.path};
    // Parses what follows the prefix: "status-529" gives 529.
    const auto number = [&](const std::string& prefix) { return std::stoi(variant.substr(prefix.size())); };
    if (variant.rfind("status-", 0) == 0) {
        const int status = number("status-");
        const std::string body =
            d.anthropic
                ? "{\"type\":\"error\",\"error\":{\"type\":\"rate_limit_error\",\"message\":\"slow down\"}}"
                : "{\"error\":{\"message\":\"slow down\",\"type\":\"requests\"}}";
        // A 2xx code still gets a short event stream under that status, so status-201 streams
        // "fine". Other codes get the JSON error as a plain answer.
        if (status >= 200 && status < 300) {
            s.start(status);
            s.chunk(d.delta("fine"));
            s.chunk(d.closing());
            s.end();
        } else {
            sendPlain(c, status, "application/json", body);
        }
        return;
    }
    if (variant.rfind("long-", 0) == 0) {
        std::string body;
        // 500 characters of repeating alphabet, from 'a' at index 0 to 'f' at index 499 (499 % 26
        // = 5).
        for (int i = 0; i < 500; ++i)
            body += char('a' + i % 26);
        sendPlain(c, number("long-"), "text/plain", body);
        return;
    }
    if (variant.rfind("latin1-", 0) == 0) {
        // Six bytes that are readable as Latin-1 but are not valid UTF-8.
        sendPlain(c, number("latin1-"), "text/plain", "caf\xE9 \xFF");
        return;
    }
    if (variant.rfind("echo-key-", 0) == 0) {
        // Each dialect carries the key in its own header; a missing header gives an empty key.
        std::string key = d.anthropic
                              ? request.headers.count("x-api-key") ? request.headers.at("x-api-key") : ""
                          : request.headers.count("authorization") ? request.headers.at("authorization")
                                                                   : "";
        // Drops the scheme so that the message repeats the bare key, as it does for x-api-key.
        if (!d.anthropic && key.rfind("Bearer ", 0) == 0)
            key = key.substr(7);
        sendPlain(c, number("echo-key-"), "application/json",
                  "{\"error\":{\"type\":\"authentication_error\",\"message\":\"invalid key " + key + "\"}}");
        return;
    }

    s.start();
    if (variant.rfind("usage-", 0) == 0) {
        // usage-<cache read>-<cache creation>-<input>, then one delta and the end.
        int read = 0, creation = 0, input = 0;
        // The order in the name differs from the order in the event: "usage-100-20-3" sends
        // input_tokens 3, cache_read_input_tokens 100 and cache_creation_input_tokens 20. A number
        // that cannot be parsed stays 0.
        std::sscanf(variant.c_str(), "usage-%d-%d-%d", &read, &creation, &input);
        s.chunk("event: message_start\ndata: "
                "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":" +
                std::to_string(input) + ",\"cache_read_input_tokens\":" + std::to_string(read) +
                ",\"cache_creation_input_tokens\":" + std::to_string(creation) + "}}}\n\n" + d.delta("x") +
                d.closing());
    } else if (variant == "ok" || variant == "crlf" || variant == "cr" || variant == "no-space") {
        // Comments, "event:" lines, blank lines, broken JSON, a non-text delta and an empty
        // delta around two text deltas, then a tail after the end that must not be read.
        std::string body = ": connected\n\n" + d.opening() + "event: ping\ndata: {\"type\":\"ping\"}\n\n" +
                           d.delta("Hello") + "data: {broken json\n\n" +
                           (d.anthropic ? "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":"
                                          "\"input_json_delta\",\"partial_json\":\"{}\"}}\n\n"
                                        : "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n\n") +
                           d.delta("") + ":\n" + d.delta(" world") + d.closing() + d.delta(" TAIL");
        // Converting the finished body changes only the line ends of the event framing. Line
        // breaks inside JSON strings are already written as a backslash and a letter.
        if (variant == "crlf")
            body = replaceAll(body, "\n", "\r\n");
        else if (variant == "cr")
            body = replaceAll(body, "\n", "\r");
        else if (variant == "no-space")
            body = replaceAll(body, "data: ", "data:");
        // Cut every 7 bytes: line breaks, CRLF pairs and fields are split everywhere.
        for (size_t at = 0; at < body.size() && s.open; at += 7)
            s.chunk(body.substr(at, 7), 2);
        s.end();
    } else if (variant == "scripted") {
        // The text of $KESTRELON_FAKE_CLOUD_REPLY, in three deltas.
        const char* env = std::getenv("KESTRELON_FAKE_CLOUD_REPLY");
        const std::string text = env ? env : "";
        // The last delta takes the remainder: 10 bytes go out as 3, 3 and 4. Below 3 bytes the
        // first two deltas are empty and the last carries everything.
        const size_t third = text.size() / 3;
        s.chunk(d.opening() + d.delta(text.substr(0, third)));
        s.chunk(d.delta(text.substr(third, third)));
        s.chunk(d.delta(text.substr(2 * third)) + d.closing());
        s.end();
    } else if (variant == "utf8-split") {
        // The literal is split before the "e" because a hex escape takes in every hex digit after
        // it, and "\x9Fe" would be read as one escape.
        const std::string event = d.delta("Gr\xC3\xBC\xC3\x9F"
                                          "e \xF0\x9F\x91\x8B");
        // Both cuts fall inside a character: the first chunk ends with C3 and the second starts
        // with BC; the second ends with F0 9F and the third starts with 91 8B. The 40 ms pauses
        // make it likely that the client receives the pieces in separate reads.
        const size_t u = event.find("\xC3\xBC") + 1;     // inside ü
        const size_t w = event.find("\xF0\x9F\x91") + 2; // inside the waving hand
        s.chunk(d.opening());
        s.chunk(event.substr(0, u), 40);
        s.chunk(event.substr(u, w - u), 40);
        s.chunk(event.substr(w), 40);
        s.chunk(d.closing());
        s.end();
    } else if (variant == "hold") {
        // The first delta, then nothing until the client goes away (at most 20 s), then the rest.
        s.chunk(d.opening() + d.delta("first"));
        // If the client leaves here, the stream is closed and the chunk below sends nothing. After
        // 20 s without a close the rest goes out as normal.
        s.stallUntilClosed(20000);
        s.chunk(d.delta(" second") + d.closing());
        s.end();
    } else if (variant == "no-end") {
        // The HTTP body ends properly but closing() is left out, so only the missing end events
        // show that the reply is incomplete.
        s.chunk(d.opening() + d.delta("partial"));
        s.end();
    } else if (variant == "error-event") {
        s.chunk(d.opening() + d.delta("partial"));
        // The status 200 is already sent by now, so the failure can reach the client only as an
        // event after some text.
        s.chunk(d.errorEvent());
        s.end();
    } else if (variant == "stall") {
        // The client gets the response head and then no event for up to 60 s.
        s.stallUntilClosed(60000);
    } else if (variant == "pings") {
        // Sends comment lines that never form an event, for about 60 s (6000 times 10 ms). The
        // loop condition does the sending and ends the loop when the client goes away.
        for (int i = 0; i < 6000 && s.chunk(": ping\n", 10); ++i) {
        }
    } else if (variant == "endless-line") {
        // Both endless replies go out as fast as the client takes them: its limits must hold
        // while bytes keep coming.
        s.chunk("data: ");
        // No line break follows "data: ", so a single line grows to as much as 256 MiB (4096
        // blocks of 64 KiB).
        const std::string block(65536, 'x');
        for (int i = 0; i < 4096 && s.chunk(block, 0); ++i) {
        }
    } else if (variant == "flood") {
        const std::string block = d.delta("more ");
        // Here the events are complete and small, but there are up to 20 million of them: 200 per
        // chunk, 100000 chunks.
        std::string many;
        for (int i = 0; i < 200; ++i)
            many += block;
        for (int i = 0; i < 100000 && s.chunk(many, 0); ++i) {
        }
    }
    s.end();
}

// Most variants only choose the body of a 200 answer; an unknown variant leaves it empty. "dupes"
// repeats one feature_key with different versions, and in "missing-field" the second template has
// no variant_key.
void prompts(Connection& c, const Request& request, const std::string& variant)
{
    const auto tmpl = [](const std::string& feature, const std::string& variantKey,
                         const std::string& version, const std::string& prompt) {
        return "{\"feature_key\":" + jsonString(feature) + ",\"variant_key\":" + jsonString(variantKey) +
               ",\"version\":" + jsonString(version) + ",\"system_prompt\":" + jsonString(prompt) + "}";
    };
    std::string body;
    if (variant == "ok")
        body = "{\"templates\":[" + tmpl("questionL2", "a", "q_v9", "Served question prompt") + "," +
               tmpl("actionItemsCloud", "b", "ai_v9", "Served action prompt") + "],\"extra\":1}";
    else if (variant == "empty")
        body = "{\"templates\":[]}";
    else if (variant == "dupes")
        body = "{\"templates\":[" + tmpl("questionL2", "a", "q_first", "first") + "," +
               tmpl("questionL2", "b", "q_second", "second") + "]}";
    else if (variant == "unknown-key")
        body = "{\"templates\":[" + tmpl("somethingElse", "a", "x_v1", "other") + "]}";
    else if (variant == "missing-field")
        body = "{\"templates\":[" + tmpl("questionL2", "a", "q_v9", "Served") +
               ",{\"feature_key\":\"actionItemsCloud\",\"version\":\"v\",\"system_prompt\":\"p\"}]}";
    else if (variant == "not-json")
        body = "<html>maintenance</html>";
    else if (variant == "slow") {
        // The stream is never started, so not even a status line goes out. It serves to wait and
        // to record a disconnect; after 30 s the connection closes without an answer.
        Stream s{c, request.path};
        s.stallUntilClosed(30000);
        return;
    } else if (variant.rfind("status-", 0) == 0) {
        sendPlain(c, std::stoi(variant.substr(7)), "application/json", "{\"error\":\"no\"}");
        return;
    }
    sendPlain(c, 200, "application/json", body);
}

// Handles one request per connection, matching the "Connection: close" in the answers. The socket
// closes when c goes out of scope, on every return path.
void serve(int fd)
{
    Connection c(fd);
    Request request;
    if (!c.readRequest(request))
        return;
    // Control requests return from this block before anything is recorded, which keeps them out of
    // their own list.
    if (request.path.rfind("/control/", 0) == 0) {
        std::lock_guard lock(g_mutex);
        if (request.path == "/control/reset") {
            g_requests.clear();
            g_disconnects.clear();
            sendPlain(c, 200, "application/json", "{}");
            return;
        }
        // A control path other than reset and requests lists the disconnects.
        const auto& list = request.path == "/control/requests" ? g_requests : g_disconnects;
        std::string body = "[";
        for (size_t i = 0; i < list.size(); ++i) {
            if (i)
                body += ',';
            body += request.path == "/control/requests" ? list[i] : jsonString(list[i]);
        }
        sendPlain(c, 200, "application/json", body + "]");
        return;
    }
    {
        // The request is recorded before its answer begins, so a client that has received any of
        // the answer will find it in /control/requests. The enclosing block releases the lock
        // before chat() or prompts() runs; they can wait for a long time and may lock g_mutex
        // themselves to record a disconnect.
        std::string headers = "{";
        bool first = true;
        for (const auto& [name, value] : request.headers) {
            if (!first)
                headers += ',';
            headers += jsonString(name);
            headers += ':';
            headers += jsonString(value);
            first = false;
        }
        std::lock_guard lock(g_mutex);
        g_requests.push_back("{\"method\":" + jsonString(request.method) +
                             ",\"path\":" + jsonString(request.path) + ",\"headers\":" + headers +
                             "},\"body\":" + jsonString(request.body) + "}");
    }
    // The search starts at 1 to pass the leading slash. In "/status-429/v1/messages" it finds
    // index 11, which gives the variant "status-429" and the rest "/v1/messages". Without a second
    // slash the variant is empty and the request ends in the 404. The rest must match exactly, so
    // a query string also leads to 404.
    const size_t slash = request.path.find('/', 1);
    const std::string variant = slash == std::string::npos ? "" : request.path.substr(1, slash - 1);
    const std::string rest = slash == std::string::npos ? request.path : request.path.substr(slash);
    if (request.method == "POST" && rest == "/v1/messages")
        chat(c, request, variant, Dialect{true});
    else if (request.method == "POST" && rest == "/v1/chat/completions")
        chat(c, request, variant, Dialect{false});
    else if (request.method == "GET" && rest == "/api/v1/agent/prompts")
        prompts(c, request, variant);
    else
        sendPlain(c, 404, "text/plain", "not found");
}

} // namespace

int main()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the system pick a free one. getsockname() then writes the
    // chosen port back into address for the PORT line.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 1;
    std::printf("PORT %d\n", ntohs(address.sin_port));
    // Output to a pipe is buffered, so without the flush a parent process would wait for the port
    // in vain. The socket is already listening, so a client may connect as soon as it reads the
    // line.
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // A thread per connection keeps a held or stalled reply from blocking others, so the
        // control paths can be queried meanwhile. The thread takes over fd, and serve() closes it.
        std::thread(serve, fd).detach();
    }
}
