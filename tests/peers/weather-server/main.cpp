// Loopback HTTP server for weather fetch tests. Prints "PORT <n>" once it listens.
//   /ok        200 "  Sunny 21°C\n"
//   /err       500 with a text body
//   /slow      200, one byte every 100 ms for a minute
//   /huge      200, 1 MiB
//   /chunked-huge  200, 1 MiB without a length
//   /latin1    200, a body that is not UTF-8
//   /away      302 to a plain http address off this machine
//   /gate/a, /gate/b  each answers only once both have arrived (503 after 3 s alone)
//   /count     the number of requests served before this one
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

int main()
{
    httplib::Server server;
    std::atomic<int> requests{0};
    std::mutex gateMutex;
    std::condition_variable gateCondition;
    int gateArrivals = 0;

    server.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response&) {
        if (request.path != "/count")
            ++requests;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("  Sunny 21\xC2\xB0"
                        "C\n",
                        "text/plain; charset=utf-8");
    });
    server.Get("/err", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("Internal Server Error", "text/plain");
    });
    server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            if (offset >= 600)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return sink.write("x", 1);
        });
    });
    server.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
    server.Get("/chunked-huge", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            if (offset >= (1u << 20)) {
                sink.done();
                return true;
            }
            const std::string block(4096, 'y');
            return sink.write(block.data(), block.size());
        });
    });
    server.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("caf\xE9 \xFF", "text/plain");
    });
    server.Get("/away", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://weather.invalid/now");
    });
    server.Get(R"(/gate/(a|b))", [&](const httplib::Request& request, httplib::Response& res) {
        std::unique_lock lock(gateMutex);
        ++gateArrivals;
        gateCondition.notify_all();
        if (!gateCondition.wait_for(lock, std::chrono::seconds(3), [&] { return gateArrivals >= 2; })) {
            res.status = 503;
            res.set_content("alone", "text/plain");
            return;
        }
        res.set_content("Gate " + request.matches[1].str(), "text/plain");
    });
    server.Get("/count", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::to_string(requests.load()), "text/plain");
    });

    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0)
        return 1;
    std::printf("PORT %d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
