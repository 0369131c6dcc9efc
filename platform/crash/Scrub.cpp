/*
 * Masks or drops text in a crash event that looks like a credential or an e-mail address, changing
 * the event in place. scrubEvent walks the event and hands free text to scrubText, the request's
 * address to scrubURL and nested data to scrubJson, which recurses and sends its strings back to
 * scrubText. scrubText runs one shared, ordered table of patterns, each over the result of the one
 * before. isSensitiveHeader decides by name alone, and serves both request headers and JSON keys.
 */
#include "Scrub.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QUrl>
#include <array>

namespace platform::crash {

namespace {

const QString kRedacted = QStringLiteral("[redacted]");

struct Rule
{
    QRegularExpression pattern;
    QString replacement;
};

const std::vector<Rule>& rules()
{
    // Built on the first call and kept for the life of the process, so the patterns aren't set up
    // again for each text.
    static const std::vector<Rule> list = [] {
        const auto ci = QRegularExpression::CaseInsensitiveOption;
        std::vector<Rule> r;
        // Credential headers quoted in a message: everything to the end of the line.
        r.push_back(
            {QRegularExpression(QStringLiteral("\\b(proxy-authorization|authorization|set-cookie|cookie|"
                                               "x-api-key|api-key|x-auth-token)(\\s*[:=]\\s*)[^\\r\\n]+"),
                                ci),
             QStringLiteral("\\1\\2[redacted]")});
        r.push_back({QRegularExpression(QStringLiteral("\\b(bearer|basic)\\s+[A-Za-z0-9._~+/=-]+"), ci),
                     QStringLiteral("\\1 [redacted]")});
        // The character before the name is captured and put back, and the value ends at an
        // ampersand, white space or a quote: "?code=abc&x=1" becomes "?code=[redacted]&x=1".
        r.push_back(
            {QRegularExpression(QStringLiteral("([?&;\\s\"']|^)((?:access_|refresh_|id_|agent_)?token|"
                                               "api[_-]?key|apikey|password|passwd|secret|"
                                               "client_secret|code|sig|signature|auth)(=)[^&\\s\"']+"),
                                ci),
             QStringLiteral("\\1\\2\\3[redacted]")});
        // At least twelve characters must follow the prefix, so a short word such as "sk-test"
        // stays readable.
        r.push_back({QRegularExpression(QStringLiteral("\\bsk-[A-Za-z0-9_-]{12,}")), kRedacted});
        r.push_back({QRegularExpression(
                         QStringLiteral("\\beyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]+")),
                     kRedacted});
        r.push_back({QRegularExpression(QStringLiteral(
                         "[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*\\.[A-Za-z]{2,}")),
                     QStringLiteral("[email]")});
        return r;
    }();
    return list;
}

QJsonValue scrubJson(const QJsonValue& value)
{
    if (value.isString())
        return scrubText(value.toString());
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue& item : value.toArray())
            out.append(scrubJson(item));
        return out;
    }
    if (value.isObject()) {
        QJsonObject out;
        const QJsonObject object = value.toObject();
        // A sensitive key loses its whole value, nested arrays and objects included, while the key
        // itself stays in the result.
        for (auto it = object.begin(); it != object.end(); ++it)
            out.insert(it.key(), isSensitiveHeader(it.key()) ? QJsonValue(kRedacted) : scrubJson(it.value()));
        return out;
    }
    return value;
}

} // namespace

bool isSensitiveHeader(const QString& name)
{
    static const std::array<QLatin1String, 8> names{
        QLatin1String("authorization"), QLatin1String("proxy-authorization"), QLatin1String("cookie"),
        QLatin1String("set-cookie"),    QLatin1String("x-api-key"),           QLatin1String("api-key"),
        QLatin1String("x-auth-token"),  QLatin1String("x-csrf-token")};
    // Whole names are compared after trimming, so " Cookie " matches but "cookie-count" doesn't.
    const QString trimmed = name.trimmed();
    for (const QLatin1String& sensitive : names)
        if (trimmed.compare(sensitive, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QString scrubText(const QString& text)
{
    QString out = text;
    for (const Rule& rule : rules())
        out.replace(rule.pattern, rule.replacement);
    return out;
}

QString scrubURL(const QString& url)
{
    QUrl parsed(url);
    // Text that doesn't parse as a URL still goes through the patterns instead of being returned
    // as it came.
    if (!parsed.isValid())
        return scrubText(url);
    // A null string removes a part together with its separator, so no bare "@", "?" or "#" is left
    // behind.
    parsed.setUserInfo(QString());
    parsed.setQuery(QString());
    parsed.setFragment(QString());
    return parsed.toString(QUrl::FullyEncoded);
}

void scrubEvent(Event& event)
{
    if (event.request) {
        Request& request = *event.request;
        QList<std::pair<QString, QString>> kept;
        // Sensitive headers are left out here, name included, whereas scrubJson keeps the key and
        // masks the value.
        for (const auto& header : request.headers)
            if (!isSensitiveHeader(header.first))
                kept.append({header.first, scrubText(header.second)});
        request.headers = kept;
        request.url = scrubURL(request.url);
        request.queryString.clear();
        request.cookies.clear();
    }
    event.message = scrubText(event.message);
    event.exceptionValue = scrubText(event.exceptionValue);
    for (Breadcrumb& crumb : event.breadcrumbs) {
        crumb.message = scrubText(crumb.message);
        // scrubJson returns an object for an object, so toObject can't turn the data into an empty
        // map.
        crumb.data = scrubJson(QJsonObject::fromVariantMap(crumb.data)).toObject().toVariantMap();
    }
    event.extra = scrubJson(event.extra).toObject();
    for (auto it = event.tags.begin(); it != event.tags.end(); ++it)
        it.value() = scrubText(it.value());
}

} // namespace platform::crash
