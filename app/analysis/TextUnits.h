#pragma once

#include <QString>
#include <QStringList>

// Texts measured and cut in user-perceived characters (grapheme clusters), as people count them.
namespace textunits {

QStringList graphemes(const QString& text);
qsizetype length(const QString& text);
QString prefix(const QString& text, qsizetype count);
QString suffix(const QString& text, qsizetype count);

} // namespace textunits
