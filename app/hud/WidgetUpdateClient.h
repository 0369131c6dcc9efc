#pragma once

#include "core/SerialQueue.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

namespace platform::net {
class HTTPClient;
}

// Sends a widget's new place and size back to the service's backend (PATCH, bearer agent token),
// so the next configuration the agent pushes carries it. One request per call, no retry.
class WidgetUpdateClient
{
public:
    struct Environment
    {
        std::function<std::optional<QString>()> token; // the agent token; none when signed out
        std::function<QString()> backendURL;           // scheme and host, no trailing slash
    };
    static constexpr std::chrono::milliseconds timeout{8000};

    // The shell's token store and backend address.
    static Environment standardEnvironment();
    static WidgetUpdateClient& shared();

    explicit WidgetUpdateClient(Environment environment, platform::Clock& clock = platform::Clock::system());
    ~WidgetUpdateClient();

    // True (on the client's queue) only for a 2xx answer. Never blocks the caller.
    void updateLayout(const QString& widgetID, double x, double y, double width, double height,
                      std::function<void(bool)> completion = {});
    // Waits for the answer; not from the client's queue.
    bool updateLayoutAndWait(const QString& widgetID, double x, double y, double width, double height);

    // Two decimals, halves away from zero.
    static double rounded(double value);
    static QByteArray body(double x, double y, double width, double height);
    // The widget id as one path segment; none for an id that would name another path.
    static std::optional<QUrl> url(const QString& backendURL, const QString& widgetID);

private:
    Environment m_environment;
    platform::SerialQueue m_queue;
    std::unique_ptr<platform::net::HTTPClient> m_http;
};
