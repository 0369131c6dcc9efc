#pragma once

#include "MeetingPhase.h"
#include "core/NotificationCenter.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <mutex>
#include <optional>

// Per widget kind, how often the user closed a private widget and brought one back since the last
// health report. Any thread.
class WidgetActivityStore
{
public:
    static WidgetActivityStore& shared();

    // Follows the meeting phase; a second call does nothing.
    void start();
    void recordDismiss(const QString& kind);
    void recordRestore(const QString& kind);
    // "widget_dismiss_<kind>" and "widget_restore_<kind>" counts, then empties them; none when
    // nothing was recorded.
    std::optional<QHash<QString, int>> snapshotAndReset();

    MeetingPhase currentPhase() const;
    bool isStarted() const;

private:
    mutable std::mutex m_mutex;
    QHash<QString, int> m_dismissCounts;
    QHash<QString, int> m_restoreCounts;
    MeetingPhase m_currentPhase = MeetingPhase::idle;
    platform::ObserverToken m_phaseObserver;
};
