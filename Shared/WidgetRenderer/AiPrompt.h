#pragma once

#include <QRectF>
#include <QString>

// Where the AI card drawn in rect (bottom-left user space) puts its answer text, so a host that
// draws the answer itself can place its view there; the zero rectangle when the card is too low
// for a response area. The input box grows with the widget's font scale (fontScale, as
// widgetFontScale gives it), so its text keeps its lines at large type.
QRectF aiPromptResponseBodyRect(const QRectF& rect, bool interactive, bool embedded, double fontScale = 1);

// The model name as the card's header shows it: "claude-haiku-4-5" -> "haiku-4-5", "gpt-4o" unchanged.
QString shortModelLabel(const QString& model);
