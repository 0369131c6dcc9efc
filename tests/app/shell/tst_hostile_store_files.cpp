// Every store and the log against what a damaged or hostile home puts at their file names: a
// fifo, a link to another file, a folder, garbage, a file cut short, one too large. None may hang,
// follow the link, or save over what it could not read; each keeps it aside and says so.
#include "AIPromptStore.h"
#include "ActionItemStore.h"
#include "AgentConfigListener.h"
#include "FeedbackStore.h"
#include "LaunchedDelegate.h"
#include "LearningStore.h"
#include "MeetingAgendaStore.h"
#include "MeetingHistoryStore.h"
#include "MeetingPreference.h"
#include "PrivateHome.h"
#include "SharedProtocol.h"
#include "SingleInstance.h"
#include "TokenStore.h"
#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/UserDefaults.h"
#include "ipc/Server.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

struct Store
{
    QString path;                      // the store's own file
    std::function<void()> open;        // what a user's action does to it
    QString aside;                     // the kept-aside name's start, beside path
    QStringList keptKinds;             // the kinds this store must keep aside
};

const QByteArray kOtherContent = "another program's file\n";

} // namespace

class HostileStoreFilesTest : public QObject
{
    Q_OBJECT

    PrivateHome m_home;
    std::mutex m_mutex;
    QStringList m_lines;

    QString support() const { return platform::paths::applicationSupportDirectory(); }

