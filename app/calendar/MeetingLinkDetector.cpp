/*
 * Finds meeting join links in free text and judges single URLs. Text is cut into http(s)
 * candidates by a regular expression, trimmed of punctuation and parsed strictly; a candidate then
 * qualifies by its scheme, by host and path together, or by host alone. A link behind the Outlook
 * protection host is judged by the URL it wraps. The text is searched for app schemes such as
 * "zoommtg:" only when no http(s) candidate qualifies. The tables and patterns are built on first
 * use and only read afterwards.
 */
#include "MeetingLinkDetector.h"

#include "core/Logger.h"

#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>
#include <array>

namespace MeetingLinkDetector {

namespace {

const platform::Logger& log()
{
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"),
                                         QStringLiteral("MeetingLinkDetector"));
    return logger;
}

const QSet<QString>& videoCallSchemes()
{
    static const QSet<QString> schemes{QStringLiteral("facetime"), QStringLiteral("facetime-audio"),
                                       QStringLiteral("skype"),    QStringLiteral("msteams"),
                                       QStringLiteral("zoommtg"),  QStringLiteral("zoomus"),
                                       QStringLiteral("webex")};
    return schemes;
}

// For hosts that need more than a host match: the path has to match as well.
struct PathRule
{
    QString host;
    QRegularExpression path;
};

const std::array<PathRule, 4>& meetingPathPatterns()
{
    static const auto ci = QRegularExpression::CaseInsensitiveOption;
    static const std::array<PathRule, 4> rules{{
        {QStringLiteral("teams.microsoft.com"),
         QRegularExpression(QStringLiteral("^/(l/meetup-join|meet)/"), ci)},
        {QStringLiteral("teams.live.com"), QRegularExpression(QStringLiteral("^/(l/meetup-join|meet)/"), ci)},
        {QStringLiteral("zoom.us"), QRegularExpression(QStringLiteral("^/(j|my|w|webinar)/"), ci)},
        {QStringLiteral("webex.com"),
         QRegularExpression(QStringLiteral("^/(meet/|wbxmjs/|webappng/.*meeting/|.*/j\\.php)"), ci)},
    }};
    return rules;
}

const QStringList& hostOnlyMatch()
{
    static const QStringList hosts{QStringLiteral("meet.google.com"), QStringLiteral("whereby.com"),
                                   QStringLiteral("hopin.com"),       QStringLiteral("gotomeet.me"),
                                   QStringLiteral("gotomeeting.com"), QStringLiteral("bluejeans.com"),
                                   QStringLiteral("meet.jit.si"),     QStringLiteral("chime.aws"),
                                   QStringLiteral("around.co"),       QStringLiteral("facetime.apple.com")};
    return hosts;
}

// The leading dot demands a subdomain, so the bare domain itself does not count as a wrapper.
const QString kProtectionSuffix = QStringLiteral(".safelinks.protection.outlook.com");

// The added dot keeps the match on a label boundary: "us02web.zoom.us" belongs to "zoom.us",
// "notzoom.us" does not. The comparison is case-sensitive, so callers pass the host in lower case.
bool hostMatches(const QString& host, const QString& domain)
{
    return host == domain || host.endsWith(QLatin1Char('.') + domain);
}

const QRegularExpression& candidatePattern()
{
    // Quotes, angle brackets and ")" end a link, so one inside an HTML attribute or in parentheses
    // stops where it should.
    static const QRegularExpression pattern(QStringLiteral("https?://[^\\s<>\"')]+"));
    return pattern;
}

const QRegularExpression& callSchemePattern()
{
    // For "facetime-audio:x" the first alternative fails at the colon and the engine goes on to
    // the longer one, so the order of these two does not matter.
    static const QRegularExpression pattern(
        QStringLiteral("(?:facetime|facetime-audio|skype|msteams|zoommtg|zoomus|webex):[^\\s<>\"']+"));
    return pattern;
}

QString trimmed(QString text)
{
    static const QString trim = QStringLiteral(".,;:!?]");
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && trim.contains(text.at(start)))
        ++start;
    while (end > start && trim.contains(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

// A relative reference such as "a/b" is a valid QUrl, hence the separate test for a scheme.
std::optional<QUrl> parse(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}

} // namespace

bool isMeetingURLPlain(const QUrl& url)
{
    const QString host = url.host().toLower();
    if (host.isEmpty())
        return false;
    for (const PathRule& rule : meetingPathPatterns()) {
        // The first matching host settles the answer: "us02web.zoom.us/j/123" is a meeting,
        // "zoom.us/pricing" is refused here without a look at the host-only list.
        if (hostMatches(host, rule.host))
            return rule.path.match(url.path(QUrl::FullyDecoded)).hasMatch();
    }
    for (const QString& domain : hostOnlyMatch())
        if (hostMatches(host, domain))
            return true;
    return false;
}

// Takes the first "url", "u" or "target" item whose value parses, and unwraps one level only.
// Empty or unparsable values are passed over in favour of a later item. The outer host is not
// checked here; isMeetingURL does that before calling.
std::optional<QUrl> unwrapRewriter(const QUrl& url)
{
    if (!url.hasQuery())
        return std::nullopt;
    const QUrlQuery query(url);
    // The wrapped link is percent-encoded inside the query, so "https%3A%2F%2Fzoom.us" must be
    // decoded before it can be parsed.
    for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
        const QString key = name.toLower();
        if (key != QLatin1String("url") && key != QLatin1String("u") && key != QLatin1String("target"))
            continue;
        if (value.isEmpty())
            continue;
        const std::optional<QUrl> wrapped = parse(value);
        if (!wrapped)
            continue;
        const QString outer = url.host().isEmpty() ? QStringLiteral("?") : url.host();
        const QString inner = wrapped->host().isEmpty() ? QStringLiteral("?") : wrapped->host();
        log().notice(QStringLiteral("unwrapped rewriter URL host=%1 → %2").arg(outer, inner));
        return wrapped;
    }
    return std::nullopt;
}

bool isMeetingURL(const QUrl& url)
{
    // Has to come before the host test, because app links such as "facetime:name" have no host and
    // would be refused there.
    if (!url.scheme().isEmpty() && videoCallSchemes().contains(url.scheme().toLower()))
        return true;
    const QString host = url.host().toLower();
    if (host.isEmpty())
        return false;
    if (host.endsWith(kProtectionSuffix)) {
        // Once something is unwrapped, the inner URL alone decides. If nothing can be unwrapped,
        // the outer host is tested below and matches neither table.
        if (const std::optional<QUrl> wrapped = unwrapRewriter(url))
            return isMeetingURLPlain(*wrapped);
    }
    return isMeetingURLPlain(url);
}

QList<QUrl> allCandidateURLs(const QString& text)
{
    QList<QUrl> urls;
    auto it = candidatePattern().globalMatch(text);
    while (it.hasNext()) {
        if (const std::optional<QUrl> url = parse(trimmed(it.next().captured(0))))
            urls << *url;
    }
    return urls;
}

std::optional<QUrl> firstMeetingURL(const QString& text)
{
    for (const QUrl& url : allCandidateURLs(text))
        if (isMeetingURL(url))
            return url;
    // Reached only when no web link qualified, so a web link wins even over an app link that
    // stands earlier in the text.
    const QRegularExpressionMatch match = callSchemePattern().match(text);
    if (match.hasMatch())
        return parse(match.captured(0));
    return std::nullopt;
}

} // namespace MeetingLinkDetector
