/*
 * Fills in the text of weather widgets by fetching their URLs. enrich() collects the eligible
 * widgets, runs all fetches in parallel on a worker thread and waits for it, then writes each text
 * back by the widget's index. runFetches() applies the size limit, the redirect check and the
 * shared deadline, and weatherText() decides whether a finished answer counts. A fetch that fails
 * leaves its widget as it was.
 */
#include "WeatherFetch.h"

#include "net/HTTPClient.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>
#include <memory>
#include <optional>
#include <vector>

namespace WeatherFetch {

bool isFetchableURL(const QUrl& url, const Options& options)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"https")
        return true;
    if (scheme == u"http" && options.allowLoopbackHTTP) {
        const QString host = url.host();
        return host == u"localhost" || QHostAddress(host).isLoopback();
    }
    return false;
}

namespace {

// One request and its outcome. index is the widget's position in the array, by which enrich() puts
// the text back; text stays empty unless the answer was accepted. The signal handlers keep
// pointers to these objects, so the vector must not grow once runFetches() has started.
struct Fetch
{
    int index = 0;
    QUrl url;
    QNetworkReply* reply = nullptr;
    QByteArray body;
    bool tooLarge = false;
    bool done = false;
    std::optional<QString> text;
};

std::optional<QString> weatherText(const Fetch& fetch)
{
    QNetworkReply* reply = fetch.reply;
    if (fetch.tooLarge || reply->error() != QNetworkReply::NoError)
        return std::nullopt;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An error page is not a weather line.
    if (status < 200 || status > 299)
        return std::nullopt;
    // Invalid UTF-8 drops the answer as a whole instead of letting replacement characters into the
    // text.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(fetch.body);
    if (decoder.hasError())
        return std::nullopt;
    return text.trimmed();
}

// Runs every fetch at once on the calling thread's own event loop, until all have ended or the
// deadline has passed.
void runFetches(std::vector<Fetch>& fetches, const Options& options)
{
    QNetworkAccessManager network;
    // Under this policy a redirect waits until redirectAllowed is emitted, which lets the handler
    // below check each target before it is requested.
    network.setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
    QEventLoop loop;
    int pending = 0;

    for (Fetch& fetch : fetches) {
        Fetch* f = &fetch;
        QNetworkRequest request(f->url);
        request.setMaximumRedirectsAllowed(5);
        f->reply = network.get(request);
        platform::net::boundReadBuffer(f->reply);
        QObject::connect(f->reply, &QNetworkReply::redirected, f->reply, [f, &options](const QUrl& target) {
            if (isFetchableURL(target, options)) {
                emit f->reply->redirectAllowed();
                platform::net::boundReadBuffer(f->reply);
            } else {
                f->reply->abort();
            }
        });
        QObject::connect(f->reply, &QNetworkReply::metaDataChanged, f->reply, [f, &options] {
            // A declared length over the limit ends the fetch before its body is collected; a
            // missing header leaves the check to readyRead.
            const QVariant length = f->reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > options.maxBodyBytes) {
                f->tooLarge = true;
                f->reply->abort();
            }
        });
        QObject::connect(f->reply, &QNetworkReply::readyRead, f->reply, [f, &options] {
            f->body += f->reply->readAll();
            // With the default limit a body of 1024 bytes is kept and one of 1025 is dropped.
            if (f->body.size() > options.maxBodyBytes) {
                // Set before abort(), which emits finished at once: the handler must already see
                // that the body is too large.
                f->tooLarge = true;
                f->reply->abort();
            }
        });
        QObject::connect(f->reply, &QNetworkReply::finished, f->reply, [f, &pending, &loop] {
            // Keeps pending from being counted down twice for one fetch.
            if (f->done)
                return;
            f->done = true;
            // Picks up what was still buffered at the end; an aborted reply is closed and has
            // nothing to read.
            if (!f->tooLarge && f->reply->isOpen())
                f->body += f->reply->readAll();
            f->text = weatherText(*f);
            if (--pending == 0)
                loop.quit();
        });
        ++pending;
    }

    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(int(options.deadline.count()));
    loop.exec();

    for (Fetch& fetch : fetches) {
        // Past the deadline: this one publishes without weather.
        fetch.done = true;
        // Disconnected first, because abort() emits finished and the handler would otherwise run
        // again. Texts already taken from fetches that ended in time are kept.
        QObject::disconnect(fetch.reply, nullptr, nullptr, nullptr);
        fetch.reply->abort();
        delete fetch.reply;
        fetch.reply = nullptr;
    }
}

} // namespace

QJsonObject enrich(const QJsonObject& config, const Options& options)
{
    const QJsonValue widgetsValue = config.value(QStringLiteral("widgets"));
    if (config.isEmpty() || !widgetsValue.isArray())
        return config;
    QJsonArray widgets = widgetsValue.toArray();
    // A single entry that is not an object leaves the whole configuration untouched, with nothing
    // fetched.
    for (const QJsonValue& widget : widgets) {
        if (!widget.isObject())
            return config;
    }

    std::vector<Fetch> fetches;
    for (int i = 0; i < widgets.size(); ++i) {
        const QJsonObject widget = widgets.at(i).toObject();
        if (widget.value(QStringLiteral("kind")) != QJsonValue(QStringLiteral("weather")))
            continue;
        const QJsonObject settings = widget.value(QStringLiteral("config")).toObject();
        const QJsonValue urlValue = settings.value(QStringLiteral("url"));
        if (settings.isEmpty() || !urlValue.isString())
            continue;
        // Strict parsing refuses a malformed address rather than repairing it.
        const QUrl url(urlValue.toString(), QUrl::StrictMode);
        if (!isFetchableURL(url, options))
            continue;
        Fetch fetch;
        fetch.index = i;
        fetch.url = url;
        fetches.push_back(std::move(fetch));
    }
    if (fetches.empty())
        return config;

    // The fetches get a thread of their own: an event loop nested in the caller's would run
    // the caller's other queued work in the middle of this one.
    std::unique_ptr<QThread> worker(QThread::create([&fetches, &options] { runFetches(fetches, options); }));
    worker->start();
    // The worker uses fetches and options by reference, so this function must not go on before it
    // ends. The wait has no limit of its own; the deadline in runFetches() bounds it.
    worker->wait();

    for (const Fetch& fetch : fetches) {
        if (!fetch.text)
            continue;
        // Qt's JSON values are copies, so the changed settings go back into the widget and the
        // widget back into the array.
        QJsonObject widget = widgets.at(fetch.index).toObject();
        QJsonObject settings = widget.value(QStringLiteral("config")).toObject();
        settings.insert(QStringLiteral("weather_text"), *fetch.text);
        widget.insert(QStringLiteral("config"), settings);
        widgets.replace(fetch.index, widget);
    }

    QJsonObject result = config;
    result.insert(QStringLiteral("widgets"), widgets);
    return result;
}

} // namespace WeatherFetch
