#pragma once

#include "MeetingPhase.h"
#include "core/NotificationCenter.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <mutex>
#include <optional>

// Per widget kind, how often the user closed a private widget and brought one back since the last
// health report, and which kinds were enabled (and enabled during a meeting). Any thread.
class WidgetActivityStore
{
public:
    static WidgetActivityStore& shared();

    // Follows the meeting phase; a second call does nothing.
    void start();
    // A kind the published configuration enables; also active when a meeting is near or running.
    void recordEnabled(const QString& kind);
    void recordDismiss(const QString& kind);
    void recordRestore(const QString& kind);
    // "widget_dismiss_<kind>" and "widget_restore_<kind>" counts and "widget_enabled_<kind>" and
    // "widget_active_<kind>" (1 each), then empties them; none when nothing was recorded.
    std::optional<QHash<QString, int>> snapshotAndReset();

    MeetingPhase currentPhase() const;
    bool isStarted() const;

private:
    mutable std::mutex m_mutex;
    QSet<QString> m_enabledKinds;
    QSet<QString> m_activeKinds;
    QHash<QString, int> m_dismissCounts;
    QHash<QString, int> m_restoreCounts;
    MeetingPhase m_currentPhase = MeetingPhase::idle;
    platform::ObserverToken m_phaseObserver;
};
