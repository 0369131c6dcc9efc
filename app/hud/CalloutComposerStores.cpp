#include "CalloutComposerStores.h"

#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {
const QString draftPrefix = QStringLiteral("kestrelon.calloutComposerDraft.");
const QString recentsKey = QStringLiteral("kestrelon.composer.recentEmojis");
} // namespace

namespace CalloutComposerDraftStore {

QString load(const QString& widgetID)
{
    const QVariant stored = platform::UserDefaults::standard().object(draftPrefix + widgetID);
    return stored.typeId() == QMetaType::QString ? stored.toString() : QString();
}

void save(const QString& text, const QString& widgetID)
{
    platform::UserDefaults::standard().setValue(draftPrefix + widgetID, text);
}

} // namespace CalloutComposerDraftStore

namespace RecentEmojiStore {

QStringList load()
{
    const std::optional<QByteArray> data = platform::UserDefaults::standard().dataForKey(recentsKey);
    if (!data)
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(*data);
    if (!doc.isArray())
        return {};
    QStringList list;
    for (const QJsonValue& value : doc.array()) {
        if (!value.isString())
            return {}; // not an array of strings: read as nothing
        list << value.toString();
    }
    return list;
}

void record(const QString& emoji)
{
    const QString trimmed = emoji.trimmed();
    if (trimmed.isEmpty())
        return;
    QStringList list = load();
    list.removeAll(trimmed);
    list.prepend(trimmed);
    while (list.size() > capacity)
        list.removeLast();
    const QByteArray data = QJsonDocument(QJsonArray::fromStringList(list)).toJson(QJsonDocument::Compact);
    platform::UserDefaults::standard().setValue(recentsKey, data);
    platform::NotificationCenter::defaultCenter().post(kestrelonRecentEmojisChanged);
}

} // namespace RecentEmojiStore
