/*
 * Converts text to numbers whatever the locale, and doubles to ints without overflow. Both parsers
 * work on Latin-1 bytes, where a character outside Latin-1 turns into one that no number contains,
 * and need std::from_chars to use up the whole text. parseDouble handles the sign and the
 * spelled-out values itself first, while parseInt leaves a minus to from_chars.
 */
#include "graphics/Numbers.h"

#include <QByteArray>
#include <charconv>
#include <climits>
#include <cmath>

namespace platform {

namespace {

// Pre-checks the C-locale grammar; from_chars accepts a few forms we don't want (e.g. "nan(x)").
bool isDecimalSyntax(const char* s, const char* end)
{
    const char* p = s;
    bool digits = false;
    while (p < end && *p >= '0' && *p <= '9') {
        ++p;
        digits = true;
    }
    if (p < end && *p == '.') {
        ++p;
        while (p < end && *p >= '0' && *p <= '9') {
            ++p;
            digits = true;
        }
    }
    // One digit on either side of the point is enough: "1." and ".5" pass, "." does not.
    if (!digits)
        return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-'))
            ++p;
        const char* exp = p;
        while (p < end && *p >= '0' && *p <= '9')
            ++p;
        // An exponent mark needs at least one digit after it, so "1e" and "1e+" fail.
        if (p == exp)
            return false;
    }
    return p == end;
}

} // namespace

std::optional<double> parseDouble(QStringView text)
{
    if (text.isEmpty() || text.size() > 512)
        return std::nullopt;
    const QByteArray bytes = text.toLatin1();
    const char* s = bytes.constData();
    const char* end = s + bytes.size();
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        ++s;
    }
    // from_chars takes a minus of its own, so a second sign such as "+-5" has to be refused here.
    if (s == end || *s == '+' || *s == '-')
        return std::nullopt;
    const QByteArray rest = QByteArray(s, end - s).toLower();
    if (rest == "inf" || rest == "infinity")
        return negative ? -HUGE_VAL : HUGE_VAL;
    if (rest == "nan")
        return std::nan("");
    if (!isDecimalSyntax(s, end))
        return std::nullopt;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(s, end, value, std::chars_format::general);
    if (ptr != end)
        return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity and underflow as zero, like strtod.
        const bool overflow = [&] {
            const char* e = std::find_if(s, end, [](char c) { return c == 'e' || c == 'E'; });
            return e == end || e[1] != '-';
        }();
        value = overflow ? HUGE_VAL : 0.0;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    // Negating at the end keeps the sign of zero: "-0" gives negative zero.
    return negative ? -value : value;
}

std::optional<int> parseInt(QStringView text)
{
    if (text.isEmpty() || text.size() > 64)
        return std::nullopt;
    const QByteArray bytes = text.toLatin1();
    const char* s = bytes.constData();
    const char* end = s + bytes.size();
    // from_chars does not accept a leading plus, so it is skipped. A minus stays in place, which
    // lets "-2147483648" parse without overflowing.
    if (*s == '+')
        ++s;
    if (s == end || *s == '+')
        return std::nullopt;
    int value = 0;
    const auto [ptr, ec] = std::from_chars(s, end, value);
    if (ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

int clampedInt(double value, int nanValue)
{
    if (std::isnan(value))
        return nanValue;
    // Both int limits are exact as doubles, so whatever passes these two tests can be cast:
    // 2147483646.9 becomes 2147483646.
    if (value >= double(INT_MAX))
        return INT_MAX;
    if (value <= double(INT_MIN))
        return INT_MIN;
    return int(value);
}

} // namespace platform
