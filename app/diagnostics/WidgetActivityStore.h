#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <mutex>
#include <optional>

// Widget activity since the last health report: which widget kinds were enabled or active,
// and how often each kind was dismissed and restored. The HUD records; the heartbeat drains.
class WidgetActivityStore
{
public:
    static WidgetActivityStore& shared();

    void recordEnabled(const QString& kind);
    void recordActive(const QString& kind);
    void recordDismiss(const QString& kind);
    void recordRestore(const QString& kind);

    // "widget_enabled_<kind>": 1, "widget_active_<kind>": 1, "widget_dismiss_<kind>" and
    // "widget_restore_<kind>": counts; then empties everything. None when nothing was recorded.
    std::optional<QHash<QString, qint64>> snapshotAndReset();

private:
    std::mutex m_mutex;
    QSet<QString> m_enabled;
    QSet<QString> m_active;
    QHash<QString, qint64> m_dismissals;
    QHash<QString, qint64> m_restores;
};
