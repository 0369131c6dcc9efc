#pragma once

#include "text/AttributedString.h"

#include <QUrl>

class QTextDocument;

namespace platform::text {

// Links that come from models, invites or scripts open only with these schemes.
bool isOpenableLink(const QString& url);
bool isOpenableLink(const QUrl& url);

// Replaces the document's content. Line feeds, carriage returns and U+2029 end paragraphs (a
// paragraph takes the style of its first character); U+2028 breaks a line. Only openable links
// become anchors: any other link shows as its text. Nothing is ever loaded from a URL.
void setDocumentContent(QTextDocument& document, const AttributedString& text);

// The plain text of a document range with Qt's separators turned back into line breaks.
QString plainText(const QTextDocument& document, int start, int end);

} // namespace platform::text
