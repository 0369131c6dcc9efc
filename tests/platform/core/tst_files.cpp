/*
 * Checks the file helpers against a real file system: atomic writes, size-limited reads, JSON
 * output, ISO dates, private folders, bundle values and XDG paths. Qt Test runs the private slots
 * in turn, and the slots that create files do so in a QTemporaryDir of their own. Permission
 * checks go through modeOf() and content checks through contents(). Umask and environment
 * variables belong to the whole process, so slots that change them put them back for the slots
 * that follow.
 */
#include "core/AtomicFile.h"
#include "core/BundleInfo.h"
#include "core/Json.h"
#include "core/Paths.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;

// Returns the permission bits of a path, or 0 if stat() fails, which matches none of the modes
// expected below. stat() follows links, so a link yields the mode of its target.
static mode_t modeOf(const QString& path)
{
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    // The mask removes the file type: a regular file's 0100600 becomes 0600.
    return st.st_mode & 07777;
}

// The marker for an unreadable file keeps it distinct from an empty one in a failed comparison.
static QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

class FilesTest : public QObject
{
    Q_OBJECT
private slots:
    void atomicWriteReplacesWholeFileWithMode()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("agent-token"));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        // 28 bytes against the 4 written later: overwriting in place without truncation would
        // leave a tail of the old text.
        old.write("old contents that are longer");
        old.close();
        // Gives the old file 0604, so the 0600 expected below cannot have been taken over from it.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);

        // With a umask of 0 nothing is masked out, so the resulting mode is the one the writer
        // asked for itself.
        const mode_t savedUmask = ::umask(0);
        QString error;
        const bool ok = writeFileAtomically(path, "new\n", &error);
        ::umask(savedUmask);
        QVERIFY2(ok, qPrintable(error));
        QCOMPARE(contents(path), QByteArray("new\n"));
        QCOMPARE(modeOf(path), mode_t(0600));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 1); // no temporary left behind
    }

    void temporaryFileIsNeverWiderThanTheMode()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f"));
        const mode_t savedUmask = ::umask(0);
        mode_t seen = 0;
        AtomicWriteOptions options;
        // The hook runs while the temporary file exists and the target does not yet. Modes are
        // OR-ed together, so one wider file shows: 0600 | 0644 gives 0644. If no file were found,
        // seen would stay 0 and the comparison would fail too.
        options.beforeRename = [&] {
            for (const QString& name : QDir(dir.path()).entryList(QDir::Files | QDir::Hidden))
                seen |= modeOf(dir.filePath(name));
        };
        QVERIFY(writeFileAtomically(path, "x", nullptr, options));
        ::umask(savedUmask);
        QCOMPARE(seen, mode_t(0600));
    }

    void crashBeforeRenameKeepsOldFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("state.json"));
        QVERIFY(writeFileAtomically(path, "old"));
        const pid_t child = ::fork();
        if (child == 0) {
            AtomicWriteOptions options;
            // _exit() ends the child on the spot, without destructors, so the child's copy of the
            // QTemporaryDir does not delete the folder the parent still needs.
            options.beforeRename = [] { ::_exit(3); };
            writeFileAtomically(path, "new contents", nullptr, options);
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        // Status 3 shows that the child ended inside the hook; 0 would mean the write had returned
        // normally.
        QCOMPARE(WEXITSTATUS(status), 3);
        QCOMPARE(contents(path), QByteArray("old"));
    }

    void writeIntoMissingFolderFails()
    {
        QTemporaryDir dir;
        QString error;
        QVERIFY(!writeFileAtomically(dir.filePath(QStringLiteral("missing/f")), "x", &error));
        QVERIFY(!error.isEmpty());
    }

    void readFileLimitedRefusesLargeFilesAndLinks()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f"));
        QVERIFY(writeFileAtomically(path, QByteArray(100, 'a')));
        // The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99. A refusal
        // would turn into size 0 here.
        QCOMPARE(readFileLimited(path, 100).value_or(QByteArray()).size(), 100);
        QVERIFY(!readFileLimited(path, 99));
        const QString link = dir.filePath(QStringLiteral("link"));
        QVERIFY(QFile::link(path, link));
        // The target has only 100 bytes, so a limit of 1000 rules out size as the reason: the link
        // itself is refused, and so is the folder below.
        QVERIFY(!readFileLimited(link, 1000));
        QVERIFY(!readFileLimited(dir.path(), 1000));
    }

    void prettyJsonSortsKeys()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("doc.json"));
        QJsonObject object{{QStringLiteral("zeta"), 1}, {QStringLiteral("alpha"), true}};
        QVERIFY(writeJsonFile(path, QJsonDocument(object)));
        const QByteArray text = contents(path);
        QVERIFY(text.indexOf("alpha") < text.indexOf("zeta"));
        QVERIFY(text.contains('\n'));
        QCOMPARE(modeOf(path), mode_t(0600));
        // Cut-off JSON must give no result instead of a partial document.
        QVERIFY(!parseJson("{\"a\":"));
    }

    void isoDates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("utc"); // empty: rejected
        QTest::newRow("zulu") << "2026-12-14T05:08:39Z" << "2026-12-14T05:08:39Z";
        // The offset is subtracted to reach UTC: 06:08:39 at +01:00 is 05:08:39Z. In the row with
        // -00:30 the half hour is added, giving 05:38:39Z.
        QTest::newRow("offset") << "2026-12-14T06:08:39+01:00" << "2026-12-14T05:08:39Z";
        // Fractions are accepted on input but do not appear in the output.
        QTest::newRow("fraction") << "2026-12-14T05:08:39.123456Z" << "2026-12-14T05:08:39Z";
        QTest::newRow("space separator") << "2026-12-14 05:08:39-00:30" << "2026-12-14T05:38:39Z";
        QTest::newRow("no zone") << "2026-12-14T05:08:39" << "";
        QTest::newRow("date only") << "2026-12-14" << "";
        QTest::newRow("bad month") << "2026-13-14T05:08:39Z" << "";
        QTest::newRow("bad hour") << "2026-12-14T24:08:39Z" << "";
        QTest::newRow("trailing text") << "2026-12-14T05:08:39Zx" << "";
        QTest::newRow("empty") << "" << "";
    }

    void isoDates()
    {
        QFETCH(QString, text);
        QFETCH(QString, utc);
        const auto parsed = parseIsoDate(text);
        // An empty utc column marks text that the parser must refuse, so there is nothing to
        // format.
        if (utc.isEmpty()) {
            QVERIFY(!parsed);
        } else {
            QVERIFY(parsed);
            QCOMPARE(isoDateString(*parsed), utc);
        }
    }

    void privateDirectories()
    {
        QTemporaryDir dir;
        const QString nested = dir.filePath(QStringLiteral("a/b/c"));
        const mode_t savedUmask = ::umask(0);
        QVERIFY(paths::ensurePrivateDirectory(nested));
        ::umask(savedUmask);
        QCOMPARE(modeOf(nested), mode_t(0700));
        // The parents created on the way must be private as well, not just the last folder.
        QCOMPARE(modeOf(dir.filePath(QStringLiteral("a"))), mode_t(0700));

        const QString open = dir.filePath(QStringLiteral("open"));
        // mkdir() is subject to the umask, so the explicit chmod() is what makes the folder
        // writable for everyone.
        QVERIFY(QDir().mkdir(open));
        ::chmod(QFile::encodeName(open).constData(), 0777);
        QString error;
        QVERIFY(!paths::isPrivateDirectory(open, &error));
        QVERIFY(error.contains(QStringLiteral("writable")));

        const QString link = dir.filePath(QStringLiteral("link"));
        // The link leads to a folder that passed as private above, so it is refused for being a
        // link and not for its mode.
        QVERIFY(QFile::link(nested, link));
        QVERIFY(!paths::isPrivateDirectory(link));
        QVERIFY(!paths::ensurePrivateDirectory(link));
    }

    void bundleInfoComesFromTheStagedInstallation()
    {
        // Generated when the build was configured; tests find it through the staged layout.
        const BundleInfo& info = BundleInfo::main();
        QCOMPARE(info.shortVersion(), QStringLiteral("0.1.0"));
        QVERIFY(!info.buildNumber().isEmpty());
        QCOMPARE(info.bundleIdentifier(), QStringLiteral("com.kestrelon.app"));
        QVERIFY(info.value(QStringLiteral("CrashReporterDSN")).isValid());
        // A missing file yields an object with empty values, so callers get an empty version
        // instead of a failure.
        QVERIFY(BundleInfo::fromFile(QStringLiteral("/nonexistent/Info.json")).shortVersion().isEmpty());
    }

    void xdgFoldersFollowTheEnvironment()
    {
        QTemporaryDir dir;
        // The variable changes again further down in the same process, so the path functions have
        // to read it at each call and not keep the first answer.
        qputenv("XDG_DATA_HOME", dir.path().toUtf8());
        QCOMPARE(paths::applicationSupportDirectory(), dir.path() + QStringLiteral("/kestrelon"));
        QCOMPARE(paths::appGroupContainerDirectory(QStringLiteral("G")), dir.path() + QStringLiteral("/group-containers/G"));
        qputenv("XDG_DATA_HOME", "relative/path"); // ignored, as the XDG rules say
        QVERIFY(paths::dataHome().endsWith(QStringLiteral("/.local/share")));
        qunsetenv("XDG_DATA_HOME");
    }
};

QTEST_GUILESS_MAIN(FilesTest)
#include "tst_files.moc"
