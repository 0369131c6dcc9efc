// Loopback stand-in for the error tracker's ingest and the service's backend. Prints "PORT <n>".
//   POST /api/<project>/envelope/      an error-tracker envelope (200)
//   POST /api/v1/bug-reports           a bug report (scripted status, default 200)
//   POST /api/v1/host-health           a heartbeat (scripted status, default 200)
//   POST /script   body "<path> <status>": answer that path with that status from now on
//   GET  /received the requests so far as a JSON array of {method, path, authorization,
//                  sentry_auth, content_type, body}; /received?clear=1 also forgets them
#include <httplib.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Received
{
    std::string method, path, authorization, sentryAuth, contentType, body;
};

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (const unsigned char c : text) {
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
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

} // namespace

int main()
{
    httplib::Server server;
    std::mutex mutex;
    std::vector<Received> received;
    std::map<std::string, int> statuses;

    auto record = [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        received.push_back({request.method, request.path, request.get_header_value("Authorization"),
                            request.get_header_value("X-Sentry-Auth"),
                            request.get_header_value("Content-Type"), request.body});
        const auto scripted = statuses.find(request.path);
        response.status = scripted == statuses.end() ? 200 : scripted->second;
        response.set_content("{}", "application/json");
    };
    server.Post(R"(/api/[A-Za-z0-9]+/envelope/)", record);
    server.Post("/api/v1/bug-reports", record);
    server.Post("/api/v1/host-health", record);
    // A base URL that ends in "/" gives two slashes; the backend still takes it.
    server.Post("//api/v1/bug-reports", record);
    server.Post("//api/v1/host-health", record);
    server.Post("/script", [&](const httplib::Request& request, httplib::Response& response) {
        std::istringstream in(request.body);
        std::string path;
        int status = 0;
        in >> path >> status;
        std::lock_guard lock(mutex);
        statuses[path] = status;
        response.set_content("ok", "text/plain");
    });
    server.Get("/received", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        std::string out = "[";
        for (size_t i = 0; i < received.size(); ++i) {
            const Received& r = received[i];
            out += (i ? ",{" : "{");
            out += "\"method\":" + jsonString(r.method) + ",\"path\":" + jsonString(r.path) +
                   ",\"authorization\":" + jsonString(r.authorization) +
                   ",\"sentry_auth\":" + jsonString(r.sentryAuth) +
                   ",\"content_type\":" + jsonString(r.contentType) + ",\"body\":" + jsonString(r.body) + "}";
        }
        out += "]";
        if (request.has_param("clear"))
            received.clear();
        response.set_content(out, "application/json");
    });

    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0)
        return 1;
    std::printf("PORT %d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
