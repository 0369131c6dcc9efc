#include "WidgetActivityStore.h"

WidgetActivityStore& WidgetActivityStore::shared()
{
    static WidgetActivityStore store;
    return store;
}

void WidgetActivityStore::start()
{
    std::lock_guard lock(m_mutex);
    if (m_phaseObserver.isActive())
        return;
    m_phaseObserver = platform::NotificationCenter::defaultCenter().addObserver(
        QStringLiteral("kestrelonMeetingStateChanged"), [this](const platform::Notification& notification) {
            const std::optional<MeetingPhase> phase =
                meetingPhaseFromRawValue(notification.userInfo.value(QStringLiteral("phase")).toString());
            if (!phase)
                return;
            std::lock_guard lock(m_mutex);
            m_currentPhase = *phase;
        });
}

bool WidgetActivityStore::isStarted() const
{
    std::lock_guard lock(m_mutex);
    return m_phaseObserver.isActive();
}

void WidgetActivityStore::recordDismiss(const QString& kind)
{
    if (kind.isEmpty())
        return;
    std::lock_guard lock(m_mutex);
    ++m_dismissCounts[kind];
}

void WidgetActivityStore::recordRestore(const QString& kind)
{
    if (kind.isEmpty())
        return;
    std::lock_guard lock(m_mutex);
    ++m_restoreCounts[kind];
}

MeetingPhase WidgetActivityStore::currentPhase() const
{
    std::lock_guard lock(m_mutex);
    return m_currentPhase;
}

std::optional<QHash<QString, int>> WidgetActivityStore::snapshotAndReset()
{
    std::lock_guard lock(m_mutex);
    if (m_dismissCounts.isEmpty() && m_restoreCounts.isEmpty())
        return std::nullopt;
    QHash<QString, int> result;
    for (auto it = m_dismissCounts.cbegin(); it != m_dismissCounts.cend(); ++it)
        result.insert(QStringLiteral("widget_dismiss_") + it.key(), it.value());
    for (auto it = m_restoreCounts.cbegin(); it != m_restoreCounts.cend(); ++it)
        result.insert(QStringLiteral("widget_restore_") + it.key(), it.value());
    m_dismissCounts.clear();
    m_restoreCounts.clear();
    return result;
}