    Store store(const QString& name)
    {
        if (name == "action items") {
            const QString path = support() + QStringLiteral("/action-items.json");
            return {path, [path] { ActionItemStore(path).load(); }, QStringLiteral("action-items.unreadable"),
                    {"fifo", "symlink", "folder", "garbage", "truncated", "oversized"}};
        }
        if (name == "agenda") {
            const QString folder = support() + QStringLiteral("/agenda");
            return {folder + QStringLiteral("/evt.json"),
                    [folder] { MeetingAgendaStore(folder).load(QStringLiteral("evt"), std::nullopt); },
                    QStringLiteral("evt.unreadable"),
                    {"fifo", "symlink", "folder", "garbage", "truncated", "oversized"}};
        }
        if (name == "preferences") {
            const QString path = platform::paths::configDirectory() + QStringLiteral("/probe.conf");
            return {path, [path] { platform::UserDefaults defaults(path); }, QStringLiteral("probe.unreadable"),
                    {"fifo", "symlink", "folder", "garbage", "truncated", "oversized"}};
        }
        if (name == "learning") {
            const QString path = support() + QStringLiteral("/learning-probe.sqlite");
            return {path, [path] { LearningStore::open(path); }, QStringLiteral("learning-probe.sqlite.unreadable"),
                    {"fifo", "symlink", "folder", "garbage"}};
        }
        if (name == "feedback") {
            return {FeedbackStore::storageDir() + QStringLiteral("/events.jsonl"),
                    [] {
                        FeedbackStore::record(FeatureMetric::aiAssistant, QStringLiteral("v1"),
                                              FeedbackEventType::fired);
                        FeedbackStore::waitForWrites();
                    },
                    QStringLiteral("events.unreadable"), {"fifo", "symlink", "folder"}};
        }
        if (name == "log") {
            const QString path = platform::paths::stateDirectory() + QStringLiteral("/logs/probe.log");
            return {path,
                    [path] {
                        platform::Logger::setLogFile(path);
                        platform::Logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("Probe"))
                            .notice(QStringLiteral("a line"));
                        platform::Logger::setLogFile(QString());
                    },
                    QStringLiteral("probe.log.unreadable"), {"fifo", "symlink", "folder"}};
        }
        if (name == "meeting history") {
            MeetingPreference::setMeetingHistoryEnabled(true);
            const QString path = MeetingHistoryStore::filePath(QStringLiteral("Weekly"));
            return {path,
                    [] {
                        MeetingHistoryEntry entry;
                        entry.eventTitle = QStringLiteral("Weekly");
                        entry.date = QDateTime::currentDateTimeUtc();
                        MeetingHistoryStore::loadHistory(QStringLiteral("Weekly"), 5);
                        MeetingHistoryStore::appendEntry(entry);
                    },
                    QFileInfo(path).completeBaseName() + QStringLiteral(".unreadable"),
                    {"fifo", "symlink", "folder", "garbage", "truncated", "oversized"}};
        }
        if (name == "assistant history") {
            const QString path = *AIPromptStore::fileURL(QStringLiteral("probe"));
            return {path, [] { AIPromptStore::load(QStringLiteral("probe")); }, QStringLiteral("probe.unreadable"),
                    {"fifo", "symlink", "folder", "garbage", "truncated", "oversized"}};
        }
        // The token is only read: nothing is kept aside, but nothing may hang either.
        const QString path = *TokenStore::tokenFileURL();
        return {path, [] { TokenStore::read(); }, QString(), {}};
    }

    static void plant(const QString& kind, const QString& path, const QString& target)
    {
        QVERIFY(platform::paths::ensurePrivateDirectory(QFileInfo(path).absolutePath()));
        const QByteArray name = QFile::encodeName(path);
        const auto write = [&](const QByteArray& data) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(data);
        };
        if (kind == "fifo") {
            QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        } else if (kind == "symlink") {
            QVERIFY(QFile::link(target, path));
        } else if (kind == "folder") {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == "garbage") {
            write(QByteArray("\x01\xff garbage \x00\x13", 14).repeated(300));
        } else if (kind == "truncated") {
            write("[{\"id\":\"6F1A2B3C-0000-4000-8000-000000000001\",\"text\":\"hal");
        } else {
            write("[]");
            QVERIFY(QFile(path).resize(qint64(600) << 20)); // sparse, above every store's bound
        }
    }

    // Opening a fifo to read blocks until a writer comes, and the other way round: be both for a
    // moment, so a store that did open it comes loose and the test can end.
    static void release(const QString& path)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }

    // Another program listening at path (the stand-in for the local model processes, named so that
    // its socket is there), which logs whatever it is sent. Null when it did not come to listen.
    std::unique_ptr<QProcess> startStranger(const QString& path)
    {
        const QFileInfo socket(path);
        const QString program = m_home.path() + QStringLiteral("/kestrelon-") + socket.completeBaseName();
        QFile::remove(program);
        QFile::remove(strangerLogPath());
        if (!QFile::link(QStringLiteral(FAKE_ML), program) ||
            !platform::paths::ensurePrivateDirectory(socket.absolutePath()))
            return nullptr;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KESTRELON_FAKE_ML_SOCKET_DIR"), socket.absolutePath());
        environment.insert(QStringLiteral("KESTRELON_FAKE_ML_LOG"), strangerLogPath());
        auto stranger = std::make_unique<QProcess>();
        stranger->setProcessEnvironment(environment);
        stranger->start(program);
        if (!QTest::qWaitFor([&] { return platform::someoneListensOn(path); }, 10000))
            stranger.reset();
        return stranger;
    }
    QString strangerLogPath() const { return m_home.path() + QStringLiteral("/stranger.log"); }

    int linesWith(const QString& text)
    {
        std::lock_guard lock(m_mutex);
        return int(std::count_if(m_lines.begin(), m_lines.end(), [&](const QString& l) { return l.contains(text); }));
    }

