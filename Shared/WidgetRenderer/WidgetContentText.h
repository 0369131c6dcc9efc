#pragma once

#include "WidgetModels.h"

#include <QString>

// The one line of plain text the generic card shows: the company of a logo card, the label or
// URL of a QR card, or for any other kind the first non-empty text setting (smallest key first).
QString widgetContentText(const WidgetInfo& widget);
