#include "HUDWidgetVisibility.h"

#include "FeatureCounterStore.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"

#include <algorithm>

namespace {
const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("HUDWidgetVisibility"));
}

HUDWidgetVisibility& HUDWidgetVisibility::shared()
{
    static HUDWidgetVisibility visibility;
    return visibility;
}

HUDWidgetVisibility::HUDWidgetVisibility() : m_queue(QStringLiteral("com.kestrelon.app.HUDWidgetVisibility"))
{
}

const std::map<QString, QString>& HUDWidgetVisibility::displayNames()
{
    static const std::map<QString, QString> names = {
        {QStringLiteral("ai_prompt"), QStringLiteral("AI Assistant")},
        {QStringLiteral("teleprompter"), QStringLiteral("Teleprompter")},
        {QStringLiteral("question_queue"), QStringLiteral("Question Queue")},
        {QStringLiteral("callout_composer"), QStringLiteral("Callout Composer")},
        {QStringLiteral("action_items"), QStringLiteral("Action Items")},
        {QStringLiteral("coach"), QStringLiteral("Coach")},
        {QStringLiteral("sentiment"), QStringLiteral("Room Vibe")},
        {QStringLiteral("live_captions"), QStringLiteral("Live Captions")},
    };
    return names;
}

void HUDWidgetVisibility::setActivityRecorder(ActivityRecorder recorder)
{
    std::lock_guard lock(m_recorderMutex);
    m_recorder = std::move(recorder);
}

void HUDWidgetVisibility::recordActivity(const QString& kind, bool dismissed)
{
    ActivityRecorder recorder;
    {
        std::lock_guard lock(m_recorderMutex);
        recorder = m_recorder;
    }
    if (recorder)
        recorder(kind, dismissed);
}

void HUDWidgetVisibility::dismiss(const QString& kind)
{
    const bool changed = m_queue.syncResult([&] {
        if (m_dismissed.contains(kind))
            return false;
        m_dismissed.insert(kind);
        return true;
    });
    if (!changed)
        return;
    logger.notice(QStringLiteral("dismiss kind=%1").arg(kind));
    FeatureCounterStore::shared().incrementRaw(QStringLiteral("hud_widget_user_closed"));
    recordActivity(kind, true);
    platform::NotificationCenter::defaultCenter().post(kestrelonHUDWidgetVisibilityChanged);
}

void HUDWidgetVisibility::restore(const QString& kind)
{
    const bool changed = m_queue.syncResult([&] { return m_dismissed.remove(kind); });
    if (!changed)
        return;
    logger.notice(QStringLiteral("restore kind=%1").arg(kind));
    FeatureCounterStore::shared().incrementRaw(QStringLiteral("hud_widget_user_restored"));
    recordActivity(kind, false);
    platform::NotificationCenter::defaultCenter().post(kestrelonHUDWidgetVisibilityChanged);
}

void HUDWidgetVisibility::restoreAll()
{
    const bool hadAny = m_queue.syncResult([&] {
        const bool any = !m_dismissed.isEmpty();
        m_dismissed.clear();
        return any;
    });
    if (!hadAny)
        return;
    logger.notice(QStringLiteral("restoreAll"));
    platform::NotificationCenter::defaultCenter().post(kestrelonHUDWidgetVisibilityChanged);
}

bool HUDWidgetVisibility::isDismissed(const QString& kind)
{
    return m_queue.syncResult([&] { return m_dismissed.contains(kind); });
}

QStringList HUDWidgetVisibility::dismissedKinds()
{
    QStringList kinds =
        m_queue.syncResult([&] { return QStringList(m_dismissed.begin(), m_dismissed.end()); });
    const auto key = [](const QString& kind) {
        const auto it = displayNames().find(kind);
        return it == displayNames().end() ? kind : it->second;
    };
    std::sort(kinds.begin(), kinds.end(), [&](const QString& a, const QString& b) {
        const QString ka = key(a), kb = key(b);
        // QString's operator< compares UTF-16 code units; ties broken by the kind keep the order stable.
        return ka != kb ? ka < kb : a < b;
    });
    return kinds;
}
