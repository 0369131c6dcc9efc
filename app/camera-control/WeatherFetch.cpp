#include "WeatherFetch.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringDecoder>
#include <QTimer>
#include <memory>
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

struct Fetch
{
    int index = 0;
    QNetworkReply* reply = nullptr;
    QByteArray body;
    bool tooLarge = false;
    bool done = false;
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
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(fetch.body);
    if (decoder.hasError())
        return std::nullopt;
    return text.trimmed();
}

} // namespace

QJsonObject enrich(const QJsonObject& config, const Options& options)
{
    const QJsonValue widgetsValue = config.value(QStringLiteral("widgets"));
    if (config.isEmpty() || !widgetsValue.isArray())
        return config;
    QJsonArray widgets = widgetsValue.toArray();
    for (const QJsonValue& widget : widgets) {
        if (!widget.isObject())
            return config;
    }

    QNetworkAccessManager network;
    network.setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
    QEventLoop loop;
    std::vector<std::unique_ptr<Fetch>> fetches;
    int pending = 0;

    for (int i = 0; i < widgets.size(); ++i) {
        const QJsonObject widget = widgets.at(i).toObject();
        if (widget.value(QStringLiteral("kind")) != QJsonValue(QStringLiteral("weather")))
            continue;
        const QJsonObject settings = widget.value(QStringLiteral("config")).toObject();
        const QJsonValue urlValue = settings.value(QStringLiteral("url"));
        if (settings.isEmpty() || !urlValue.isString())
            continue;
        const QUrl url(urlValue.toString(), QUrl::StrictMode);
        if (!isFetchableURL(url, options))
            continue;

        auto fetch = std::make_unique<Fetch>();
        fetch->index = i;
        QNetworkRequest request(url);
        request.setMaximumRedirectsAllowed(5);
        fetch->reply = network.get(request);
        Fetch* f = fetch.get();
        QObject::connect(f->reply, &QNetworkReply::redirected, f->reply, [f, &options](const QUrl& target) {
            if (isFetchableURL(target, options))
                emit f->reply->redirectAllowed();
            else
                f->reply->abort();
        });
        QObject::connect(f->reply, &QNetworkReply::metaDataChanged, f->reply, [f, &options] {
            const QVariant length = f->reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > options.maxBodyBytes) {
                f->tooLarge = true;
                f->reply->abort();
            }
        });
        QObject::connect(f->reply, &QNetworkReply::readyRead, f->reply, [f, &options] {
            f->body += f->reply->readAll();
            if (f->body.size() > options.maxBodyBytes) {
                f->tooLarge = true;
                f->reply->abort();
            }
        });
        QObject::connect(f->reply, &QNetworkReply::finished, f->reply, [f, &pending, &loop] {
            if (f->done)
                return;
            f->done = true;
            if (!f->tooLarge && f->reply->isOpen())
                f->body += f->reply->readAll();
            if (--pending == 0)
                loop.quit();
        });
        ++pending;
        fetches.push_back(std::move(fetch));
    }

    if (pending > 0) {
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        deadline.start(int(options.deadline.count()));
        loop.exec();
    }

    for (const auto& fetch : fetches) {
        if (!fetch->done) {
            // Past the deadline: this one publishes without weather.
            fetch->done = true;
            fetch->reply->abort();
            continue;
        }
        if (const auto text = weatherText(*fetch)) {
            QJsonObject widget = widgets.at(fetch->index).toObject();
            QJsonObject settings = widget.value(QStringLiteral("config")).toObject();
            settings.insert(QStringLiteral("weather_text"), *text);
            widget.insert(QStringLiteral("config"), settings);
            widgets.replace(fetch->index, widget);
        }
    }

    // The replies go before the fetch records their handlers point to.
    for (const auto& fetch : fetches) {
        QObject::disconnect(fetch->reply, nullptr, nullptr, nullptr);
        delete fetch->reply;
    }

    QJsonObject result = config;
    result.insert(QStringLiteral("widgets"), widgets);
    return result;
}

} // namespace WeatherFetch
