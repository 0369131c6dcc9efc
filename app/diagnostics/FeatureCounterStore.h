#pragma once

#include <QHash>
#include <QString>
#include <mutex>

// Process-wide usage counters, sent with the health report and then reset.
class FeatureCounterStore
{
public:
    static FeatureCounterStore& shared();

    void incrementRaw(const QString& counter, qint64 by = 1);
    QHash<QString, qint64> snapshotAndReset();

private:
    std::mutex m_mutex;
    QHash<QString, qint64> m_counts;
};
