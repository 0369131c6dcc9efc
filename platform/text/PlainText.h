#pragma once

#include <QString>
#include <QTextDocument>

namespace platform::text {

// Tool tips and message boxes take markup when the text looks like markup. Text from outside (a
// calendar, a model, a transcript, another program) is shown as written: text that looks like
// markup is escaped, any other text stays as it is.
inline QString escapedIfMarkup(const QString& text)
{
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

} // namespace platform::text
