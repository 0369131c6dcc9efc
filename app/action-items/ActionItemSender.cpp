#include "ActionItemSender.h"

#include "FeatureCounterStore.h"
#include "MSGraphTokenStore.h"
#include "webauth/DesktopOpener.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>
#include <QMap>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <cstring>

namespace {

ActionItemSender::URLOpener& opener()
{
    static ActionItemSender::URLOpener o;
    return o;
}

std::function<std::optional<QString>()>& ownAddressSource()
{
    static std::function<std::optional<QString>()> s;
    return s;
}

QString& host()
{
    static QString h = QStringLiteral("outlook.office.com");
    return h;
}

bool open(const QByteArray& encoded, std::function<void()> failedLater)
{
    const QUrl url = QUrl::fromEncoded(encoded, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    if (opener())
        return opener()(url);
    return platform::openWithDesktop(url, std::move(failedLater));
}

// RFC 3986 percent-encoding of UTF-8 bytes: unreserved characters and `keep` stay as they are.
QByteArray percentEncode(const QString& text, const char* keep)
{
    QByteArray out;
    const QByteArray utf8 = text.toUtf8();
    static const char hex[] = "0123456789ABCDEF";
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || (c < 0x80 && c != 0 && std::strchr(keep, ch))) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// A path keeps the sub-delimiters but "+", and ":", "@", "/".
QByteArray encodePath(const QString& text)
{
    return percentEncode(text, "!$&'()*,;=:@/");
}

// A query value keeps the query characters but "&" (which would end it) and "+" (which
// form-decoding readers, Outlook on the web among them, turn into a space).
QByteArray encodeQueryValue(const QString& text)
{
    return percentEncode(text, "!$'()*,;=:@/?");
}

int graphemeCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

QString firstGraphemes(const QString& text, int n)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < n; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            break;
        end = next;
    }
    return text.left(end);
}

} // namespace

