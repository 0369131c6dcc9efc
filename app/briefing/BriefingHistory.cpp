#include "BriefingWindowController.h"

#include "MeetingHistoryStore.h"

BriefingHistory BriefingHistory::store()
{
    BriefingHistory history;
    history.load = [](const QString& title, int limit) {
        std::vector<Entry> entries;
        for (const MeetingHistoryEntry& entry : MeetingHistoryStore::loadHistory(title, limit))
            entries.push_back({entry.date, entry.draftText, entry.actionItems, entry.topicSummary});
        return entries;
    };
    history.clear = [](const QString& title) { return MeetingHistoryStore::clearHistory(title); };
    history.hasEntries = [](const QString& title) { return MeetingHistoryStore::hasHistory(title); };
    return history;
}
