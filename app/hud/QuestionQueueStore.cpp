#include "QuestionQueueStore.h"

#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <optional>

namespace QuestionQueueStore {

QString key(const QString& widgetID)
{
    return QStringLiteral("kestrelon.questionQueue.") + widgetID;
}

namespace {

// None when the text is not a list of complete items.
std::optional<std::vector<QuestionQueueItem>> readList(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    std::vector<QuestionQueueItem> items;
    for (const QJsonValue& value : document.array()) {
        const QJsonObject object = value.toObject();
        const QJsonValue id = object.value(QLatin1String("id"));
        const QJsonValue text = object.value(QLatin1String("text"));
        const QJsonValue done = object.value(QLatin1String("done"));
        if (!value.isObject() || !id.isString() || !text.isString() || !done.isBool())
            return std::nullopt;
        // The 36-character form only, in either case.
        const QString idText = id.toString();
        const QUuid uuid = idText.size() == 36 ? QUuid::fromString(idText) : QUuid();
        if (uuid.isNull())
            return std::nullopt;
        items.push_back({uuid, text.toString(), done.toBool()});
    }
    return items;
}

} // namespace

std::vector<QuestionQueueItem> decode(const QByteArray& json)
{
    return readList(json).value_or(std::vector<QuestionQueueItem>{});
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

QString configuredKey(const QString& widgetID)
{
    return QStringLiteral("kestrelon.questionQueue.configured.") + widgetID;
}

bool addConfiguredQuestions(const QString& widgetID, const QString& questions)
{
    QStringList offered;
    for (const QString& line : questions.split(QLatin1Char('\n'))) {
        const QString text = line.trimmed();
        if (!text.isEmpty() && !offered.contains(text))
            offered << text;
    }
    if (offered.isEmpty())
        return false;
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    QStringList added;
    for (const QVariant& value : defaults.arrayForKey(configuredKey(widgetID)).value_or(QVariantList()))
        added << value.toString();
    std::vector<QuestionQueueItem> items;
    if (defaults.contains(key(widgetID))) {
        const std::optional<QByteArray> stored = defaults.dataForKey(key(widgetID));
        std::optional<std::vector<QuestionQueueItem>> read = stored ? readList(*stored) : std::nullopt;
        if (!read) {
            static const platform::Logger logger(QStringLiteral("com.kestrelon.app"),
                                                 QStringLiteral("question-queue"));
            logger.error(
                QStringLiteral("the stored list of %1 cannot be read: configured questions not added")
                    .arg(widgetID));
            return false;
        }
        items = std::move(*read);
    }
    bool changed = false;
    // Only the questions offered now are remembered: one the agent stops offering is forgotten, so
    // the record never outgrows the configuration.
    QStringList remembered;
    for (const QString& text : offered) {
        remembered << text;
        if (added.contains(text))
            continue;
        const bool present = std::any_of(items.begin(), items.end(),
                                         [&](const QuestionQueueItem& item) { return item.text == text; });
        if (!present) {
            items.push_back({QUuid::createUuid(), text, false});
            changed = true;
        }
    }
    defaults.setValue(configuredKey(widgetID), QVariant(remembered));
    if (changed)
        save(items, widgetID);
    return changed;
}

} // namespace QuestionQueueStore
