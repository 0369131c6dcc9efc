/*
 * Tests how an action item list survives on disk: decoding damaged JSON, setting unreadable files
 * aside, cleaning up temporary files, encoding, a one-time backfill of completion dates, and
 * hiding old completed items. Most tests put bytes at path(), open an ActionItemStore on it, call
 * load, save or mutate, and then look at the folder itself as well as the returned list. The home
 * folder, the defaults and the change counter are shared by the tests, so init resets them first.
 * An observer counts change notifications, which shows which operations post and which stay
 * silent.
 */
#include "ActionItemStore.h"
#include "MeetingPreference.h"
#include "PrivateHome.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"
#include "core/Paths.h"
#include "core/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString idA = QStringLiteral("11111111-2222-3333-4444-555555555555");
const QString idB = QStringLiteral("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

// Builds one JSON object with done false. The extra text goes in just before the closing brace, so
// it must begin with its own comma, as in ,"source":"auto". Both arguments are filled in by one
// arg call, so a percent sign inside extra is not expanded again.
QByteArray element(const QString& id, const QString& extra = {})
{
    return QStringLiteral("{\"id\":\"%1\",\"text\":\"t-%1\",\"done\":false%2}").arg(id, extra).toUtf8();
}
} // namespace

class TestActionItemStore : public QObject
{
    Q_OBJECT

