#include "FeatureCounterStore.h"

FeatureCounterStore& FeatureCounterStore::shared()
{
    static FeatureCounterStore store;
    return store;
}

void FeatureCounterStore::incrementRaw(const QString& counter, qint64 by)
{
    std::lock_guard lock(m_mutex);
    m_counts[counter] += by;
}

QHash<QString, qint64> FeatureCounterStore::snapshotAndReset()
{
    std::lock_guard lock(m_mutex);
    QHash<QString, qint64> snapshot;
    snapshot.swap(m_counts);
    return snapshot;
}
