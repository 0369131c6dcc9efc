#pragma once

#include <QUrl>

namespace platform::net {

// Where requests may go: https anywhere; plain http only to a loopback host, and only when
// loopback http was allowed (test peers). Nothing else: no file:, no ftp:, no data:.
bool isAllowedURL(const QUrl& url);

// Plain http to loopback hosts. Off in the application; tests turn it on, and so does the
// environment variable KESTRELON_TEST_ALLOW_LOOPBACK_HTTP=1 for processes a test starts.
void setLoopbackHTTPAllowed(bool allowed);
bool isLoopbackHTTPAllowed();

// The URL as it may appear in a log line: scheme, host and port only (paths and queries can
// carry tokens, passcodes or personal data).
QString redactedURL(const QUrl& url);

} // namespace platform::net
