/*
 * Checks the store that keeps past meetings as JSON files. A title is reduced to a fingerprint,
 * the fingerprint is hashed into a file name, and entries are appended to that file and read back
 * newest first. The slots either go through the public calls or plant raw files, then look at the
 * bytes, names, modes and counts in the folder. They share that one folder, which is emptied
 * before each slot. Get a path from the store before planting a file, since the plain write helper
 * creates no folders.
 */
#include "MeetingHistoryStore.h"
#include "MeetingPreference.h"
#include "PrivateHome.h"
#include "core/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Sets only the fields that are written to every entry. Action items stay empty and the optional
// fields unset, so a slot adds just what it wants to test.
MeetingHistoryEntry entry(const QString& title, const QString& draft, const QDateTime& date)
{
    MeetingHistoryEntry e;
    e.date = date;
    e.eventTitle = title;
    e.draftText = draft;
    return e;
}

// One fixed day in UTC lets the tests spell out the stored text: at(15, 30) is written as
// "2025-03-04T15:30:00Z" in any local time zone. The hour has to be 0 to 23, or the time is
// invalid.
QDateTime at(int hour, int minute = 0, int second = 0)
{
    return QDateTime(QDate(2025, 3, 4), QTime(hour, minute, second), Qt::UTC);
}

// Gives the same empty array for a missing file as for an empty one, so it can prove a file's
// presence only when some content is expected.
QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces the whole content, going round the store's own checks. QVERIFY leaves the function with
// a plain return, so this has to stay void, and a failure here ends the helper but not the calling
// slot.
void write(const QString& path, const QByteArray& data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// Returns 0 for a path that cannot be read, which cannot be mistaken for the expected 0600 or
// 0700.
mode_t modeOf(const QString& path)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    // Drops the file type bits: 0100600 for a regular file becomes 0600.
    return st.st_mode & 0777;
}

// Wraps one raw entry in a document whose fingerprint is that of the title "Sync", which the slots
// using it look up.
QByteArray oneEntryFile(const QByteArray& entryJson)
{
    return "{\"fingerprint\":\"sync\",\"entries\":[" + entryJson + "]}";
}

} // namespace

class TestMeetingHistoryStore : public QObject
{
    Q_OBJECT

    PrivateHome m_home;

private slots:
    void init()
    {
        PrivateHome::clearDefaults();
        // Must come after clearDefaults(), which would reset it; with the switch off, appends and
        // loads do nothing.
        MeetingPreference::setMeetingHistoryEnabled(true);
        QDir(MeetingHistoryStore::storageDir()).removeRecursively();
    }

