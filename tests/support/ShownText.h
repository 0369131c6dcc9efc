#pragma once

// What a user reads in a label or a tool tip: markup is rendered where Qt would render it, any
// other text is read as it is. Tests put markup into outside text and expect to read it back.
#include <QLabel>
#include <QString>
#include <QTextDocument>

namespace shown {

inline QString rendered(const QString& text)
{
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

inline QString text(const QLabel* label)
{
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    return rich ? rendered(label->text()) : label->text();
}

inline QString toolTip(const QString& tip)
{
    return Qt::mightBeRichText(tip) ? rendered(tip) : tip;
}

// Text from outside that would change what is shown if it were taken as markup.
inline const QString markup = QStringLiteral("<b>Board</b> <img src=\"/tmp/kestrelon-shown.png\">review");

} // namespace shown
