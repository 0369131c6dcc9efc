#pragma once

#include "core/SerialQueue.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <mutex>

inline const QString kestrelonHUDWidgetVisibilityChanged =
    QStringLiteral("kestrelonHUDWidgetVisibilityChanged");

// The private widget kinds the user closed during this run; nothing is persisted. Every call is
// synchronous and may come from any thread.
class HUDWidgetVisibility
{
public:
    static HUDWidgetVisibility& shared();
    HUDWidgetVisibility();

    static const std::map<QString, QString>& displayNames();

    void dismiss(const QString& kind);
    void restore(const QString& kind);
    void restoreAll();
    bool isDismissed(const QString& kind);
    // Ordered by display name (the kind itself when it has none), code-point order.
    QStringList dismissedKinds();

    // The widget activity counters hear of every effective single-kind dismissal and restore.
    using ActivityRecorder = std::function<void(const QString& kind, bool dismissed)>;
    void setActivityRecorder(ActivityRecorder recorder);

private:
    void recordActivity(const QString& kind, bool dismissed);

    platform::SerialQueue m_queue;
    QSet<QString> m_dismissed; // only on m_queue
    std::mutex m_recorderMutex;
    ActivityRecorder m_recorder;
};
