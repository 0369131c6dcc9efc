#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

// Finds the join link of an online meeting in calendar data. Stateless; any thread.
namespace MeetingLinkDetector {

// The first meeting join link in the text, as written (a protected link stays protected).
std::optional<QUrl> firstMeetingURL(const QString& text);
// Whether one URL is a meeting join link.
bool isMeetingURL(const QUrl& url);
// Every http(s) link in the text, in order, qualifying or not.
QList<QUrl> allCandidateURLs(const QString& text);

bool isMeetingURLPlain(const QUrl& url);
std::optional<QUrl> unwrapRewriter(const QUrl& url);

} // namespace MeetingLinkDetector
