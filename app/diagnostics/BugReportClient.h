#pragma once

#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace platform {
class Clock;
namespace net {
class HTTPClient;
}
} // namespace platform

enum class BugReportKind { userReport, crash, hang, cpuException, diskWriteException };
QString rawValue(BugReportKind kind); // "user_report", "crash", ...

// Why a report was or was not taken: the form tells the user which.
enum class BugReportOutcome {
    accepted,
    notSignedIn,     // no agent token: nothing was sent
    noBackend,       // no usable backend address: nothing was sent
    insecureBackend, // the backend is not https: the token is not sent in the clear
    networkFailed,   // no answer (network, time-out, TLS)
    rejected,        // the backend answered with a status outside 2xx
};

// Sends one bug report to the backend as JSON over https and says whether it was accepted.
// Nothing is queued, stored or retried.
class BugReportClient
{
public:
    // Where the token file lies and where the backend is; the shell fills it in at launch.
    struct Environment
    {
        std::function<std::optional<QString>()> tokenFileURL;
        std::function<QString()> backendURL;
        platform::Clock* clock = nullptr; // the system clock when none
    };
    static void setEnvironment(Environment environment);

    // Any thread. The completion runs on the client's own queue, once.
    static void send(BugReportKind kind, const std::optional<QString>& description,
                     const QJsonObject& extraContext, std::function<void(bool accepted)> completion = {});
    static void sendReport(BugReportKind kind, const std::optional<QString>& description,
                           const QJsonObject& extraContext, std::function<void(BugReportOutcome)> completion);

    static QString buildString(); // "0.1.0 (231)", "?" for what is missing
    static QString osVersion();   // "<distribution>; Linux <kernel release>"
    static QJsonObject hardwareInfo();

    // Shared with the heartbeat: the agent token read afresh (none when missing, blank or not a
    // header-safe text) and the backend address with a path appended, only when it is https
    // (loopback http in tests): the token never travels in the clear.
    static std::optional<QString> readAgentToken();
    static std::optional<QUrl> endpoint(const QString& path);
    static platform::net::HTTPClient& httpClient();
    static platform::Clock& clock();
};
