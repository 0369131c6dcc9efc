#include "QuestionQueueStore.h"

#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace QuestionQueueStore {

QString key(const QString& widgetID)
{
    return QStringLiteral("kestrelon.questionQueue.") + widgetID;
}

std::vector<QuestionQueueItem> decode(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return {};
    std::vector<QuestionQueueItem> items;
    for (const QJsonValue& value : document.array()) {
        const QJsonObject object = value.toObject();
        const QJsonValue id = object.value(QLatin1String("id"));
        const QJsonValue text = object.value(QLatin1String("text"));
        const QJsonValue done = object.value(QLatin1String("done"));
        if (!value.isObject() || !id.isString() || !text.isString() || !done.isBool())
            return {};
        // The 36-character form only, in either case.
        const QString idText = id.toString();
        const QUuid uuid = idText.size() == 36 ? QUuid::fromString(idText) : QUuid();
        if (uuid.isNull())
            return {};
        items.push_back({uuid, text.toString(), done.toBool()});
    }
    return items;
}

QByteArray encode(const std::vector<QuestionQueueItem>& items)
{
    QJsonArray array;
    for (const QuestionQueueItem& item : items)
        array.append(QJsonObject{{QStringLiteral("id"), item.id.toString(QUuid::WithoutBraces).toUpper()},
                                 {QStringLiteral("text"), item.text},
                                 {QStringLiteral("done"), item.done}});
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::vector<QuestionQueueItem> load(const QString& widgetID)
{
    const auto data = platform::UserDefaults::standard().dataForKey(key(widgetID));
    return data ? decode(*data) : std::vector<QuestionQueueItem>{};
}

void save(const std::vector<QuestionQueueItem>& items, const QString& widgetID)
{
    platform::UserDefaults::standard().setValue(key(widgetID), encode(items));
    platform::NotificationCenter::defaultCenter().post(kestrelonQuestionQueueChanged,
                                                       {{QStringLiteral("widgetID"), widgetID}});
}

} // namespace QuestionQueueStore