    PrivateHome m_home;
    QString path() const { return m_home.path() + QStringLiteral("/support/action-items.json"); }
    // A failing QVERIFY here returns from this helper only. The calling test runs on, though it is
    // already marked as failed.
    void write(const QByteArray& data)
    {
        QVERIFY(platform::paths::ensurePrivateDirectory(QFileInfo(path()).absolutePath()));
        QFile f(path());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
    }
    // A missing or unopenable file reads as an empty array of bytes, which differs from the two
    // bytes [] of a stored empty list.
    QByteArray stored()
    {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Notifications seen since init. Tests compare it with exact numbers, so a second live
    // registration would break them.
    int changes = 0;
    platform::ObserverToken m_observer;

private slots:
    // Runs before each test and also before each data row, so a row starts without the files or
    // preferences of the row before it.
    void init()
    {
        // The whole folder goes because some cases leave things the single removals below do not
        // cover: a folder in place of the file, or a second file kept aside as
        // action-items.unreadable-2.json.
        QDir(QFileInfo(path()).absolutePath()).removeRecursively();
        PrivateHome::clearDefaults();
        QFile::remove(path());
        QFile::remove(QFileInfo(path()).absolutePath() + QStringLiteral("/action-items.unreadable.json"));
        changes = 0;
        m_observer = platform::NotificationCenter::defaultCenter().addObserver(
            kestrelonActionItemsChanged, [this](const platform::Notification&) { ++changes; });
    }

    // The rows separate two kinds of damage. A bad optional field falls back to a default and
    // leaves no file aside, while a lost element or an unparsable file does. hasDoneAt describes
    // the first item kept.
    void decodesEachElementOnItsOwn_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("kept");
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("hasDoneAt");
        QTest::addColumn<bool>("unreadableKept");
        QTest::newRow("unknown source reads as manual")
            << "[" + element(idA, ",\"source\":\"robot\"") + "]" << 1 << "manual" << false << false;
        QTest::newRow("auto source") << "[" + element(idA, ",\"source\":\"auto\"") + "]" << 1 << "auto"
                                     << false << false;
        // Two wrong types in one element: the string date is dropped and the numeric source falls
        // back to manual, yet the item itself survives.
        QTest::newRow("doneAt as a string is dropped")
            << "[" + element(idA, ",\"doneAt\":\"yesterday\",\"source\":5") + "]" << 1 << "manual" << false
            << false;
        // The item is not done but has a numeric doneAt, and decoding keeps that date instead of
        // tying it to the done flag.
        QTest::newRow("null optionals and extra keys")
            << "[" + element(idA, ",\"meetingID\":null,\"owner\":\"Ann\",\"doneAt\":3.5") + "]" << 1
            << "manual" << true << false;
        // One element without "text" costs only itself; the file as it was is kept aside.
        QTest::newRow("element without text")
            << "[" + element(idA) + ",{\"id\":\"" + idB.toUtf8() + "\",\"done\":true}]" << 1 << "manual"
            << false << true;
        // The broken element comes first here, so a decoder that stopped at the first error would
        // return nothing instead of the one item with idB.
        QTest::newRow("bad id") << "[" + element(QStringLiteral("not-a-uuid")) + "," + element(idB) + "]" << 1
                                << "manual" << false << true;
        QTest::newRow("not an array") << QByteArray("{\"items\":[]}") << 0 << "" << false << true;
        QTest::newRow("not JSON") << QByteArray("[{") << 0 << "" << false << true;
    }
    void decodesEachElementOnItsOwn()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, kept);
        QFETCH(QString, source);
        QFETCH(bool, hasDoneAt);
        QFETCH(bool, unreadableKept);
        write(json);
        ActionItemStore store(path());
        const auto items = store.load();
        QCOMPARE(int(items.size()), kept);
        // The rows that keep nothing have no first item to look at.
        if (kept > 0) {
            QCOMPARE(rawValue(items[0].source), source);
            QCOMPARE(items[0].doneAt.has_value(), hasDoneAt);
        }
        const QString aside =
            QFileInfo(path()).absolutePath() + QStringLiteral("/action-items.unreadable.json");
        QCOMPARE(QFileInfo::exists(aside), unreadableKept);
        if (unreadableKept) {
            QFile f(aside);
            QVERIFY(f.open(QIODevice::ReadOnly));
            // The copy must match byte for byte, including the elements that could not be decoded,
            // since those exist nowhere else once the list is saved again.
            QCOMPARE(f.readAll(), json);
            // The next save keeps the readable items, and the unreadable original stays aside.
            store.mutate([](std::vector<ActionItem>& list) {
                // Returning true asks mutate to save. For the row with the bad id the list grows
                // from 1 to 2, and for the row that is not JSON from 0 to 1.
                list.push_back({QUuid::createUuid(),
                                QStringLiteral("new"),
                                false,
                                ActionItemSource::manual,
                                {},
                                {},
                                {},
                                {}});
                return true;
            });
            QCOMPARE(int(store.load().size()), kept + 1);
        }
    }

    // keptAside separates a file that can be moved out of the way, after which saving goes on,
    // from one that is merely inaccessible, where the save must fail and the file must stay where
    // it is.
    void fileThatCannotBeReadIsNeverSavedOver_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("keptAside");
        QTest::newRow("over the read limit") << "oversized" << true;
        QTest::newRow("a symlink") << "symlink" << true;
        QTest::newRow("a folder") << "folder" << true;
        QTest::newRow("unreadable for now") << "no access" << false;
    }
    void fileThatCannotBeReadIsNeverSavedOver()
    {
        QFETCH(QString, kind);
        QFETCH(bool, keptAside);
        const QString folder = QFileInfo(path()).absolutePath();
        QVERIFY(platform::paths::ensurePrivateDirectory(folder));
        const QString aside = folder + QStringLiteral("/action-items.unreadable.json");
        const QString target = m_home.path() + QStringLiteral("/elsewhere.json");
        if (kind == "oversized") {
            write("[" + element(idA) + "]");
            // One byte over 64 MiB, which is enough to pass the read limit although the JSON at
            // the start is valid.
            QVERIFY(QFile(path()).resize(64 * 1024 * 1024 + 1)); // sparse
        } else if (kind == "symlink") {
            QFile t(target);
            QVERIFY(t.open(QIODevice::WriteOnly));
            t.write("[" + element(idA) + "]");
            t.close();
            QVERIFY(QFile::link(target, path()));
        } else if (kind == "folder") {
            QVERIFY(QDir().mkpath(path()));
        } else {
            // Permission bits do not stop root from reading, so this case could not arise.
            if (::geteuid() == 0)
                QSKIP("root reads every file");
            write("[" + element(idA) + "]");
            // Leaves write permission without read permission. Overwriting the file would still be
            // possible, so it survives only if the store refuses to.
            QVERIFY(QFile::setPermissions(path(), QFileDevice::WriteOwner));
        }
        const QFileInfo before(path());
        // Taken before the store exists, because saving may move the file. For the symlink this is
        // the size of its target.
        const qint64 size = before.size();

        ActionItemStore store(path());
        // A save without a load first must not replace it either.
        const bool saved = store.save(
            {{QUuid::createUuid(), QStringLiteral("new"), false, ActionItemSource::manual, {}, {}, {}, {}}});
        // The save succeeds exactly when the old file could be moved aside.
        QCOMPARE(saved, keptAside);
        // Looks at the kept entry itself: a symlink must still be a symlink and a folder still a
        // folder, so what is set aside is the original entry and not a copy of its contents.
        const QFileInfo kept(keptAside ? aside : path());
        QCOMPARE(kept.isSymLink(), kind == "symlink");
        QCOMPARE(kept.isDir(), kind == "folder");
        if (kind != "folder")
            QCOMPARE(kept.size(), size);
        if (keptAside) {
            QCOMPARE(int(store.load().size()), 1);
            QCOMPARE(store.load().front().text, QStringLiteral("new"));
        } else {
            QVERIFY(!QFileInfo::exists(aside));
            QVERIFY(store.load().empty());
            bool changeRan = false;
            // The callback must not run at all. Handing it an empty list would invite a change
            // based on data that was never read.
            store.mutate([&](std::vector<ActionItem>&) { return changeRan = true; });
            QVERIFY(!changeRan);
            QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            QCOMPARE(QFileInfo(path()).size(), size);
        }
        // A second unreadable file never replaces the first one kept.
        if (kind == "oversized") {
            // The path now holds the file saved above. Growing it to 64 MiB + 2 makes it
            // unreadable again, and the one byte of difference tells the two kept files apart by
            // size.
            QVERIFY(QFile(path()).resize(64 * 1024 * 1024 + 2));
            QVERIFY(store.load().empty());
            QCOMPARE(QFileInfo(aside).size(), size);
            QCOMPARE(QFileInfo(folder + QStringLiteral("/action-items.unreadable-2.json")).size(), size + 1);
        }
    }

    // Of the five files two must go: the hour-old one of this store and the ten-minute-old one of
    // another JSON file in the same folder. Age and the form of the suffix both count.
    void staleTemporaryFilesOfKilledWritesAreRemovedAtOpen()
    {
        const QString folder = QFileInfo(path()).absolutePath();
        QVERIFY(platform::paths::ensurePrivateDirectory(folder));
        const auto make = [&](const QString& name, qint64 ageSeconds) {
            QFile f(folder + u'/' + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("secret words");
            f.close();
            const QDateTime when = QDateTime::currentDateTimeUtc().addSecs(-ageSeconds);
            // The file is closed and opened again so that the buffered text is written before the
            // time is set. A later flush would move the modification time back to now. ReadWrite
            // keeps the contents.
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(when, QFileDevice::FileModificationTime));
        };
        make(QStringLiteral("action-items.json.tmp-3k9zq0a1b2c"), 3600);
        make(QStringLiteral("other.json.tmp-zz"), 600);
        make(QStringLiteral("action-items.json.tmp-7ab"), 0);         // a write still running
        make(QStringLiteral("action-items.json.tmp-NOT-OURS"), 3600); // not a name we make
        make(QStringLiteral("notes.txt"), 3600);
        // Constructing the store is enough to clean up; nothing is loaded or saved here.
        ActionItemStore store(path());
        const QStringList left = QDir(folder).entryList(QDir::Files, QDir::Name);
        QCOMPARE(left, QStringList({QStringLiteral("action-items.json.tmp-7ab"),
                                    QStringLiteral("action-items.json.tmp-NOT-OURS"),
                                    QStringLiteral("notes.txt")}));
    }

    void encodesOnlyPresentFieldsAndSurvivesARestart()
    {
        ActionItem minimal{
            QUuid(idA), QStringLiteral("Send the deck"), false, ActionItemSource::manual, {}, {}, {}, {}};
        ActionItem full{QUuid(idB),
                        QStringLiteral("Ship \u00e9 \U0001F680"),
                        true,
                        ActionItemSource::autoDetected,
                        QStringLiteral("evt-1"),
                        QStringLiteral("Weekly"),
                        QDateTime(QDate(2026, 1, 5), QTime(9, 0, 0, 500), Qt::UTC),
                        QStringLiteral("v5")};
        {
            ActionItemStore store(path());
            QVERIFY(store.save({minimal, full}));
        }
        const QJsonArray array = QJsonDocument::fromJson(stored()).array();
        // Absent optionals are left out instead of being written as null. QJsonObject returns its
        // keys sorted, so this does not test the order in the file.
        QCOMPARE(array.at(0).toObject().keys(), (QStringList{"done", "id", "source", "text"}));
        // Seconds since the start of 2001 in UTC: 9135 days of 86400 seconds give 789264000, nine
        // hours add 32400, and the 500 milliseconds become .5.
        QCOMPARE(array.at(1).toObject().value("doneAt").toDouble(), 789296400.5);
        QVERIFY(!stored().contains('\n'));
        // A new store on the same file (the next launch) reads the same list.
        ActionItemStore again(path());
        const auto items = again.load();
        QCOMPARE(items.size(), size_t(2));
        QVERIFY(items[0] == minimal);
        QVERIFY(items[1] == full);
        // The struct keyword is needed because stat also names a function.
        struct stat file
        {
        }, folder{};
        QCOMPARE(::stat(QFile::encodeName(path()).constData(), &file), 0);
        QCOMPARE(::stat(QFile::encodeName(QFileInfo(path()).absolutePath()).constData(), &folder), 0);
        QCOMPARE(file.st_mode & 0777, 0600u);
        // init removed the folder and this test does not create it, so its mode comes from the
        // store.
        QCOMPARE(folder.st_mode & 0777, 0700u);
        QCOMPARE(changes, 1);
    }

    void emptySaveStoresAnEmptyArrayAndPosts()
    {
        ActionItemStore store(path());
        QVERIFY(!platform::UserDefaults::standard().contains(ActionItemStore::backfillKey));
        // Loading when there is no file must leave the backfill flag unset, or a list that appears
        // later would never get its dates.
        QVERIFY(store.load().empty());
        QVERIFY(!platform::UserDefaults::standard().contains(ActionItemStore::backfillKey));
        QVERIFY(store.save({}));
        QCOMPARE(stored(), QByteArray("[]"));
        QCOMPARE(changes, 1);
    }

    void backfillRunsOnceWithoutPosting()
    {
        // The element already says done false, so that part is cut out to leave a single done key,
        // with the value true.
        write("[" + element(idA, ",\"done\":true").replace("\"done\":false,", "") + "," +
              element(idB, ",\"done\":true").replace("\"done\":false,", "") + "]");
        platform::ManualClock clock;
        ActionItemStore store(path(), clock);
        const auto first = store.load();
        QCOMPARE(first.size(), size_t(2));
        // The date comes from the injected clock, and both items get the same one.
        QCOMPARE(first[0].doneAt, std::optional<QDateTime>(clock.now()));
        QCOMPARE(first[1].doneAt, first[0].doneAt);
        QVERIFY(platform::UserDefaults::standard().boolForKey(ActionItemStore::backfillKey));
        QCOMPARE(changes, 0);
        const QByteArray written = stored();
        clock.advance(std::chrono::seconds(10));
        // The clock has moved on by ten seconds, so equal dates prove that the first load wrote
        // them to the file and that the second did not stamp them again.
        QCOMPARE(store.load(), first);
        QCOMPARE(stored(), written);

        // Nothing to backfill: the flag is set and the file is left as it is.
        PrivateHome::clearDefaults();
        write("[" + element(idA) + "]");
        const QDateTime before = QFileInfo(path()).lastModified();
        QCOMPARE(store.load().size(), size_t(1));
        QVERIFY(platform::UserDefaults::standard().boolForKey(ActionItemStore::backfillKey));
        QCOMPARE(stored(), "[" + element(idA) + "]");
        QCOMPARE(QFileInfo(path()).lastModified(), before);
    }

    // Ages are in seconds, and the default window is 604800, which is seven days. An item is
    // hidden once its age reaches the window, so 604799 still shows and 604800 does not.
    void archiveWindow_data()
    {
        QTest::addColumn<std::optional<double>>("window");
        QTest::addColumn<double>("ageSeconds");
        QTest::addColumn<bool>("visible");
        QTest::newRow("default, just inside") << std::optional<double>() << 604799.0 << true;
        QTest::newRow("default, at the window") << std::optional<double>() << 604800.0 << false;
        QTest::newRow("zero hides nothing") << std::optional<double>(0) << 1e9 << true;
        QTest::newRow("negative hides nothing") << std::optional<double>(-5) << 1e9 << true;
        QTest::newRow("completed in the future") << std::optional<double>() << -100.0 << true;
        QTest::newRow("one hour window") << std::optional<double>(3600) << 3600.0 << false;
    }
    void archiveWindow()
    {
        QFETCH(std::optional<double>, window);
        QFETCH(double, ageSeconds);
        QFETCH(bool, visible);
        if (window)
            MeetingPreference::setActionItemArchiveWindowSeconds(*window);
        platform::ManualClock clock;
        ActionItemStore store(path(), clock);
        // A negative age gives a date in the future: -100 becomes 100 seconds after now.
        const QDateTime doneAt = clock.now().addMSecs(qint64(-ageSeconds * 1000));
        store.save({{QUuid(idA), "open", false, ActionItemSource::manual, {}, {}, {}, {}},
                    {QUuid(idB), "done", true, ActionItemSource::manual, {}, {}, doneAt, {}},
                    {QUuid::createUuid(), "done, no date", true, ActionItemSource::manual, {}, {}, {}, {}}});
        // Without the flag, loading would give the undated item a completion date, and the case of
        // a done item with no date would go untested.
        platform::UserDefaults::standard().setValue(ActionItemStore::backfillKey, true);
        const auto shown = store.visibleItems();
        // The open item and the undated one show in every row; only the dated one depends on the
        // window. Hiding is a matter of display, so the load below still returns all three.
        QCOMPARE(int(shown.size()), visible ? 3 : 2);
        QCOMPARE(store.load().size(), size_t(3));
    }
};

QTEST_MAIN(TestActionItemStore)
#include "tst_action_item_store.moc"
