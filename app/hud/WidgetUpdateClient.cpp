#include "WidgetUpdateClient.h"

#include "AppEnvironment.h"
#include "TokenStore.h"
#include "core/Logger.h"
#include "net/HTTPClient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <future>

namespace {
const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("WidgetUpdate"));
} // namespace

WidgetUpdateClient::Environment WidgetUpdateClient::standardEnvironment()
{
    return {[] { return TokenStore::read(); }, [] { return AppEnvironment::backendURL(); }};
}

WidgetUpdateClient& WidgetUpdateClient::shared()
{
    static WidgetUpdateClient client(standardEnvironment());
    return client;
}

WidgetUpdateClient::WidgetUpdateClient(Environment environment, platform::Clock& clock)
    : m_environment(std::move(environment)),
      m_queue(QStringLiteral("com.kestrelon.app.WidgetUpdateClient"), clock),
      m_http(std::make_unique<platform::net::HTTPClient>(m_queue))
{
}

WidgetUpdateClient::~WidgetUpdateClient()
{
    // Updates already queued run first, with the client still whole; the HTTP client goes on
    // its own queue.
    m_queue.sync([this] { m_http.reset(); });
}

double WidgetUpdateClient::rounded(double value)
{
    return std::round(value * 100) / 100;
}

QByteArray WidgetUpdateClient::body(double x, double y, double width, double height)
{
    const QJsonObject object{{"position", QJsonObject{{"x", rounded(x)}, {"y", rounded(y)}}},
                             {"size", QJsonObject{{"width", rounded(width)}, {"height", rounded(height)}}}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<QUrl> WidgetUpdateClient::url(const QString& backendURL, const QString& widgetID)
{
    // "." and ".." stay unencoded in a path and would name the parent resource.
    if (widgetID.isEmpty() || widgetID == QLatin1String(".") || widgetID == QLatin1String(".."))
        return std::nullopt;
    const QString text = backendURL + QStringLiteral("/api/v1/agent/widgets/") +
                         QString::fromLatin1(QUrl::toPercentEncoding(widgetID));
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

void WidgetUpdateClient::updateLayout(const QString& widgetID, double x, double y, double width,
                                      double height, std::function<void(bool)> completion)
{
    m_queue.async([this, widgetID, x, y, width, height, completion = std::move(completion)] {
        // Outlives this task: the answer arrives in a later one.
        const auto finish = [completion](bool ok) {
            if (completion)
                completion(ok);
        };
        const std::optional<QString> token = m_environment.token ? m_environment.token() : std::nullopt;
        if (!token || token->isEmpty()) {
            logger.error(QStringLiteral("No agent token — cannot PATCH widget %1").arg(widgetID));
            finish(false);
            return;
        }
        const std::optional<QUrl> target = url(m_environment.backendURL(), widgetID);
        if (!target) {
            finish(false);
            return;
        }
        platform::net::HTTPRequest request;
        request.method = "PATCH";
        request.url = *target;
        request.headers = {{"Authorization", "Bearer " + token->toUtf8()},
                           {"Content-Type", "application/json"},
                           {"Accept", "application/json"}};
        request.body = body(x, y, width, height);
        request.timeout = timeout;
        request.maxResponseBytes = 64 * 1024; // the answer is not read
        m_http->send(request, [widgetID, x, y, width, height,
                               finish](const platform::net::HTTPResponse& response) {
            if (response.error != platform::net::HTTPError::None) {
                logger.error(
                    QStringLiteral("PATCH /widgets/%1 error: %2").arg(widgetID, response.errorString));
                finish(false);
            } else if (response.status >= 200 && response.status < 300) {
                logger.notice(QStringLiteral("PATCH /widgets/%1 ok — pos=(%2,%3) size=(%4,%5)")
                                  .arg(widgetID)
                                  .arg(rounded(x), 0, 'f', 6)
                                  .arg(rounded(y), 0, 'f', 6)
                                  .arg(rounded(width), 0, 'f', 6)
                                  .arg(rounded(height), 0, 'f', 6));
                finish(true);
            } else {
                logger.error(
                    QStringLiteral("PATCH /widgets/%1 failed: HTTP %2").arg(widgetID).arg(response.status));
                finish(false);
            }
        });
    });
}

bool WidgetUpdateClient::updateLayoutAndWait(const QString& widgetID, double x, double y, double width,
                                             double height)
{
    auto promise = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = promise->get_future();
    updateLayout(widgetID, x, y, width, height, [promise](bool ok) { promise->set_value(ok); });
    return answer.get();
}
