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

void WidgetActivityStore::recordEnabled(const QString& kind)
{
    if (kind.isEmpty())
        return;
    std::lock_guard lock(m_mutex);
    m_enabledKinds.insert(kind);
    if (m_currentPhase == MeetingPhase::preMeeting || m_currentPhase == MeetingPhase::background ||
        m_currentPhase == MeetingPhase::foreground)
        m_activeKinds.insert(kind);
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
    if (m_enabledKinds.isEmpty() && m_activeKinds.isEmpty() && m_dismissCounts.isEmpty() &&
        m_restoreCounts.isEmpty())
        return std::nullopt;
    QHash<QString, int> result;
    for (const QString& kind : std::as_const(m_enabledKinds))
        result.insert(QStringLiteral("widget_enabled_") + kind, 1);
    for (const QString& kind : std::as_const(m_activeKinds))
        result.insert(QStringLiteral("widget_active_") + kind, 1);
    for (auto it = m_dismissCounts.cbegin(); it != m_dismissCounts.cend(); ++it)
        result.insert(QStringLiteral("widget_dismiss_") + it.key(), it.value());
    for (auto it = m_restoreCounts.cbegin(); it != m_restoreCounts.cend(); ++it)
        result.insert(QStringLiteral("widget_restore_") + it.key(), it.value());
    m_enabledKinds.clear();
    m_activeKinds.clear();
    m_dismissCounts.clear();
    m_restoreCounts.clear();
    return result;
}
