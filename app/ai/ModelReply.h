#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// The JSON object a model answered with: from its first "{", with a closing "}" added when the
// model stopped at its stop sequence before writing it. None when that is not one JSON object.
std::optional<QJsonObject> modelReplyObject(const QString& reply);