namespace ActionItemSender {

QString cutSubjectText(const QString& text, int limit)
{
    if (graphemeCount(text) <= limit)
        return text;
    return firstGraphemes(text, limit - 3) + QStringLiteral("\u2026");
}

QString meetingTitle(const std::vector<ActionItem>& items, const std::optional<CalendarEvent>& event)
{
    if (event) {
        const QString title = event->title.trimmed();
        if (!title.isEmpty())
            return title;
    }
    // The most frequent title; among equally frequent ones, the first seen.
    QStringList order;
    QMap<QString, int> counts;
    for (const ActionItem& item : items) {
        if (!item.meetingTitle)
            continue;
        const QString title = item.meetingTitle->trimmed();
        if (title.isEmpty())
            continue;
        if (!counts.contains(title))
            order << title;
        ++counts[title];
    }
    QString best;
    int bestCount = 0;
    for (const QString& title : order) {
        if (counts.value(title) > bestCount) {
            best = title;
            bestCount = counts.value(title);
        }
    }
    return best;
}

QString composeSubject(const std::vector<ActionItem>& items, const std::optional<CalendarEvent>& event)
{
    if (items.size() == 1)
        return QStringLiteral("Action item: ") + cutSubjectText(items.front().text);
    const QString title = meetingTitle(items, event);
    return title.isEmpty() ? QStringLiteral("Action items") : QStringLiteral("Action items from ") + title;
}

QString composeBody(const std::vector<ActionItem>& items, const std::optional<CalendarEvent>& event)
{
    const QString title = meetingTitle(items, event);
    const QDateTime when = event ? event->startsAt : QDateTime::currentDateTime();
    const QString date = QLocale().toString(when.toLocalTime().date(), QStringLiteral("MMM d"));
    QString header;
    if (items.size() == 1)
        header = title.isEmpty() ? QStringLiteral("Action item:")
                                 : QStringLiteral("Action item from ") + title + ':';
    else
        header = title.isEmpty()
                     ? QStringLiteral("Action items (") + date + QStringLiteral("):")
                     : QStringLiteral("Action items from ") + title + QStringLiteral(" \u00B7 ") + date + ':';
    QStringList lines;
    for (const ActionItem& item : items)
        lines << QStringLiteral("- ") + item.text;
    return header + QStringLiteral("\n\n") + lines.join('\n') +
           QStringLiteral("\n\n\u2014\nCaptured with kestrelon.");
}

bool isPlainAddress(const QString& address)
{
    // A dot-atom local part and a domain of letters, digits and hyphens: no spaces, quotes,
    // brackets, "," or ";" that a mail program would read as more than one recipient.
    static const QRegularExpression pattern(
        QStringLiteral("^[\\p{L}\\p{N}!#$%&'*+/=?^_`{|}~-]+(\\.[\\p{L}\\p{N}!#$%&'*+/=?^_`{|}~-]+)*"
                       "@[\\p{L}\\p{N}]([\\p{L}\\p{N}-]*[\\p{L}\\p{N}])?(\\.[\\p{L}\\p{N}]([\\p{L}\\p{N}-]*["
                       "\\p{L}\\p{N}])?)*$"),
        QRegularExpression::UseUnicodePropertiesOption);
    return address.size() <= 320 && pattern.match(address).hasMatch();
}

QStringList composeRecipients(const std::optional<CalendarEvent>& event)
{
    if (!event)
        return {};
    std::optional<QString> own;
    if (ownAddressSource()) {
        own = ownAddressSource()();
    } else if (const std::optional<MSGraphTokenBundle> bundle = MSGraphTokenStore::load()) {
        own = bundle->account.email;
    }
    const QString me = own.value_or(QString()).toLower();
    QStringList recipients;
    for (const Attendee& attendee : event->attendees) {
        if (!attendee.email)
            continue;
        const QString address = attendee.email->trimmed();
        if (address.isEmpty() || (!me.isEmpty() && address.toLower() == me) || !isPlainAddress(address))
            continue;
        recipients << address;
    }
    return recipients;
}

QByteArray mailtoURL(const QStringList& recipients, const QString& subject, const QString& body)
{
    QByteArrayList path;
    for (const QString& recipient : recipients)
        path << encodePath(recipient);
    return QByteArrayLiteral("mailto:") + path.join(',') + QByteArrayLiteral("?subject=") +
           encodeQueryValue(subject) + QByteArrayLiteral("&body=") + encodeQueryValue(body);
}

QByteArray outlookWebURL(const QStringList& recipients, const QString& subject, const QString& body)
{
    QByteArray url =
        QByteArrayLiteral("https://") + QUrl::toAce(host()) + QByteArrayLiteral("/mail/deeplink/compose?");
    if (!recipients.isEmpty()) {
        QByteArrayList to;
        for (const QString& recipient : recipients)
            to << encodeQueryValue(recipient);
        url += QByteArrayLiteral("to=") + to.join(';') + '&';
    }
    return url + QByteArrayLiteral("subject=") + encodeQueryValue(subject) + QByteArrayLiteral("&body=") +
           encodeQueryValue(body);
}

QString clipboardText(const QStringList& recipients, const QString& subject, const QString& body)
{
    QString text;
    if (!recipients.isEmpty())
        text = QStringLiteral("To: ") + recipients.join(QStringLiteral(", ")) + '\n';
    return text + QStringLiteral("Subject: ") + subject + QStringLiteral("\n\n") + body;
}

bool sendViaMailto(const QStringList& recipients, const QString& subject, const QString& body,
                   std::function<void()> failedLater)
{
    return open(mailtoURL(recipients, subject, body), std::move(failedLater));
}

bool sendViaOutlookWeb(const QStringList& recipients, const QString& subject, const QString& body,
                       std::function<void()> failedLater)
{
    if (host().isEmpty() || QUrl::toAce(host()).isEmpty())
        return false;
    return open(outlookWebURL(recipients, subject, body), std::move(failedLater));
}

bool sendViaClipboard(const QStringList& recipients, const QString& subject, const QString& body)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QString text = clipboardText(recipients, subject, body);
    clipboard->clear();
    clipboard->setText(text);
    return clipboard->text() == text;
}

bool send(const std::vector<ActionItem>& items, const std::optional<CalendarEvent>& event)
{
    if (items.empty())
        return false;
    const QString subject = composeSubject(items, event);
    const QString body = composeBody(items, event);
    const QStringList recipients = composeRecipients(event);
    bool handedOff = false;
    switch (MeetingPreference::wrapUpComposeMethod()) {
    case MeetingPreference::WrapUpComposeMethod::mailto:
        handedOff = sendViaMailto(recipients, subject, body);
        break;
    case MeetingPreference::WrapUpComposeMethod::outlookWeb:
        handedOff = sendViaOutlookWeb(recipients, subject, body);
        break;
    case MeetingPreference::WrapUpComposeMethod::clipboard:
        handedOff = sendViaClipboard(recipients, subject, body);
        break;
    }
    // A draft no mail program, browser or clipboard took was not sent.
    if (handedOff)
        FeatureCounterStore::shared().increment(FeatureCounter::actionItemsSent, 1);
    return handedOff;
}

QString outlookWebHost()
{
    return host();
}

void setOutlookWebHost(const QString& h)
{
    host() = h;
}

void setURLOpenerForTesting(URLOpener o)
{
    opener() = std::move(o);
}

void setOwnAddressSourceForTesting(std::function<std::optional<QString>()> source)
{
    ownAddressSource() = std::move(source);
}

} // namespace ActionItemSender
