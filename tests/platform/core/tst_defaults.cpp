#include "core/Logger.h"
#include "core/UserDefaults.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platform;

namespace {

// A process of its own that writes count keys "<prefix>.<n>" one by one, each saved as the
// application saves a change (from its event loop), then syncs.
int writeKeys(const QString& path, const QString& prefix, int count)
{
    UserDefaults defaults(path);
    for (int n = 0; n < count; ++n) {
        defaults.setValue(QStringLiteral("%1.%2").arg(prefix).arg(n), n);
        QCoreApplication::processEvents();
    }
    defaults.sync();
    return 0;
}

// The log's lines while it lives.
class CapturedLog
{
public:
    CapturedLog()
    {
        Logger::setTestSink([this](const LogEntry& entry) {
            std::lock_guard lock(m_mutex);
            m_lines << entry.message;
        });
    }
    ~CapturedLog() { Logger::setTestSink(nullptr); }
    QStringList lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

} // namespace

class DefaultsTest : public QObject
{
    Q_OBJECT
private slots:
    void typesSurviveAReload()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs/com.kestrelon.app.conf"));
        const QDateTime when(QDate(2026, 12, 14), QTime(5, 8, 39), Qt::UTC);
        {
            UserDefaults d(path);
            d.setValue(QStringLiteral("kestrelonAutoShowHUD"), true);
            d.setValue(QStringLiteral("kestrelon.pip.size_percent"), 25);
            d.setValue(QStringLiteral("kestrelon.pip.x_fraction"), 0.25);
            d.setValue(QStringLiteral("kestrelon.background.mode"), QStringLiteral("blur"));
            d.setValue(QStringLiteral("blob"), QByteArray("\x00\x01\xff", 3));
            d.setValue(QStringLiteral("when"), when);
            d.setValue(QStringLiteral("list"), QStringList{QStringLiteral("a"), QStringLiteral("b")});
            d.sync();
        }
        UserDefaults d(path);
        QCOMPARE(d.object(QStringLiteral("kestrelonAutoShowHUD")).typeId(), int(QMetaType::Bool));
        QVERIFY(d.boolForKey(QStringLiteral("kestrelonAutoShowHUD")));
        QCOMPARE(d.integerForKey(QStringLiteral("kestrelon.pip.size_percent")), 25);
        QCOMPARE(d.doubleForKey(QStringLiteral("kestrelon.pip.x_fraction")), 0.25);
        QCOMPARE(d.stringForKey(QStringLiteral("kestrelon.background.mode")),
                 std::optional(QStringLiteral("blur")));
        QCOMPARE(d.dataForKey(QStringLiteral("blob")), std::optional(QByteArray("\x00\x01\xff", 3)));
        QCOMPARE(d.object(QStringLiteral("when")).toDateTime(), when);
        QCOMPARE(d.arrayForKey(QStringLiteral("list"))->size(), 2);
    }

    void missingAndWrongKinds()
    {
        QTemporaryDir dir;
        UserDefaults d(dir.filePath(QStringLiteral("d.conf")));
        QVERIFY(!d.contains(QStringLiteral("absent")));
        QVERIFY(!d.boolForKey(QStringLiteral("absent")));
        QCOMPARE(d.integerForKey(QStringLiteral("absent")), 0);
        QVERIFY(!d.stringForKey(QStringLiteral("absent")));

        d.setValue(QStringLiteral("flag"), QStringLiteral("not a bool"));
        QVERIFY(d.contains(QStringLiteral("flag")));
        QVERIFY(!d.boolForKey(QStringLiteral("flag")));
        QVERIFY(!d.dataForKey(QStringLiteral("flag")));
        d.setValue(QStringLiteral("huge"), 1e300);
        QCOMPARE(d.integerForKey(QStringLiteral("huge")), 0); // no undefined conversion
        QVERIFY(!d.numberForKey(QStringLiteral("flag")));
        d.setValue(QStringLiteral("count"), 3.0);
        QCOMPARE(d.numberForKey(QStringLiteral("count")), std::optional(3.0));
        QCOMPARE(d.stringForKey(QStringLiteral("count")), std::optional(QStringLiteral("3")));
    }

