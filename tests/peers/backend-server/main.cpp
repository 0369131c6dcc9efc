// Loopback stand-in for the service's backend. Prints "PORT <n>" once it listens, then one line
// per widget layout update it receives:
//   REQUEST <method> <raw target> | <Authorization> | <Content-Type> | <Accept> | <body>
// PATCH /api/v1/agent/widgets/<id> answers with the status set by GET /status/<code>
// (204 at first); the status "hang" answers nothing for 20 s.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

int main()
{
    httplib::Server server;
    std::mutex mutex;
    std::string status = "204";

    server.Get(R"(/status/(\w+))", [&](const httplib::Request& request, httplib::Response& res) {
        std::lock_guard lock(mutex);
        status = request.matches[1].str();
        res.set_content("ok", "text/plain");
    });
    server.Patch(
        R"(/api/v1/agent/widgets/(.+))", [&](const httplib::Request& request, httplib::Response& res) {
            std::string answer;
            {
                std::lock_guard lock(mutex);
                answer = status;
                std::printf("REQUEST %s %s | %s | %s | %s | %s\n", request.method.c_str(),
                            request.target.c_str(), request.get_header_value("Authorization").c_str(),
                            request.get_header_value("Content-Type").c_str(),
                            request.get_header_value("Accept").c_str(), request.body.c_str());
                std::fflush(stdout);
            }
            if (answer == "hang") {
                std::this_thread::sleep_for(std::chrono::seconds(20));
                return;
            }
            res.status = std::stoi(answer);
            if (res.status != 204)
                res.set_content("{\"detail\":\"refused\"}", "application/json");
        });

    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0)
        return 1;
    std::printf("PORT %d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
