#pragma once

#include "Event.h"

#include <QString>

namespace platform::crash {

// Whether a header carries credentials or session state; the name in any letter case.
bool isSensitiveHeader(const QString& name);

// Replaces e-mail addresses, bearer and basic credentials, secret-looking query values,
// credential headers written into text, API keys and web tokens.
QString scrubText(const QString& text);

// The URL without user info, query and fragment.
QString scrubURL(const QString& url);

// Everything of the event that may carry a secret or personal data from free text: headers,
// the request's query and cookies, the message, the exception, breadcrumbs and extra data.
// The user object is left as the caller set it.
void scrubEvent(Event& event);

} // namespace platform::crash
