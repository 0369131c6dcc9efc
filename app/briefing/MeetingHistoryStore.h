#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

class MLSupervisor;

// One remembered occurrence of a recurring meeting.
struct MeetingHistoryEntry
{
    QDateTime date; // when the wrap-up closed, not the meeting's start
    QString eventTitle;
    QString draftText;
    QStringList actionItems;
    std::optional<QString> transcript;
    std::optional<bool> transcriptComplete;
    std::optional<QString> topicSummary;

    bool operator==(const MeetingHistoryEntry&) const = default;
};

// The per-meeting history files: one JSON document per title fingerprint in
// <Application Support>/meeting-history (0700), each file 0600 and replaced atomically. Nothing is
// kept in memory; every call reads or writes the files. The files hold transcripts, so appends and
// clears of this process run under one lock: two appends at once both land.
class MeetingHistoryStore
{
public:
    MeetingHistoryStore() = delete;

    // The storage folder, created (private) on every call; a failure to create it is ignored.
    static QString storageDir();

    // The title reduced to what all occurrences of one recurring meeting share.
    static QString fingerprint(const QString& title);
    // The 16-hex-digit file stem of a fingerprint.
    static QString hash(const QString& fingerprint);
    // The history file of a title; empty for a blank title.
    static QString filePath(const QString& eventTitle);

    // Up to limit entries, newest first; empty when history is off, the title is blank or the
    // file is missing or unreadable.
    static QList<MeetingHistoryEntry> loadHistory(const QString& eventTitle, int limit);
    // True when the title's file reads and holds an entry (whatever the history switch says).
    static bool hasHistory(const QString& eventTitle);
    // Appends to the file of the entry's trimmed title when history is on; failures are logged.
    // A file that cannot be read is moved aside first, never overwritten.
    static void appendEntry(const MeetingHistoryEntry& entry);
    // Deletes the title's file (and any copy of it moved aside); true when none is left.
    static bool clearHistory(const QString& eventTitle);
    // Deletes every ".json" file of the folder; the number deleted.
    static int clearAllHistory();

    // The topic summary of a transcript, or none: the local model when the local-AI switch is on
    // and the model is there, else (or when that gives nothing) the cloud provider last used for
    // briefings, but only while the user lets AI features send meeting text to the cloud (the AI
    // briefing switch). Blocks for up to minutes: never call on the main thread.
    struct SummaryOptions
    {
        MLSupervisor* llama = nullptr; // MLSupervisor::llama() when none
        std::chrono::milliseconds localStatusTimeout{15000};
        std::chrono::milliseconds localGenerateTimeout{60000};
        std::chrono::milliseconds cloudWait{60000};
    };
    static std::optional<QString> generateTopicSummary(const QString& transcript);
    static std::optional<QString> generateTopicSummary(const QString& transcript,
                                                       const SummaryOptions& options);
    static QString summarySystemPrompt();
    static constexpr int summaryInputLimit = 12000; // user-perceived characters, the newest kept
    static QString summaryInput(const QString& transcript);
    static inline const QString noMeetingContent = QStringLiteral("NO_MEETING_CONTENT");

    // The file document, exposed for the tests and the briefing's readers.
    struct File
    {
        QString fingerprint;
        QList<MeetingHistoryEntry> entries;
    };
    static QByteArray encode(const File& file);
    static std::optional<File> decode(const QByteArray& data);
    // Whole-second UTC with "Z"; the only form read back.
    static QString isoDate(const QDateTime& date);
    static std::optional<QDateTime> parseIsoDate(const QString& text);
};
