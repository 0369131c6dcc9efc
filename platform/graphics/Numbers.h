#pragma once

#include <QStringView>
#include <optional>

namespace platform {

// Reads a decimal floating-point number that must be the whole text, in the C locale whatever
// the process locale: optional sign, digits with an optional point, optional exponent, or the
// spelled-out "inf", "infinity" and "nan" (any case). No spaces, no hexadecimal.
std::optional<double> parseDouble(QStringView text);

// Reads a decimal integer (optional sign, digits only) that must be the whole text and fit an int.
std::optional<int> parseInt(QStringView text);

// Converts to int without undefined behaviour: not-a-number gives `nanValue`, values outside
// the int range are clamped, others are truncated toward zero.
int clampedInt(double value, int nanValue = 0);

} // namespace platform
