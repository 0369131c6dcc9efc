/*
 * Reads text settings into a timestamp or a list, with empty or unusable input giving none or no
 * items rather than an error.
 */
#include "WidgetSettings.h"

#include "WidgetStyle.h"
#include "core/Json.h"

namespace {

bool isSpaceOrTab(QChar c)
{
    // A tab is a control character in Unicode, not a space separator, so it needs its own test.
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

} // namespace

std::optional<QDateTime> widgetTimestamp(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    const QString stripped = stripFractionalSeconds(text);
    // The shared parser also takes a space between date and time; the widgets' form does not.
    if (stripped.size() < 11 || (stripped[10] != u'T' && stripped[10] != u't'))
        return std::nullopt;
    return platform::parseIsoDate(stripped);
}

QStringList widgetListItems(const QString& text)
{
    QStringList items;
    qsizetype start = 0;
    const auto take = [&](qsizetype end) {
        qsizetype first = start, last = end;
        while (first < last && isSpaceOrTab(text[first]))
            ++first;
        while (last > first && isSpaceOrTab(text[last - 1]))
            --last;
        if (last > first)
            items.push_back(text.mid(first, last - first));
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        // "a\r\nb\n c " gives "a\r\nb" and "c": the first line feed follows a carriage return.
        if (text[i] != u'\n' || (i > 0 && text[i - 1] == u'\r'))
            continue;
        take(i);
        start = i + 1;
    }
    take(text.size());
    return items;
}