    void registeredDefaultsAndRemove()
    {
        QTemporaryDir dir;
        UserDefaults d(dir.filePath(QStringLiteral("d.conf")));
        d.registerDefaults({{QStringLiteral("kestrelon.pip.size_percent"), 20}});
        QCOMPARE(d.integerForKey(QStringLiteral("kestrelon.pip.size_percent")), 20);
        QVERIFY(!d.contains(QStringLiteral("kestrelon.pip.size_percent")));
        d.setValue(QStringLiteral("kestrelon.pip.size_percent"), 30);
        QCOMPARE(d.integerForKey(QStringLiteral("kestrelon.pip.size_percent")), 30);
        d.remove(QStringLiteral("kestrelon.pip.size_percent"));
        QCOMPARE(d.integerForKey(QStringLiteral("kestrelon.pip.size_percent")), 20);
    }

    // Preferences hold window titles once a picker was used: private to the user, also after a
    // rewrite (the file is replaced on every save) and when an older file was readable by others.
    void fileIsPrivateToTheUser()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs/com.kestrelon.app.conf"));
        const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                            QFileDevice::WriteOther | QFileDevice::ExeGroup | QFileDevice::ExeOther;
        {
            UserDefaults d(path);
            d.setValue(QStringLiteral("kestrelon.pip.window_title"), QStringLiteral("Quarterly plan"));
            d.sync();
        }
        QCOMPARE(QFile::permissions(path) & others, QFileDevice::Permissions());
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ReadGroup | QFileDevice::ReadOther));
        {
            UserDefaults d(path);
            d.setValue(QStringLiteral("kestrelon.pip.window_title"), QStringLiteral("Budget"));
            d.sync();
        }
        QCOMPARE(QFile::permissions(path) & others, QFileDevice::Permissions());
        QCOMPARE(UserDefaults(path).stringForKey(QStringLiteral("kestrelon.pip.window_title")),
                 std::optional(QStringLiteral("Budget")));
    }

    void corruptFileReadsAsEmpty()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("d.conf"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{ not json");
        f.close();
        UserDefaults d(path);
        QVERIFY(d.allKeys().isEmpty());
        d.setValue(QStringLiteral("k"), 1);
        QCOMPARE(d.integerForKey(QStringLiteral("k")), 1);
        d.sync();
        // The damaged file was kept aside, not saved over.
        QFile kept(dir.filePath(QStringLiteral("d.unreadable.conf")));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("{ not json"));
        QCOMPARE(UserDefaults(path).integerForKey(QStringLiteral("k")), 1);
    }

    // A crash later in the run keeps what was set: the change is on disk once the event loop ran.
    void aChangeIsSavedWithoutAnExplicitSync()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("d.conf"));
        UserDefaults d(path);
        d.setValue(QStringLiteral("kestrelonAutoShowHUD"), true);
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(path).size() > 0; }, 5000));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("\"kestrelonAutoShowHUD\": true"));
    }

    // Three processes save their own keys at once, each change on its own: every key of each is in
    // the file when they are done, none lost to another's save.
    void concurrentWritersKeepEachOthersKeys()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("com.kestrelon.app.conf"));
        constexpr int kKeys = 200;
        std::vector<std::unique_ptr<QProcess>> writers;
        for (const char* name : {"first", "second", "third"}) {
            auto writer = std::make_unique<QProcess>();
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("KESTRELON_DEFAULTS_WRITER"),
                       QStringLiteral("%1\n%2\n%3").arg(path, QLatin1String(name)).arg(kKeys));
            writer->setProcessEnvironment(env);
            writer->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            writer->start(QCoreApplication::applicationFilePath(), {});
            writers.push_back(std::move(writer));
        }
        for (auto& writer : writers) {
            QVERIFY(writer->waitForFinished(120000));
            QCOMPARE(writer->exitCode(), 0);
        }
        const UserDefaults saved(path);
        for (const char* name : {"first", "second", "third"}) {
            QStringList lost;
            for (int n = 0; n < kKeys; ++n)
                if (saved.integerForKey(QStringLiteral("%1.%2").arg(QLatin1String(name)).arg(n)) != n ||
                    !saved.contains(QStringLiteral("%1.%2").arg(QLatin1String(name)).arg(n)))
                    lost << QString::number(n);
            QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("%1 lost %2 keys: %3")
                                                    .arg(QLatin1String(name))
                                                    .arg(lost.size())
                                                    .arg(lost.join(u' '))));
        }
    }

    // The reader takes at most 16 MiB: a change that would make the file larger is left out and
    // named in the log, and the rest is saved as before, so the next launch still reads it.
    void theFileNeverGrowsPastWhatItsReaderTakes()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("com.kestrelon.app.conf"));
        {
            UserDefaults d(path);
            d.setValue(QStringLiteral("kestrelonAutoShowHUD"), false);
            d.sync();
        }
        const CapturedLog log;
        {
            UserDefaults d(path);
            d.setValue(QStringLiteral("kestrelon.questionQueue.configured.w1"),
                       QStringList(17, QString(1 << 20, u'q')));
            d.setValue(QStringLiteral("kestrelon.pip.size_percent"), 30);
            d.sync();
            QVERIFY(!d.contains(QStringLiteral("kestrelon.questionQueue.configured.w1")));
        }
        QVERIFY(QFileInfo(path).size() <= 16 * 1024 * 1024);
        const UserDefaults reread(path);
        QCOMPARE(reread.object(QStringLiteral("kestrelonAutoShowHUD")), QVariant(false));
        QCOMPARE(reread.integerForKey(QStringLiteral("kestrelon.pip.size_percent")), 30);
        QVERIFY(!reread.contains(QStringLiteral("kestrelon.questionQueue.configured.w1")));
        QVERIFY(QDir(dir.path()).entryList({QStringLiteral("*unreadable*")}).isEmpty());
        QCOMPARE(log.lines().filter(QStringLiteral("kestrelon.questionQueue.configured.w1")).size(), 1);
        QVERIFY(!log.lines().join(u'\n').contains(QStringLiteral("qqqq")));
    }

    // Whatever is at the lock's name beside the file, a save ends soon and saves: what is not a
    // regular file of ours is kept aside and named in the log, an empty lock a kill left behind is
    // taken, and a lock another process holds far longer than any save is saved past after a
    // second.
    void aSaveNeverWaitsOnWhatIsAtTheLockName_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char* kind : {"fifo", "folder", "symlink", "empty", "held"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    void aSaveNeverWaitsOnWhatIsAtTheLockName()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("com.kestrelon.app.conf"));
        const QString lockPath = path + QStringLiteral(".lock");
        const QByteArray lockName = QFile::encodeName(lockPath);
        const QString target = dir.filePath(QStringLiteral("elsewhere"));
        {
            QFile other(target);
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write("another program's file\n");
        }
        std::atomic<int> held{-1};
        if (kind == "fifo") {
            QCOMPARE(::mkfifo(lockName.constData(), 0600), 0);
        } else if (kind == "folder") {
            QVERIFY(QDir().mkpath(lockPath));
        } else if (kind == "symlink") {
            QVERIFY(QFile::link(target, lockPath));
        } else {
            QFile lock(lockPath);
            QVERIFY(lock.open(QIODevice::WriteOnly));
            lock.close();
            if (kind == "held") {
                held = ::open(lockName.constData(), O_RDWR | O_CLOEXEC);
                QVERIFY(held >= 0);
                QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
            }
        }
        struct stat planted
        {
        };
        QCOMPARE(::lstat(lockName.constData(), &planted), 0);
        const CapturedLog log;

        UserDefaults defaults(path);
        defaults.setValue(QStringLiteral("kestrelon.pip.size_percent"), 25);
        std::atomic<bool> done{false};
        std::atomic<qint64> took{-1};
        QElapsedTimer elapsed;
        elapsed.start();
        std::thread save([&] {
            defaults.sync();
            took = elapsed.elapsed();
            done = true;
        });
        // A save that did wait, here or on this thread's event loop, is let loose so the test ends.
        std::thread watchdog([&] {
            while (!done && elapsed.elapsed() < 3000)
                QThread::msleep(10);
            while (!done) {
                const int fd = ::open(lockName.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                    ::close(fd);
                if (const int fd = held.exchange(-1); fd >= 0)
                    ::close(fd);
                QDir(lockPath).removeRecursively();
                QFile::remove(lockPath);
                QThread::msleep(20);
            }
        });
        (void)QTest::qWaitFor([&] { return done.load(); }, 60000); // the joins below are the wait
        save.join();
        watchdog.join();
        if (const int fd = held.exchange(-1); fd >= 0)
            ::close(fd);
        QVERIFY2(took < 2000,
                 qPrintable(QStringLiteral("the save waited %1 ms on a %2 lock").arg(took).arg(kind)));
        QCOMPARE(UserDefaults(path).integerForKey(QStringLiteral("kestrelon.pip.size_percent")), 25);

        QFile other(target);
        QVERIFY(other.open(QIODevice::ReadOnly));
        QCOMPARE(other.readAll(), QByteArray("another program's file\n"));
        if (kind == "empty" || kind == "held")
            return;
        const QString aside = dir.filePath(QStringLiteral("com.kestrelon.app.conf.unusable.lock"));
        struct stat kept
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(aside).constData(), &kept), 0);
        QCOMPARE(kept.st_ino, planted.st_ino);
        QCOMPARE(kept.st_mode & S_IFMT, planted.st_mode & S_IFMT);
        QVERIFY2(!log.lines().filter(aside).isEmpty(), qPrintable(log.lines().join(u'\n')));
    }

    // Another process holds the lock, as one stopped in the middle of a save would: the
    // application's thread never waits for it (its saves, also sync(), go on at once and try again
    // shortly), the change is saved once the lock is free, and a reader on the application's thread
    // never waits behind another thread's save that waits for the lock.
    void theApplicationThreadNeverWaitsForAnotherProcessesLock()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("com.kestrelon.app.conf"));
        const QByteArray lockName = QFile::encodeName(path + QStringLiteral(".lock"));
        const auto hold = [&] {
            const int fd = ::open(lockName.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? fd : -1;
        };
        // Times this thread went to sleep: none while it only runs, however busy the machine.
        const auto sleeps = [] {
            rusage usage{};
            ::getrusage(RUSAGE_THREAD, &usage);
            return qint64(usage.ru_nvcsw);
        };
        const auto saved = [&](const QString& key) {
            return UserDefaults(path).integerForKey(key) == 25;
        };

        int held = hold();
        QVERIFY(held >= 0);
        UserDefaults defaults(path);
        defaults.setValue(QStringLiteral("kestrelon.pip.size_percent"), 25);
        qint64 slept = 0;
        bool synced = false;
        QElapsedTimer pumping;
        pumping.start();
        while (pumping.elapsed() < 800) {
            const qint64 before = sleeps();
            QCoreApplication::processEvents();
            if (!synced && pumping.elapsed() > 400) {
                defaults.sync();
                synced = true;
            }
            slept += sleeps() - before;
            QThread::msleep(5);
        }
        QVERIFY2(slept < 5, qPrintable(QStringLiteral("the application's thread slept %1 times on the lock").arg(slept)));
        QVERIFY(!saved(QStringLiteral("kestrelon.pip.size_percent")));
        ::close(held);
        QTRY_VERIFY_WITH_TIMEOUT(saved(QStringLiteral("kestrelon.pip.size_percent")), 5000);

        held = hold();
        QVERIFY(held >= 0);
        defaults.setValue(QStringLiteral("kestrelon.pip.corner_percent"), 25);
        std::atomic<bool> done{false};
        std::thread other([&] {
            defaults.sync();
            done = true;
        });
        qint64 longest = 0;
        while (!done) {
            QElapsedTimer read;
            read.start();
            (void)defaults.integerForKey(QStringLiteral("kestrelon.pip.size_percent"));
            longest = std::max(longest, read.elapsed());
            QThread::msleep(5);
        }
        other.join();
        ::close(held);
        QVERIFY2(longest < 300, qPrintable(QStringLiteral("a read waited %1 ms behind a save").arg(longest)));
        QVERIFY(saved(QStringLiteral("kestrelon.pip.corner_percent")));
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("KESTRELON_DEFAULTS_WRITER")) {
        const QStringList job = qEnvironmentVariable("KESTRELON_DEFAULTS_WRITER").split(u'\n');
        return job.size() == 3 ? writeKeys(job[0], job[1], job[2].toInt()) : 2;
    }
    DefaultsTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_defaults.moc"
