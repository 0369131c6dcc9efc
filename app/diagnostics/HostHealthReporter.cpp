#include "HostHealthReporter.h"

#include "BugReportClient.h"
#include "FeatureCounterStore.h"
#include "WidgetActivityStore.h"
#include "core/Logger.h"
#include "core/SerialQueue.h"
#include "net/HTTPClient.h"
#include "net/URLPolicy.h"

#include <QJsonDocument>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("HostHealthReporter"));

} // namespace

HostHealthReporter& HostHealthReporter::shared()
{
    static auto* reporter = new HostHealthReporter;
    return *reporter;
}

HostHealthReporter::HostHealthReporter(platform::Clock& clock) : m_clock(clock) {}

HostHealthReporter::~HostHealthReporter()
{
    m_timer.cancel();
}

void HostHealthReporter::start()
{
    if (m_timer.isValid())
        return;
    m_timer = m_clock.scheduleRepeating(std::chrono::duration_cast<std::chrono::milliseconds>(interval),
                                        &m_context, [this] { send(); });
    QMetaObject::invokeMethod(
        &m_context, [this] { send(); }, Qt::QueuedConnection);
    logger.notice(
        QStringLiteral("Host-health reporter started (%1s interval)").arg(qint64(interval.count())));
}

QJsonObject HostHealthReporter::currentSnapshot()
{
    const ExtensionState state = extensionState ? extensionState() : ExtensionState::unknown();
    QString version;
    bool deviceVisible = false;
    bool framesFlowing = false;
    switch (state.kind) {
    case ExtensionState::Case::waitingForUserApproval:
    case ExtensionState::Case::willCompleteAfterReboot:
        version = state.version;
        break;
    case ExtensionState::Case::activated:
        version = state.version;
        deviceVisible = state.deviceVisible;
        framesFlowing = state.framesFlowing;
        break;
    case ExtensionState::Case::failed: // the reason stays here
    case ExtensionState::Case::unknown:
    case ExtensionState::Case::notInstalled:
        break;
    }
    const std::optional<bool> running = agentRunning ? agentRunning() : std::nullopt;

    QJsonObject document{{QStringLiteral("build"), BugReportClient::buildString()},
                         {QStringLiteral("os_version"), BugReportClient::osVersion()},
                         {QStringLiteral("extension_state"), state.name()},
                         {QStringLiteral("extension_version"), version},
                         {QStringLiteral("device_visible"), deviceVisible},
                         {QStringLiteral("frames_flowing"), framesFlowing},
                         {QStringLiteral("agent_running"), running.value_or(false)}};

    QHash<QString, qint64> counters =
        FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
    if (const auto widgets = WidgetActivityStore::shared().snapshotAndReset())
        for (auto it = widgets->cbegin(); it != widgets->cend(); ++it)
            if (!counters.contains(it.key()))
                counters.insert(it.key(), it.value());
    if (!counters.isEmpty()) {
        QJsonObject object;
        for (auto it = counters.cbegin(); it != counters.cend(); ++it)
            object.insert(it.key(), it.value());
        document.insert(QStringLiteral("feature_counters"), object);
    }
    return document;
}

void HostHealthReporter::send()
{
    const std::optional<QString> token = BugReportClient::readAgentToken();
    if (!token)
        return; // counters stay for a later heartbeat
    const std::optional<QUrl> url = BugReportClient::endpoint(QStringLiteral("/api/v1/host-health"));
    if (!url)
        return;
    if (!platform::net::isAllowedURL(*url)) {
        logger.error(QStringLiteral("Heartbeat not sent: the backend address %1 is not https")
                         .arg(platform::net::redactedURL(*url)));
        return;
    }
    const QJsonObject document = currentSnapshot();

    platform::net::HTTPRequest request;
    request.method = "POST";
    request.url = *url;
    request.headers.append(std::pair<QByteArray, QByteArray>("Authorization", "Bearer " + token->toLatin1()));
    request.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
    request.body = QJsonDocument(document).toJson(QJsonDocument::Compact);
    request.timeout = std::chrono::milliseconds(15000);
    request.maxResponseBytes = 64 * 1024;
    platform::net::HTTPClient& client = BugReportClient::httpClient();
    client.queue().async([&client, request = std::move(request)]() mutable {
        client.send(std::move(request), [](const platform::net::HTTPResponse& response) {
            if (response.error != platform::net::HTTPError::None)
                logger.error(QStringLiteral("Heartbeat POST error: %1").arg(response.errorString));
            else if (response.status >= 200 && response.status < 300)
                logger.debug(QStringLiteral("Heartbeat sent"));
            else
                logger.error(QStringLiteral("Heartbeat POST failed: %1")
                                 .arg(response.status > 0 ? response.status : -1));
        });
    });
}