private slots:
    void initTestCase()
    {
        platform::Logger::setTestSink([this](const platform::LogEntry& entry) {
            std::lock_guard lock(m_mutex);
            m_lines << entry.message;
        });
    }
    void cleanupTestCase() { platform::Logger::setTestSink(nullptr); }

    void init()
    {
        for (const QString& folder : {platform::paths::dataHome(), platform::paths::configDirectory(),
                                      platform::paths::stateDirectory(), m_home.path() + QStringLiteral("/instance")})
            QDir(folder).removeRecursively();
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

    void aHostileFileNeitherHangsNorIsFollowedNorSavedOver_data()
    {
        QTest::addColumn<QString>("storeName");
        QTest::addColumn<QString>("kind");
        for (const char* store : {"action items", "agenda", "preferences", "learning", "feedback", "log",
                                  "meeting history", "assistant history", "agent token"})
            for (const char* kind : {"fifo", "symlink", "folder", "garbage", "truncated", "oversized"})
                QTest::addRow("%s, %s", store, kind) << QString::fromLatin1(store) << QString::fromLatin1(kind);
    }
    void aHostileFileNeitherHangsNorIsFollowedNorSavedOver()
    {
        QFETCH(QString, storeName);
        QFETCH(QString, kind);
        const Store s = store(storeName);
        const QString target = m_home.path() + QStringLiteral("/elsewhere.db");
        {
            QFile other(target);
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write(kOtherContent);
            other.close();
            QVERIFY(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ReadGroup | QFileDevice::ReadOther));
        }
        plant(kind, s.path, target);
        if (QTest::currentTestFailed())
            return;
        struct stat planted{};
        QCOMPARE(::lstat(QFile::encodeName(s.path).constData(), &planted), 0);

        std::atomic<bool> done{false};
        std::thread user([&] {
            s.open();
            done = true;
        });
        const bool finished = QTest::qWaitFor([&] { return done.load(); }, 5000);
        while (!done) {
            release(s.path);
            QTest::qWait(20);
        }
        user.join();
        QVERIFY2(finished, "the store hung on what it found at its file name");

        // The link's target is untouched, its mode too.
        QFile other(target);
        QVERIFY(other.open(QIODevice::ReadOnly));
        QCOMPARE(other.readAll(), kOtherContent);
        struct stat targetState{};
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &targetState), 0);
        QCOMPARE(targetState.st_mode & 07777, mode_t(0644));

        if (!s.keptKinds.contains(kind))
            return;
        // What was there is kept aside as it was (the same inode, or a copy of the damaged bytes),
        // under a name of its own, and the log names it.
        const QDir folder = QFileInfo(s.path).absoluteDir();
        const QStringList kept = folder.entryList({s.aside + QStringLiteral("*")},
                                                  QDir::AllEntries | QDir::System | QDir::Hidden);
        QVERIFY2(!kept.isEmpty(), qPrintable(folder.entryList(QDir::AllEntries | QDir::System).join(", ")));
        struct stat aside{};
        QCOMPARE(::lstat(QFile::encodeName(folder.filePath(kept.first())).constData(), &aside), 0);
        QCOMPARE(aside.st_mode & S_IFMT, planted.st_mode & S_IFMT);
        if (kind != "garbage" && kind != "truncated")
            QCOMPARE(aside.st_ino, planted.st_ino);
        QVERIFY2(linesWith(kept.first()) >= 1, qPrintable(m_lines.join('\n')));
    }

    // Damaged twice: each damage is kept under a name of its own, and each is logged.
    void aSecondDamageNeverReplacesTheFirstCopy()
    {
        const Store s = store(QStringLiteral("action items"));
        plant(QStringLiteral("garbage"), s.path, {});
        s.open();
        QFile::remove(s.path);
        plant(QStringLiteral("truncated"), s.path, {});
        s.open();
        const QDir folder = QFileInfo(s.path).absoluteDir();
        const QStringList kept = folder.entryList({s.aside + QStringLiteral("*")}, QDir::Files, QDir::Name);
        QCOMPARE(kept.size(), 2);
        QCOMPARE(QFileInfo(folder.filePath(kept[0])).size() + QFileInfo(folder.filePath(kept[1])).size(),
                 qint64(14 * 300) + qint64(sizeof "[{\"id\":\"6F1A2B3C-0000-4000-8000-000000000001\",\"text\":\"hal") - 1);
        QCOMPARE(linesWith(kept[0]), 1);
        QCOMPARE(linesWith(kept[1]), 1);
        // Loading again keeps nothing more.
        s.open();
        QCOMPARE(folder.entryList({s.aside + QStringLiteral("*")}, QDir::Files).size(), 2);
    }

    // The files beside the stores: the preferences' lock, the single-instance lock, its hand-over
    // socket and the agent socket. Whatever is at their names, the launch ends in moments and saves
    // the preferences, what is not a regular file (a socket) of ours is kept aside and logged, and a
    // second launch hands over to the running one. Another program listening at either socket,
    // with no instance running, is no instance: the launch runs, and that program is sent nothing.
    void aHostileCompanionNeitherHangsTheLaunchNorLetsASecondOneRun_data()
    {
        QTest::addColumn<QString>("companion");
        QTest::addColumn<QString>("kind");
        for (const char* companion : {"preferences lock", "instance lock"})
            for (const char* kind : {"fifo", "folder", "symlink", "empty"})
                QTest::addRow("%s, %s", companion, kind)
                    << QString::fromLatin1(companion) << QString::fromLatin1(kind);
        for (const char* kind : {"fifo", "folder", "symlink", "listener"})
            QTest::addRow("app.sock, %s", kind) << QStringLiteral("hand-over socket") << QString::fromLatin1(kind);
        QTest::newRow("agent socket, listener")
            << QStringLiteral("agent socket") << QStringLiteral("listener");
    }
    void aHostileCompanionNeitherHangsTheLaunchNorLetsASecondOneRun()
    {
        QFETCH(QString, companion);
        QFETCH(QString, kind);
        const QString instance = m_home.path() + QStringLiteral("/instance");
        platform::UserDefaults& defaults = platform::UserDefaults::standard();
        const QString path = companion == "preferences lock" ? defaults.filePath() + QStringLiteral(".lock")
                             : companion == "instance lock"  ? SingleInstance(instance).lockFilePath()
                             : companion == "agent socket"   ? AgentConfigListener::defaultSocketPath()
                                                             : SingleInstance(instance).socketPath();
        const QString target = m_home.path() + QStringLiteral("/elsewhere.db");
        {
            QFile other(target);
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write(kOtherContent);
        }
        std::unique_ptr<QProcess> stranger;
        const auto stopStranger = qScopeGuard([&] {
            if (stranger) {
                stranger->kill();
                stranger->waitForFinished(5000);
            }
        });
        if (kind == "empty") {
            QVERIFY(platform::paths::ensurePrivateDirectory(QFileInfo(path).absolutePath()));
            QFile lock(path);
            QVERIFY(lock.open(QIODevice::WriteOnly));
        } else if (kind == "listener") {
            stranger = startStranger(path);
            QVERIFY2(stranger, "the other program did not listen");
        } else {
            plant(kind, path, target);
        }
        if (QTest::currentTestFailed())
            return;
        struct stat planted{};
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &planted), 0);

        // What waited on the companion is let loose after a while, so the test ends either way.
        std::atomic<bool> done{false};
        QElapsedTimer elapsed;
        elapsed.start();
        std::thread watchdog([&] {
            while (!done && elapsed.elapsed() < 20000)
                QThread::msleep(10);
            const QByteArray name = QFile::encodeName(path);
            while (!done) {
                // A whole read's worth of line ends, for a reader that waits for more.
                const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    (void)::write(fd, QByteArray(4096, '\n').constData(), 4096);
                    ::close(fd);
                }
                QDir(path).removeRecursively();
                ::unlink(name.constData());
                QThread::msleep(20);
            }
        });
        auto delegate = launchDelegate(m_home.path());
        defaults.setValue(QStringLiteral("probe.companion"), kind);
        defaults.sync();
        const qint64 launched = elapsed.elapsed();

        // A later launch of the same user, on a thread that owns what it writes: one that hangs on
        // the lock is left behind when the test's own limit fails it.
        struct Later
        {
            std::atomic<bool> done{false};
            SingleInstance::Claim claim = SingleInstance::Claim::failed;
            bool handedOver = false;
        };
        const auto second = std::make_shared<Later>();
        QElapsedTimer secondTook;
        secondTook.start();
        std::thread([second, instance] {
            SingleInstance again(instance);
            second->claim = again.claim();
            if (second->claim == SingleInstance::Claim::otherInstance)
                second->handedOver = again.forward({}, std::chrono::seconds(5));
            second->done = true;
        }).detach();
        const bool secondEnded = QTest::qWaitFor([&] { return second->done.load(); }, 15000);
        done = true;
        watchdog.join();
        QVERIFY2(secondEnded, "a later launch hung on the instance lock");
        delegate.reset();

        QVERIFY2(launched < 15000, qPrintable(QStringLiteral("the launch took %1 ms").arg(launched)));
        QVERIFY2(second->claim == SingleInstance::Claim::otherInstance,
                 "a second launch ran as an instance of its own");
        QVERIFY(second->handedOver);
        QVERIFY2(secondTook.elapsed() < 5000,
                 qPrintable(QStringLiteral("the hand-over took %1 ms").arg(secondTook.elapsed())));
        const std::optional<QByteArray> saved = platform::readFileLimited(defaults.filePath(), 1 << 20);
        QVERIFY(saved && saved->contains("\"probe.companion\": \"" + kind.toUtf8() + '"'));
        QFile other(target);
        QVERIFY(other.open(QIODevice::ReadOnly));
        QCOMPARE(other.readAll(), kOtherContent);
        if (kind == "empty")
            return;
        const QDir folder = QFileInfo(path).absoluteDir();
        const QStringList kept = folder.entryList({QFileInfo(path).completeBaseName() + QStringLiteral(".unusable*")},
                                                  QDir::AllEntries | QDir::System | QDir::Hidden);
        QVERIFY2(kept.size() == 1, qPrintable(folder.entryList(QDir::AllEntries | QDir::System).join(", ")));
        struct stat aside{};
        QCOMPARE(::lstat(QFile::encodeName(folder.filePath(kept.first())).constData(), &aside), 0);
        QCOMPARE(aside.st_ino, planted.st_ino);
        QVERIFY2(linesWith(kept.first()) >= 1, qPrintable(m_lines.join('\n')));
        if (stranger) {
            // Dialled only to ask who it is: nothing written to it.
            QFile log(strangerLogPath());
            QVERIFY(log.open(QIODevice::ReadOnly));
            for (const QByteArray& line : log.readAll().split('\n'))
                QVERIFY2(line.isEmpty() || line.startsWith("start ") || line == " - {}", line.constData());
        }
    }

    // Where no lock can be had at all (a file where the lock's folder goes), the launch does not
    // run a second instance over the same files, and the user who started it is told why.
    void aLaunchWithoutItsGuardSaysWhy()
    {
        const QString instance = m_home.path() + QStringLiteral("/instance");
        {
            QFile blocker(instance);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        const auto removeBlocker = qScopeGuard([&] { QFile::remove(instance); });
        const auto delegate = launchDelegate(m_home.path());
        QMessageBox* notice = nullptr;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->objectName() == QLatin1String("launchFailedNotice") && window->isVisible())
                notice = qobject_cast<QMessageBox*>(window);
        QVERIFY2(notice, "the launch ended without a word to the user");
        QVERIFY2(notice->text().contains(instance), qPrintable(notice->text()));
        QVERIFY(!delegate->appMenu());
        QCOMPARE(linesWith(QStringLiteral("single-instance guard unavailable")), 1);
        delete notice;
    }

    // Temporary files of writes a kill interrupted (some hold the agent's token) are gone once
    // the application has launched; files that only look alike stay.
    void launchRemovesTheTemporaryFilesOfInterruptedWrites()
    {
        const QString container = *kestrelonAppGroupContainerURL();
        const QString autostart =
            QFileInfo(platform::paths::configDirectory()).absolutePath() + QStringLiteral("/autostart");
        const QStringList stale{container + QStringLiteral("/agent-token.tmp-3k9x2a7q1b0c"),
                                container + QStringLiteral("/capture-sentinel.json.tmp-1z"),
                                support() + QStringLiteral("/agenda/evt.json.tmp-abc123"),
                                support() + QStringLiteral("/action-items.json.tmp-0"),
                                platform::paths::configDirectory() + QStringLiteral("/launch-agents/agent.json.tmp-5x"),
                                container + QStringLiteral("/ai-prompt-history/w1.json.tmp-7k"),
                                autostart + QStringLiteral("/kestrelon.desktop.tmp-9q"),
                                autostart + QStringLiteral("/com.kestrelon.app.cameraextension.desktop.tmp-1a"),
                                platform::paths::desktopDirectory() + QStringLiteral("/kestrelon-audio-test.wav.tmp-2b")};
        // Another program's temporary in the shared autostart folder is not ours to remove.
        const QStringList kept{container + QStringLiteral("/agent-token"),
                               autostart + QStringLiteral("/other-app.desktop.tmp-abc"),
                               support() + QStringLiteral("/agenda/notes.tmp-NotOurs"),
                               m_home.path() + QStringLiteral("/outside.tmp-abc")};
        for (const QString& path : stale + kept) {
            QVERIFY(platform::paths::ensurePrivateDirectory(QFileInfo(path).absolutePath()) ||
                    path.startsWith(m_home.path() + QStringLiteral("/outside")));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("secret-token-value");
        }
        const auto delegate = launchDelegate(m_home.path());
        for (const QString& path : stale)
            QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
        for (const QString& path : kept)
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));
    }
};

QTEST_MAIN(HostileStoreFilesTest)
#include "tst_hostile_store_files.moc"
