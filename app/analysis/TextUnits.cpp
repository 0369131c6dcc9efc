/*
 * Splits a text into grapheme clusters and builds length, prefix and suffix on that list, so a cut
 * does not fall inside a joined emoji or an accented letter.
 */
#include "TextUnits.h"

#include <QTextBoundaryFinder>

namespace textunits {

QStringList graphemes(const QString& text)
{
    QStringList out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        out << text.mid(start, end - start);
        start = end;
    }
    return out;
}

qsizetype length(const QString& text)
{
    return graphemes(text).size();
}

QString prefix(const QString& text, qsizetype count)
{
    const QStringList units = graphemes(text);
    return units.mid(0, count).join(QString());
}

QString suffix(const QString& text, qsizetype count)
{
    const QStringList units = graphemes(text);
    // A count above the length starts at 0 and gives the whole text.
    return units.mid(std::max<qsizetype>(0, units.size() - count)).join(QString());
}

} // namespace textunits
