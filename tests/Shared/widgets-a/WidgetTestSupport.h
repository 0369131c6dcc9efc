/*
 * Builds widgets and string configs for the widget drawing tests, and searches and compares what a
 * RecordingCanvas has recorded.
 */
#pragma once

#include "WidgetModels.h"
#include "graphics/RecordingCanvas.h"

#include <QColor>
#include <initializer_list>
#include <utility>

namespace widgettest {

using Op = platform::RecordingCanvas::Op;
using OpKind = platform::RecordingCanvas::OpKind;

// A string-valued config from key/value pairs.
inline WidgetConfig strings(std::initializer_list<std::pair<const char*, QString>> pairs)
{
    WidgetConfig config;
    for (const auto& [key, value] : pairs)
        config.insert(QLatin1String(key), JSONValue::string(value));
    return config;
}

// Leaving out config gives a widget with no config at all, which is not the same as an empty one.
inline WidgetInfo makeWidget(const QString& kind, std::optional<WidgetConfig> config = std::nullopt)
{
    WidgetInfo widget;
    widget.id = QStringLiteral("w1");
    widget.kind = kind;
    widget.name = QStringLiteral("Widget");
    widget.enabled = true;
    widget.size = {0.25, 0.1};
    widget.config = std::move(config);
    return widget;
}

// Returns the first text that matches in full, or null if there is none.
inline const Op* findText(const platform::RecordingCanvas& canvas, const QString& text)
{
    for (const Op& op : canvas.ops())
        if (op.kind == OpKind::Text && op.text == text)
            return &op;
    return nullptr;
}

// The tolerance of 0.002 absorbs rounding but stays below one 8-bit step, 1 / 255 or about 0.0039.
inline bool sameColor(const QColor& a, const QColor& b)
{
    return qAbs(a.redF() - b.redF()) < 0.002 && qAbs(a.greenF() - b.greenF()) < 0.002
        && qAbs(a.blueF() - b.blueF()) < 0.002 && qAbs(a.alphaF() - b.alphaF()) < 0.002;
}

} // namespace widgettest
