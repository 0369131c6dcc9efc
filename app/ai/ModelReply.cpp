/*
 * Recovers one JSON object from a model's free text, whatever prose stands before it.
 */
#include "ModelReply.h"

#include <QJsonDocument>
#include <QJsonParseError>

std::optional<QJsonObject> modelReplyObject(const QString& reply)
{
    const QString trimmed = reply.trimmed();
    const qsizetype brace = trimmed.indexOf(QLatin1Char('{'));
    if (brace < 0)
        return std::nullopt;
    QString json = trimmed.mid(brace);
    // A single brace is added, so two missing ones still fail, and so does text after the object.
    if (!json.endsWith(QLatin1Char('}')))
        json += QLatin1Char('}');
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}