    // The steps run once, in a fixed order: recurrence groups at the end, then a date after a
    // dash, then a counter. Several rows below pin that order, because changing it would give
    // known meetings another fingerprint and so another file.
    void fingerprintOfTitles_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("expected");
        QTest::newRow("recurrence group") << "Weekly Sync (Weekly)"
                                          << "weekly sync";
        // Groups are taken off the end one after another, first "(recurring)" and then "(bi
        // weekly)".
        QTest::newRow("two recurrence groups") << "Sync (bi weekly)(recurring)"
                                               << "sync";
        QTest::newRow("em dash month") << "Team Sync \u2014 Jan 5"
                                       << "team sync";
        QTest::newRow("en dash month and year") << "Retro \u2013 Mar 3, 2025"
                                                << "retro";
        QTest::newRow("hyphen numeric date") << "Standup - 2024-03-01"
                                             << "standup";
        // A lone year is not taken for a date, so the dash and the number both stay.
        QTest::newRow("bare year is no date") << "Budget - 2024"
                                              << "budget - 2024";
        QTest::newRow("dotted number is a date") << "Budget - 12.5"
                                                 << "budget";
        // Only the first word after the dash is looked at. "May" passes for a month, so everything
        // behind it goes as well.
        QTest::newRow("first word only") << "Kickoff - May the force"
                                         << "kickoff";
        // The text after the em dash is a date and is cut off. "Draft" after the hyphen is none
        // and stays.
        QTest::newRow("em dash tried first") << "Q3 Review - Draft \u2014 3/14"
                                             << "q3 review - draft";
        QTest::newRow("digit group") << "Planning (3)"
                                     << "planning";
        QTest::newRow("hash counter") << "Sprint Review #12"
                                      << "sprint review";
        QTest::newRow("session counter") << "Design Session 4"
                                         << "design";
        // Only one counter is removed: "#4" goes, and "session", now without a number, stays.
        QTest::newRow("hash before session") << "Design Session #4"
                                             << "design session";
        QTest::newRow("recurrence then hash") << "Standup #3 (Daily)"
                                              << "standup";
        // The title ends in "(2)", so the recurrence step finds nothing to take. The counter step
        // then removes "(2)", and the "(weekly)" now at the end stays because the first step is
        // not repeated.
        QTest::newRow("recurrence loop stops at digits") << "Office hours (Weekly) (2)"
                                                         << "office hours (weekly)";
        // The same order applies here: the group is not at the end until the date has gone, and by
        // then its step is over.
        QTest::newRow("group before a date stays") << "Sync (monthly) - jan 3"
                                                   << "sync (monthly)";
        QTest::newRow("nothing to strip") << "1:1 Design / Sales"
                                          << "1:1 design / sales";
        QTest::newRow("spacing collapsed") << "  Team \t Sync \n  Notes  "
                                           << "team sync notes";
        // An empty fingerprint is a valid result for a title that is not blank, and it still gets
        // a file of its own.
        QTest::newRow("only a recurrence word") << "(Weekly)"
                                                << "";
        QTest::newRow("only a counter") << "#5"
                                        << "";
        // Commas around the word are ignored when it is compared with the month names.
        QTest::newRow("comma-led month word") << "Review - ,june, 2"
                                              << "review";
        QTest::newRow("comma decimal is no date") << "Budget - 12,5"
                                                  << "budget - 12,5";
        // The character is the Arabic-Indic digit three, so the counter is not limited to ASCII
        // digits.
        QTest::newRow("unicode digits counter") << "Planning (\u0663)"
                                                << "planning";
        QTest::newRow("non-latin lower-cased") << "ÉQUIPE Sync (Weekly)"
                                               << "équipe sync";
    }
    void fingerprintOfTitles()
    {
        QFETCH(QString, title);
        QFETCH(QString, expected);
        QCOMPARE(MeetingHistoryStore::fingerprint(title), expected);
    }

    // Occurrences of one recurring meeting share a file; its name is the short digest.
    void occurrencesShareOneFile()
    {
        // The two titles reach "team sync" by different steps, one losing a date and the other a
        // recurrence group, outer spaces and capitals.
        const QString a = MeetingHistoryStore::filePath(QStringLiteral("Team Sync \u2014 Jan 5"));
        const QString b = MeetingHistoryStore::filePath(QStringLiteral("  team sync (weekly) "));
        QCOMPARE(a, b);
        // sha256("team sync") begins with these 16 hex digits.
        QCOMPARE(QFileInfo(a).fileName(), MeetingHistoryStore::hash(QStringLiteral("team sync")) + ".json");
        // The name is the first 16 hex digits of the SHA-256 digest, here of empty input and below
        // of "abc". A change to the hash or its length would leave stored files unreachable.
        QCOMPARE(MeetingHistoryStore::hash(QString()), QStringLiteral("e3b0c44298fc1c14"));
        QCOMPARE(MeetingHistoryStore::hash(QStringLiteral("abc")), QStringLiteral("ba7816bf8f01cfea"));
        // A blank title has no file at all, unlike "(Weekly)", which is not blank but has an empty
        // fingerprint and so gets the file named after the digest of empty input.
        QVERIFY(MeetingHistoryStore::filePath(QStringLiteral(" \n ")).isEmpty());
        QVERIFY(MeetingHistoryStore::filePath(QStringLiteral("(Weekly)")).endsWith("/e3b0c44298fc1c14.json"));
    }

    void writesSortedKeysAndLeavesOutAbsentOptionals()
    {
        // The padded title shows that the store trims it before writing.
        MeetingHistoryEntry bare = entry(QStringLiteral("  Sync  "), QString(), at(15, 30));
        // The extra 700 milliseconds show that times are cut to whole seconds, not rounded:
        // 16:00:05.7 is stored as 16:00:05.
        MeetingHistoryEntry full =
            entry(QStringLiteral("Sync"), QStringLiteral("notes"), at(16, 0, 5).addMSecs(700));
        full.actionItems = {QStringLiteral("Send deck"), QStringLiteral("Book room")};
        full.transcript = QStringLiteral("we talked");
        full.transcriptComplete = true;
        full.topicSummary = QStringLiteral("Budget");
        MeetingHistoryStore::appendEntry(bare);
        MeetingHistoryStore::appendEntry(full);

        const QString path = MeetingHistoryStore::filePath(QStringLiteral("Sync"));
        const QByteArray text = read(path);
        const QJsonObject root = QJsonDocument::fromJson(text).object();
        QCOMPARE(root.value("fingerprint").toString(), QStringLiteral("sync"));
        const QJsonArray entries = root.value("entries").toArray();
        QCOMPARE(entries.size(), 2);
        // Required fields are written even when empty, while unset optionals have no key at all.
        QCOMPARE(entries[0].toObject().keys(),
                 QStringList({"actionItems", "date", "draftText", "eventTitle"}));
        QCOMPARE(entries[0].toObject().value("eventTitle").toString(), QStringLiteral("Sync"));
        QCOMPARE(entries[0].toObject().value("date").toString(), QStringLiteral("2025-03-04T15:30:00Z"));
        QCOMPARE(entries[1].toObject().value("date").toString(), QStringLiteral("2025-03-04T16:00:05Z"));
        // Written in sorted order, pretty-printed.
        QVERIFY(text.indexOf("\"entries\"") < text.indexOf("\"fingerprint\""));
        QVERIFY(text.indexOf("\"topicSummary\"") < text.indexOf("\"transcript\""));
        QVERIFY(text.indexOf("\"transcript\"") < text.indexOf("\"transcriptComplete\""));
        QVERIFY(text.contains('\n'));
        // Catches an absent optional written as null; none of the test texts contain that word.
        QVERIFY(!text.contains("null"));

        // The files hold transcripts: private folder, private file.
        QCOMPARE(modeOf(path), mode_t(0600));
        QCOMPARE(modeOf(MeetingHistoryStore::storageDir()), mode_t(0700));

        // The limit of 5 is above the two stored entries, so both come back, the later one first.
        const QList<MeetingHistoryEntry> loaded = MeetingHistoryStore::loadHistory(QStringLiteral("Sync"), 5);
        QCOMPARE(loaded.size(), 2);
        // The expected entry is brought down to what the file can hold before the comparison,
        // since the milliseconds are lost.
        full.date = at(16, 0, 5);
        QVERIFY(loaded[0] == full);
        bare.eventTitle = QStringLiteral("Sync");
        QVERIFY(loaded[1] == bare);
    }

    void readsOnlyWholeDocuments_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("readable");
        // Leaves out draftText on purpose, so that a row can add it or go without. It ends in the
        // two characters of the empty list, which the row with a wrong action item cuts off and
        // replaces by "[3]".
        const QByteArray good =
            "\"date\":\"2025-03-04T15:30:00Z\",\"eventTitle\":\"Sync\",\"actionItems\":[]";
        QTest::newRow("complete") << oneEntryFile("{" + good + ",\"draftText\":\"\"}") << true;
        // Unknown keys are skipped both in the document and in an entry, so extra fields do not
        // make a file unreadable.
        QTest::newRow("unknown keys ignored")
            << QByteArray("{\"fingerprint\":\"sync\",\"version\":2,\"entries\":[{" + good +
                          ",\"draftText\":\"\",\"mood\":\"ok\"}]}")
            << true;
        QTest::newRow("null optionals")
            << oneEntryFile("{" + good + ",\"draftText\":\"\",\"transcript\":null}") << true;
        // A single missing required key makes the whole file unreadable, not just the entry.
        QTest::newRow("no draftText") << oneEntryFile("{" + good + "}") << false;
        QTest::newRow("fractional seconds")
            << oneEntryFile("{\"date\":\"2025-03-04T15:30:00.5Z\",\"eventTitle\":\"Sync\",\"actionItems\":[],"
                            "\"draftText\":\"\"}")
            << false;
        QTest::newRow("offset instead of Z")
            << oneEntryFile(
                   "{\"date\":\"2025-03-04T15:30:00+01:00\",\"eventTitle\":\"Sync\",\"actionItems\":[],"
                   "\"draftText\":\"\"}")
            << false;
        // The text has the right shape, but 30 February does not exist, so checking the pattern
        // alone would not be enough.
        QTest::newRow("impossible date")
            << oneEntryFile("{\"date\":\"2025-02-30T15:30:00Z\",\"eventTitle\":\"Sync\",\"actionItems\":[],"
                            "\"draftText\":\"\"}")
            << false;
        QTest::newRow("action item not a string")
            << oneEntryFile("{" + good.left(good.size() - 2) + "[3],\"draftText\":\"\"}") << false;
        QTest::newRow("flag of the wrong type")
            << oneEntryFile("{" + good + ",\"draftText\":\"\",\"transcriptComplete\":\"yes\"}") << false;
        QTest::newRow("no fingerprint") << QByteArray("{\"entries\":[]}") << false;
        QTest::newRow("not json") << QByteArray("{\"entries\":[") << false;
    }
    void readsOnlyWholeDocuments()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, readable);
        const QString path = MeetingHistoryStore::filePath(QStringLiteral("Sync"));
        write(path, json);
        QCOMPARE(MeetingHistoryStore::loadHistory(QStringLiteral("Sync"), 3).size(), readable ? 1 : 0);
        // The file exists in every row, so hasHistory() has to read the content and not merely
        // look for the file.
        QCOMPARE(MeetingHistoryStore::hasHistory(QStringLiteral("Sync")), readable);
    }

    void loadsNewestFirstUpToTheLimit_data()
    {
        QTest::addColumn<int>("appended");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("3 of 5") << 5 << 3 << QStringList{"n5", "n4", "n3"};
        QTest::newRow("3 of 2") << 2 << 3 << QStringList{"n2", "n1"};
        QTest::newRow("limit 0") << 5 << 0 << QStringList{};
        QTest::newRow("none stored") << 0 << 3 << QStringList{};
    }
    void loadsNewestFirstUpToTheLimit()
    {
        QFETCH(int, appended);
        QFETCH(int, limit);
        QFETCH(QStringList, expected);
        // The numbered titles all reduce to "retro" and share one file, which is also found under
        // "Retro #9". With 5 appended and a limit of 3, the drafts come back as n5, n4, n3.
        for (int i = 1; i <= appended; ++i)
            MeetingHistoryStore::appendEntry(
                entry(QStringLiteral("Retro #%1").arg(i), QStringLiteral("n%1").arg(i), at(i)));
        QStringList drafts;
        for (const MeetingHistoryEntry& e :
             MeetingHistoryStore::loadHistory(QStringLiteral("Retro #9"), limit))
            drafts << e.draftText;
        QCOMPARE(drafts, expected);
        // Depends on what is stored, not on the limit: in the "limit 0" row nothing is loaded, yet
        // there is history.
        QCOMPARE(MeetingHistoryStore::hasHistory(QStringLiteral("Retro")), appended > 0);
    }

    // With the switch off, an append is dropped and a load returns nothing, but the stored file
    // stays. hasHistory() and clearHistory() ignore the switch, so old entries can still be found
    // and deleted.
    void historySwitchGuardsLoadAndAppendOnly()
    {
        MeetingHistoryStore::appendEntry(entry(QStringLiteral("Sync"), QStringLiteral("kept"), at(9)));
        MeetingPreference::setMeetingHistoryEnabled(false);
        MeetingHistoryStore::appendEntry(entry(QStringLiteral("Sync"), QStringLiteral("dropped"), at(10)));
        QVERIFY(MeetingHistoryStore::loadHistory(QStringLiteral("Sync"), 3).isEmpty());
        QVERIFY(MeetingHistoryStore::hasHistory(QStringLiteral("Sync")));
        QVERIFY(MeetingHistoryStore::clearHistory(QStringLiteral("Sync")));
        QVERIFY(!QFileInfo::exists(MeetingHistoryStore::filePath(QStringLiteral("Sync"))));

        MeetingPreference::setMeetingHistoryEnabled(true);
        // The switch is on again here, so it is the blank title alone that keeps the entry from
        // being stored.
        MeetingHistoryStore::appendEntry(entry(QStringLiteral(" \n "), QStringLiteral("blank"), at(11)));
        QCOMPARE(QDir(MeetingHistoryStore::storageDir()).entryList(QDir::Files).size(), 0);
    }

    // An append onto a file that cannot be read must not cost the entries it holds.
    void unreadableFileIsKeptAsideOnAppend()
    {
        const QString path = MeetingHistoryStore::filePath(QStringLiteral("Sync"));
        // This is valid JSON but not a valid entry, so it takes the same path as plain garbage.
        const QByteArray damaged = oneEntryFile("{\"date\":\"yesterday\"}");
        write(path, damaged);
        MeetingHistoryStore::appendEntry(entry(QStringLiteral("Sync"), QStringLiteral("new"), at(12)));

        // The copy sits next to the original, under the same digest with ".unreadable-1" before
        // the suffix. The original name is then free for a new file, which holds just the new
        // entry.
        const QString aside =
            QFileInfo(path).absolutePath() + "/" + QFileInfo(path).completeBaseName() + ".unreadable-1.json";
        QCOMPARE(read(aside), damaged);
        QCOMPARE(MeetingHistoryStore::loadHistory(QStringLiteral("Sync"), 3).size(), 1);

        // A second damaged file gets its own name, never replacing the first copy.
        write(path, "garbage");
        MeetingHistoryStore::appendEntry(entry(QStringLiteral("Sync"), QStringLiteral("newer"), at(13)));
        QCOMPARE(read(aside), damaged);
        QCOMPARE(read(QString(aside).replace("-1.json", "-2.json")), QByteArray("garbage"));

        // Clearing the meeting clears its kept copies too: they hold its transcripts.
        QVERIFY(MeetingHistoryStore::clearHistory(QStringLiteral("Sync")));
        QCOMPARE(QDir(MeetingHistoryStore::storageDir()).entryList(QDir::Files), QStringList());
    }

    // Appends from several threads at once (one per closed wrap-up) all land.
    void concurrentAppendsAllLand()
    {
        constexpr int threads = 8;
        constexpr int perThread = 12;
        std::vector<std::thread> workers;
        // Each append reads the file, adds an entry and writes it back. If two of them overlapped,
        // the later write would lose the other's entry. The thread number is captured by value
        // because the loop variable changes while the workers run.
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([t] {
                for (int i = 0; i < perThread; ++i)
                    MeetingHistoryStore::appendEntry(
                        entry(QStringLiteral("Standup"), QStringLiteral("%1-%2").arg(t).arg(i), at(8)));
            });
        // All workers must have ended before the count, which should be 8 times 12, or 96 entries;
        // the limit of 1000 is well above that.
        for (std::thread& worker : workers)
            worker.join();
        const QList<MeetingHistoryEntry> all =
            MeetingHistoryStore::loadHistory(QStringLiteral("Standup"), 1000);
        QCOMPARE(all.size(), threads * perThread);
    }

    // Clearing a meeting that was never stored counts as success, as nothing is left of it. A
    // blank title names no file and returns false.
    void clearHistoryOfOneMeeting_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("result");
        QTest::newRow("stored meeting") << "Sync (Weekly)" << true;
        QTest::newRow("never stored") << "Planning" << true;
        QTest::newRow("blank title") << "  " << false;
    }
    void clearHistoryOfOneMeeting()
    {
        QFETCH(QString, title);
        QFETCH(bool, result);
        MeetingHistoryStore::appendEntry(entry(QStringLiteral("Sync"), QString(), at(9)));
        MeetingHistoryStore::appendEntry(entry(QStringLiteral("Retro"), QString(), at(9)));
        QCOMPARE(MeetingHistoryStore::clearHistory(title), result);
        // "Sync (Weekly)" has the fingerprint of "Sync", so that row removes its entries; the
        // other two rows leave them. "Retro" has to survive in all rows.
        QCOMPARE(MeetingHistoryStore::hasHistory(QStringLiteral("Sync")), !title.startsWith("Sync"));
        QVERIFY(MeetingHistoryStore::hasHistory(QStringLiteral("Retro")));
    }

    // A process killed mid-write leaves "<file>.tmp-<random>" holding transcript text: the next
    // write or a clear removes it.
    void temporaryFilesOfKilledWritesAreRemoved()
    {
        MeetingHistoryStore::appendEntry(entry(QStringLiteral("Sync"), QString(), at(9)));
        const QString leftover = MeetingHistoryStore::filePath(QStringLiteral("Sync")) + ".tmp-1x2y3z";
        write(leftover, "what was said");
        // The append is for another meeting, yet it removes the leftover of "Sync", so the
        // clean-up covers the folder and not just the file being written.
        MeetingHistoryStore::appendEntry(entry(QStringLiteral("Retro"), QString(), at(9)));
        QVERIFY(!QFileInfo::exists(leftover));
        // Planted again because the append has removed it; this time clearing the meeting has to
        // do it.
        write(leftover, "what was said");
        QVERIFY(MeetingHistoryStore::clearHistory(QStringLiteral("Sync")));
        QVERIFY(!QFileInfo::exists(leftover));
        QVERIFY(MeetingHistoryStore::hasHistory(QStringLiteral("Retro")));
    }

    void clearAllRemovesOnlyJsonFiles()
    {
        MeetingHistoryStore::appendEntry(entry(QStringLiteral("Sync"), QString(), at(9)));
        MeetingHistoryStore::appendEntry(entry(QStringLiteral("Retro"), QString(), at(9)));
        const QString dir = MeetingHistoryStore::storageDir();
        // None of these four may be deleted: the suffix is matched by case, other suffixes and
        // hidden files are passed over, and a folder is not a file even when its name ends in
        // ".json".
        write(dir + "/UPPER.JSON", "{}");
        write(dir + "/notes.txt", "x");
        write(dir + "/.hidden.json", "{}");
        QVERIFY(QDir(dir).mkdir("nested.json"));
        QCOMPARE(MeetingHistoryStore::clearAllHistory(), 2);
        // The Hidden flag is needed to see the dot file. Sorting by name respects case, so
        // "UPPER.JSON" comes before the lower-case names.
        QCOMPARE(
            QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name),
            QStringList({".hidden.json", "UPPER.JSON", "nested.json", "notes.txt"}));
        // The result counts deleted files, so a second run returns 0 although four items are still
        // in the folder.
        QCOMPARE(MeetingHistoryStore::clearAllHistory(), 0);
    }
};

QTEST_GUILESS_MAIN(TestMeetingHistoryStore)
#include "tst_meeting_history_store.moc"
