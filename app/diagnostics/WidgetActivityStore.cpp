#include "WidgetActivityStore.h"

WidgetActivityStore& WidgetActivityStore::shared()
{
    static WidgetActivityStore store;
    return store;
}

void WidgetActivityStore::recordEnabled(const QString& kind)
{
    std::lock_guard lock(m_mutex);
    m_enabled.insert(kind);
}

void WidgetActivityStore::recordActive(const QString& kind)
{
    std::lock_guard lock(m_mutex);
    m_active.insert(kind);
}

void WidgetActivityStore::recordDismiss(const QString& kind)
{
    std::lock_guard lock(m_mutex);
    ++m_dismissals[kind];
}

void WidgetActivityStore::recordRestore(const QString& kind)
{
    std::lock_guard lock(m_mutex);
    ++m_restores[kind];
}

std::optional<QHash<QString, qint64>> WidgetActivityStore::snapshotAndReset()
{
    std::lock_guard lock(m_mutex);
    if (m_enabled.isEmpty() && m_active.isEmpty() && m_dismissals.isEmpty() && m_restores.isEmpty())
        return std::nullopt;
    QHash<QString, qint64> result;
    for (const QString& kind : std::as_const(m_enabled))
        result.insert(QStringLiteral("widget_enabled_") + kind, 1);
    for (const QString& kind : std::as_const(m_active))
        result.insert(QStringLiteral("widget_active_") + kind, 1);
    for (auto it = m_dismissals.cbegin(); it != m_dismissals.cend(); ++it)
        result.insert(QStringLiteral("widget_dismiss_") + it.key(), it.value());
    for (auto it = m_restores.cbegin(); it != m_restores.cend(); ++it)
        result.insert(QStringLiteral("widget_restore_") + it.key(), it.value());
    m_enabled.clear();
    m_active.clear();
    m_dismissals.clear();
    m_restores.clear();
    return result;
}
