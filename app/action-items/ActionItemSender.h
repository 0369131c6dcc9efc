#pragma once

#include "ActionItem.h"
#include "CalendarEvent.h"
#include "MeetingPreference.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>
#include <vector>

// Turns action items into an e-mail draft and hands it to the user's mail program (a mailto:
// link), to Outlook on the web (its compose link, in the browser) or to the clipboard, as the
// "Send wrap-ups via" preference says. Nothing is sent from here, and the list is not touched.
// Main thread.
namespace ActionItemSender {
// False when the draft reached no mail program, browser or clipboard (nothing to send, or the
// desktop took nothing), so that the caller can tell the user.
bool send(const std::vector<ActionItem>& items, const std::optional<CalendarEvent>& event);

QString meetingTitle(const std::vector<ActionItem>& items, const std::optional<CalendarEvent>& event);
QString composeSubject(const std::vector<ActionItem>& items, const std::optional<CalendarEvent>& event);
QString composeBody(const std::vector<ActionItem>& items, const std::optional<CalendarEvent>& event);
// The attendees' addresses in invitation order, without the signed-in Microsoft account's and
// without anything that is not one plain address (a "," or ";" inside would add recipients).
QStringList composeRecipients(const std::optional<CalendarEvent>& event);
bool isPlainAddress(const QString& address);

// The exact links handed to the desktop. Every value is percent-encoded as UTF-8; "+" is written
// %2B so that no reader takes it for a space.
QByteArray mailtoURL(const QStringList& recipients, const QString& subject, const QString& body);
QByteArray outlookWebURL(const QStringList& recipients, const QString& subject, const QString& body);
QString clipboardText(const QStringList& recipients, const QString& subject, const QString& body);

// Each says whether the desktop took the draft. The desktop's opener may find no program for it
// only after it started: failedLater then runs on the calling thread.
bool sendViaMailto(const QStringList& recipients, const QString& subject, const QString& body,
                   std::function<void()> failedLater = {});
bool sendViaOutlookWeb(const QStringList& recipients, const QString& subject, const QString& body,
                       std::function<void()> failedLater = {});
bool sendViaClipboard(const QStringList& recipients, const QString& subject, const QString& body);

QString outlookWebHost(); // "outlook.office.com" unless set
void setOutlookWebHost(const QString& host);

// The desktop's URL opener (platform::openWithDesktop) unless replaced; tests restore it with {}.
using URLOpener = std::function<bool(const QUrl&)>;
void setURLOpenerForTesting(URLOpener opener);
// The signed-in Microsoft account's address source (MSGraphTokenStore) unless replaced.
void setOwnAddressSourceForTesting(std::function<std::optional<QString>()> source);

// Text cut to at most `limit` user-perceived characters: the first limit - 3 and "…".
QString cutSubjectText(const QString& text, int limit = 60);
} // namespace ActionItemSender
