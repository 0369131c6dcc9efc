#pragma once

#include "WidgetClock.h"
#include "WidgetModels.h"
#include "graphics/RecordingCanvas.h"

#include <QDateTime>
#include <QTest>
#include <optional>

namespace widgettest {

using platform::RecordingCanvas;
using Op = RecordingCanvas::Op;
using OpKind = RecordingCanvas::OpKind;

// A widget rectangle away from the origin, so that minX and minY mistakes show.
inline const QRectF kRect(100, 50, 400, 200);

inline WidgetInfo makeWidget(const QString& kind, std::optional<WidgetConfig> config = std::nullopt,
                             std::optional<QString> updatedAt = std::nullopt)
{
    WidgetInfo widget;
    widget.id = QStringLiteral("w-") + kind;
    widget.kind = kind;
    widget.name = QStringLiteral("Widget");
    widget.enabled = true;
    widget.position = {0.1, 0.1};
    widget.size = {0.3, 0.3};
    widget.config = std::move(config);
    widget.updatedAt = std::move(updatedAt);
    return widget;
}

inline JSONValue str(const char* text)
{
    return JSONValue::string(QString::fromUtf8(text));
}

// Fixes the renderer's now for the lifetime of the object.
class FixedNow
{
public:
    explicit FixedNow(const QDateTime& now) { setWidgetNowForTesting(now); }
    ~FixedNow() { setWidgetNowForTesting(std::nullopt); }
    FixedNow(const FixedNow&) = delete;
    FixedNow& operator=(const FixedNow&) = delete;
};

inline QDateTime utc(const char* text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate);
}

inline std::vector<Op> textOps(const RecordingCanvas& canvas)
{
    return canvas.ops(OpKind::Text);
}

// The one text op with exactly this text; fails the test when there is none or more than one.
inline std::optional<Op> findText(const RecordingCanvas& canvas, const QString& text)
{
    std::optional<Op> found;
    for (const Op& op : canvas.ops(OpKind::Text)) {
        if (op.text != text)
            continue;
        if (found)
            return std::nullopt;
        found = op;
    }
    return found;
}

inline QColor white(double alpha = 1)
{
    return QColor::fromRgbF(1, 1, 1, float(alpha));
}

inline bool fuzzyPoint(QPointF a, QPointF b)
{
    return std::abs(a.x() - b.x()) < 1e-6 && std::abs(a.y() - b.y()) < 1e-6;
}

inline bool fuzzyRect(const QRectF& a, const QRectF& b)
{
    return fuzzyPoint(a.topLeft(), b.topLeft()) && fuzzyPoint(a.bottomRight(), b.bottomRight());
}

} // namespace widgettest
