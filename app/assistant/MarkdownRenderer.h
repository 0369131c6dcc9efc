#pragma once

#include "text/AttributedString.h"

#include <QColor>
#include <QFont>

// Markdown to styled text, every font, size and colour derived from one base font and colour.
// Links and images become links only for http, https and mailto; others show as their text.
namespace MarkdownRenderer {

platform::text::AttributedString render(const QString& markdown, const QFont& baseFont, const QColor& color);

} // namespace MarkdownRenderer
