/*
 * Builds one bug report as JSON and posts it to the backend, mapping each way this can end to one
 * outcome. The shell's settings sit in a shared Environment behind a mutex, and readers lock it
 * only long enough to copy out what they need. A send reads the token, builds the address and
 * checks that it may be used, and only then gathers the context and hands the request to the HTTP
 * client's queue. Early failures are reported on that queue too, so a caller that needs another
 * thread has to switch itself.
 */
#include "BugReportClient.h"

#include "core/AtomicFile.h"
#include "core/BundleInfo.h"
#include "core/Clock.h"
#include "core/Json.h"
#include "core/Logger.h"
#include "core/SerialQueue.h"
#include "crash/SystemIdentity.h"
#include "net/HTTPClient.h"
#include "net/URLPolicy.h"

#include <QFile>
#include <QJsonDocument>
#include <QLocale>
#include <QStringDecoder>
#include <mutex>
#include <unistd.h>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("BugReport"));
constexpr std::chrono::milliseconds kRequestTimeout{15000};

std::mutex environmentMutex;
// Made on first use, so static initialisation order does not matter. Callers hold environmentMutex
// while they use the reference.
BugReportClient::Environment& environment()
{
    static BugReportClient::Environment value;
    return value;
}

QString bundleValue(const QString& key)
{
    // A value of another type, such as a number, counts as missing and also gives "?".
    const QVariant value = platform::BundleInfo::main().value(key);
    return value.typeId() == QMetaType::QString ? value.toString() : QStringLiteral("?");
}

} // namespace

QString rawValue(BugReportKind kind)
{
    switch (kind) {
    case BugReportKind::userReport:
        return QStringLiteral("user_report");
    case BugReportKind::crash:
        return QStringLiteral("crash");
    case BugReportKind::hang:
        return QStringLiteral("hang");
    case BugReportKind::cpuException:
        return QStringLiteral("cpu_exception");
    case BugReportKind::diskWriteException:
        return QStringLiteral("disk_write_exception");
    }
    return {};
}

void BugReportClient::setEnvironment(Environment value)
{
    std::lock_guard lock(environmentMutex);
    environment() = std::move(value);
}

platform::Clock& BugReportClient::clock()
{
    // Only the pointer is read under the lock. The returned reference outlasts it, so a clock
    // given to setEnvironment() must live as long as it may be used.
    std::lock_guard lock(environmentMutex);
    return environment().clock ? *environment().clock : platform::Clock::system();
}

platform::net::HTTPClient& BugReportClient::httpClient()
{
    // For the life of the process, like the shared session it stands in for.
    static auto* queue = new platform::SerialQueue(QStringLiteral("com.kestrelon.app.BugReportClient"));
    // The client takes the queue by reference, so the queue is made first. Neither is ever
    // deleted, so callbacks may hold plain references to the client.
    static auto* client = new platform::net::HTTPClient(*queue);
    return *client;
}

std::optional<QString> BugReportClient::readAgentToken()
{
    std::function<std::optional<QString>()> locate;
    {
        // The function is copied under the lock and called after it is released: the mutex is not
        // recursive, so a locator that called setEnvironment() or clock() would otherwise
        // deadlock.
        std::lock_guard lock(environmentMutex);
        locate = environment().tokenFileURL;
    }
    const std::optional<QString> path = locate ? locate() : std::nullopt;
    if (!path)
        return std::nullopt;
    const std::optional<QByteArray> read = platform::readFileLimited(*path, 64 * 1024);
    if (!read)
        return std::nullopt;
    const QByteArray& bytes = *read;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = QString(decoder(bytes)).trimmed();
    // hasError() is meaningful only after the decoding above. Trimming has already removed the
    // line break that usually ends a token file, so "abc\n" passes as "abc", while "ab c" fails
    // the next check because a blank is 0x20.
    if (decoder.hasError() || text.isEmpty())
        return std::nullopt;
    // A line break or control character inside would split the header.
    for (const QChar c : text)
        if (c.unicode() < 0x21 || c.unicode() > 0x7e)
            return std::nullopt;
    return text;
}

std::optional<QUrl> BugReportClient::endpoint(const QString& path)
{
    std::function<QString()> base;
    {
        std::lock_guard lock(environmentMutex);
        base = environment().backendURL;
    }
    if (!base)
        return std::nullopt;
    // The configured base is used as written: a trailing "/" gives two slashes.
    const QUrl url(base() + path, QUrl::StrictMode);
    // The host test catches what still parses as a relative URL: an empty base leaves just
    // "/api/v1/bug-reports", which is valid but has no host.
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

QString BugReportClient::buildString()
{
    return bundleValue(QStringLiteral("CFBundleShortVersionString")) + QStringLiteral(" (") +
           bundleValue(QStringLiteral("CFBundleVersion")) + QLatin1Char(')');
}

QString BugReportClient::osVersion()
{
    const platform::crash::SystemIdentity system = platform::crash::SystemIdentity::current();
    return system.prettyName + QStringLiteral("; Linux ") + system.kernelRelease;
}

QJsonObject BugReportClient::hardwareInfo()
{
    QJsonObject hardware;
    // sysconf() gives -1 on failure, and the memory is then sent as 0. Otherwise 4194304 pages of
    // 4096 bytes give 17179869184.
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    hardware.insert(QStringLiteral("physicalMemory"),
                    qint64(pages > 0 && pageSize > 0 ? quint64(pages) * quint64(pageSize) : 0));
    // A failed query (-1) is raised to 1, as at least one processor is running this.
    hardware.insert(QStringLiteral("processorCount"), qint64(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN))));
    // The machine's model as the firmware names it; absent in containers and on most VMs.
    QFile model(QStringLiteral("/sys/devices/virtual/dmi/id/product_name"));
    if (model.open(QIODevice::ReadOnly)) {
        const QString name = QString::fromUtf8(model.read(256)).trimmed();
        if (!name.isEmpty())
            hardware.insert(QStringLiteral("model"), name);
    }
    return hardware;
}

void BugReportClient::send(BugReportKind kind, const std::optional<QString>& description,
                           const QJsonObject& extraContext, std::function<void(bool)> completion)
{
    // Callers of this form learn only yes or no; use sendReport() to tell the reasons apart.
    sendReport(kind, description, extraContext, [completion](BugReportOutcome outcome) {
        if (completion)
            completion(outcome == BugReportOutcome::accepted);
    });
}

void BugReportClient::sendReport(BugReportKind kind, const std::optional<QString>& description,
                                 const QJsonObject& extraContext,
                                 std::function<void(BugReportOutcome)> completion)
{
    // Takes completion by reference because it is used only during this call, but the queued
    // lambda holds its own copy, which outlives the call. Queuing also means the completion never
    // runs inside sendReport() itself.
    auto finish = [&completion](BugReportOutcome outcome) {
        if (completion)
            httpClient().queue().async([completion, outcome] { completion(outcome); });
    };
    // The first failing check decides the outcome: without a token the answer is notSignedIn, even
    // if the backend address is unusable as well.
    const std::optional<QString> token = readAgentToken();
    if (!token) {
        logger.error(QStringLiteral("No agent token — cannot send bug report"));
        return finish(BugReportOutcome::notSignedIn);
    }
    const std::optional<QUrl> url = endpoint(QStringLiteral("/api/v1/bug-reports"));
    if (!url)
        return finish(BugReportOutcome::noBackend);
    // Must stay ahead of the request below, which puts the token in a header.
    if (!platform::net::isAllowedURL(*url)) {
        logger.error(QStringLiteral("Bug report not sent: the backend address %1 is not https")
                         .arg(platform::net::redactedURL(*url)));
        return finish(BugReportOutcome::insecureBackend);
    }

    QJsonObject context{{QStringLiteral("hardware"), hardwareInfo()},
                        {QStringLiteral("locale"), QLocale::system().name()},
                        {QStringLiteral("captured_at"), platform::isoDateString(clock().now())}};
    // Inserted last, so a caller's entry replaces a standard one of the same name, for example its
    // own "captured_at".
    for (auto it = extraContext.begin(); it != extraContext.end(); ++it)
        context.insert(it.key(), it.value());
    const QJsonObject document{{QStringLiteral("kind"), rawValue(kind)},
                               {QStringLiteral("description"), description.value_or(QString())},
                               {QStringLiteral("build"), buildString()},
                               {QStringLiteral("os_version"), osVersion()},
                               {QStringLiteral("context"), context}};

    platform::net::HTTPRequest request;
    request.method = "POST";
    request.url = *url;
    // toLatin1() loses nothing here, since readAgentToken() lets through only characters from 0x21
    // to 0x7e.
    request.headers.append(std::pair<QByteArray, QByteArray>("Authorization", "Bearer " + token->toLatin1()));
    request.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
    request.body = QJsonDocument(document).toJson(QJsonDocument::Compact);
    request.timeout = kRequestTimeout;
    request.maxResponseBytes = 64 * 1024;
    const QString kindName = rawValue(kind);
    platform::net::HTTPClient& client = httpClient();
    // The lambda is mutable so that the request can be moved on rather than copied.
    client.queue().async([&client, request = std::move(request), kindName, completion]() mutable {
        client.send(std::move(request), [kindName, completion](const platform::net::HTTPResponse& response) {
            BugReportOutcome outcome = BugReportOutcome::rejected;
            // The transport error is tested first, since without an answer the status means
            // nothing. After that 204 is accepted, while 302 or 500 stays rejected.
            if (response.error != platform::net::HTTPError::None) {
                logger.error(QStringLiteral("Bug report POST error: %1").arg(response.errorString));
                outcome = BugReportOutcome::networkFailed;
            } else if (response.status >= 200 && response.status < 300) {
                logger.notice(QStringLiteral("Bug report sent (%1)").arg(kindName));
                outcome = BugReportOutcome::accepted;
            } else {
                logger.error(QStringLiteral("Bug report POST failed: %1")
                                 .arg(response.status > 0 ? response.status : -1));
            }
            if (completion)
                completion(outcome);
        });
    });
}
