// Both sentinel readers on real files: typed keys with their fallbacks, and every file the
// services cannot trust reading as the disabled default.
#include "CaptureTestSupport.h"
#include "DeskModeSentinelConfig.h"
#include "PiPSentinelConfig.h"

#include <QTest>
#include <sys/stat.h>

namespace {
const platform::Logger kLog(QStringLiteral("com.kestrelon.test"), QStringLiteral("sentinels"));
}

// The folders are a member, so the XDG variables are set when the test object is made, before the
// first slot runs.
class CaptureSentinelsTest : public QObject
{
    Q_OBJECT
    PrivateFolders m_folders;

private slots:
    void pipFieldsAndFallbacks_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("source");
        QTest::addColumn<qint64>("windowID"); // -1: none
        QTest::addColumn<qint64>("regionWidth");
        QTest::addColumn<quint32>("displayID");
        // 4294967295 is the largest 32-bit id and still has to be accepted.
        QTest::newRow("window as written")
            << QByteArray(R"({"enabled":true,"source":"window","window_id":4294967295,"window_title":"T"})")
            << true << "window" << qint64(4294967295) << qint64(0) << 0u;
        QTest::newRow("region as written")
            << QByteArray(
                   R"({"enabled":true,"source":"region","region_x":-2560,"region_y":12,"region_width":800,"region_height":450,"region_display_id":7})")
            << true << "region" << qint64(-1) << qint64(800) << 7u;
        // Fractions are neither rounded nor cut: 12.5 gives no window rather than window 12, and a
        // width of 1.5 falls back to 0.
        QTest::newRow("fraction is missing")
            << QByteArray(R"({"enabled":true,"window_id":12.5,"region_width":1.5})") << true << "window"
            << qint64(-1) << qint64(0) << 0u;
        // Each key falls back on its own: the string "true" does not enable, the number 3 gives
        // the default source, and true is not taken as display 1.
        QTest::newRow("wrong types are missing")
            << QByteArray(R"({"enabled":"true","source":3,"window_id":"5","region_display_id":true})")
            << false << "window" << qint64(-1) << qint64(0) << 0u;
        // One past the 32-bit range. Cut to 32 bits, 4294967296 would become window 0 and -1 would
        // become display 4294967295, both of which look like real ids.
        QTest::newRow("out of range ids are missing")
            << QByteArray(R"({"enabled":true,"window_id":4294967296,"region_display_id":-1})") << true
            << "window" << qint64(-1) << qint64(0) << 0u;
        // Id 0 counts as present, which is why the reader returns an optional and the column uses
        // -1 for none.
        QTest::newRow("unknown keys ignored") << QByteArray(R"({"enabled":true,"extra":[1],"window_id":0})")
                                              << true << "window" << qint64(0) << qint64(0) << 0u;
        // The array holds an enabled object, so a reader that looked inside would give true.
        QTest::newRow("top-level array")
            << QByteArray(R"([{"enabled":true}])") << false << "window" << qint64(-1) << qint64(0) << 0u;
        QTest::newRow("not json") << QByteArray("{\"enabled\":tr") << false << "window" << qint64(-1)
                                  << qint64(0) << 0u;
    }
    void pipFieldsAndFallbacks()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, enabled);
        QFETCH(QString, source);
        QFETCH(qint64, windowID);
        QFETCH(qint64, regionWidth);
        QFETCH(quint32, displayID);
        QVERIFY(writeSentinelBytes(kestrelonPiPModeSentinelFileName, json));
        // Made after the file is written, so that only lines from the reader are recorded.
        LogRecorder log;
        const PiPSentinelConfig c = readPiPSentinel(kLog);
        QCOMPARE(c.enabled, enabled);
        QCOMPARE(c.source, source);
        // Presence is compared first; a failed comparison returns, so the value below is never
        // taken from an empty optional.
        QCOMPARE(c.windowID.has_value(), windowID >= 0);
        if (windowID >= 0)
            QCOMPARE(qint64(*c.windowID), windowID);
        QCOMPARE(c.regionWidth, regionWidth);
        QCOMPARE(c.regionDisplayID, displayID);
        QVERIFY(log.lines().isEmpty()); // the picture-in-picture reader is silent about bad files
    }

    void deskFieldsAndParseErrors_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("source");
        QTest::addColumn<qint64>("windowID");
        QTest::addColumn<bool>("parseError");
        QTest::newRow("window") << QByteArray(R"({"enabled":true,"source":"window","window_id":0})") << true
                                << "window" << qint64(0) << false;
        // Without a source the desk reader falls back to the whole desktop, while the
        // picture-in-picture reader falls back to a window.
        QTest::newRow("source missing")
            << QByteArray(R"({"enabled":true})") << true << "wholeDesktop" << qint64(-1) << false;
        // Valid JSON, but not an object: it has to be logged as a parse failure just like the
        // garbage below.
        QTest::newRow("array") << QByteArray("[]") << false << "wholeDesktop" << qint64(-1) << true;
        QTest::newRow("garbage") << QByteArray("\xff\xfe") << false << "wholeDesktop" << qint64(-1) << true;
    }
    void deskFieldsAndParseErrors()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, enabled);
        QFETCH(QString, source);
        QFETCH(qint64, windowID);
        QFETCH(bool, parseError);
        QVERIFY(writeSentinelBytes(kestrelonDeskModeSentinelFileName, json));
        // Unlike its counterpart, this reader has to report unusable content, and must stay silent
        // for the good rows.
        LogRecorder log;
        const DeskModeSentinelConfig c = readDeskModeSentinel(kLog);
        QCOMPARE(c.enabled, enabled);
        QCOMPARE(c.source, source);
        QCOMPARE(c.windowID ? qint64(*c.windowID) : -1, windowID);
        QCOMPARE(log.contains(QStringLiteral("sentinel JSON parse failed; treating as disabled")),
                 parseError);
    }

    void untrustedFilesReadAsDisabled_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing") << "missing";
        QTest::newRow("symbolic link to an enabled file") << "symlink";
        QTest::newRow("named pipe") << "fifo";
        QTest::newRow("directory") << "directory";
        QTest::newRow("too large") << "large";
    }
    void untrustedFilesReadAsDisabled()
    {
        QFETCH(QString, kind);
        // The bait is enabled, so a reader that followed the link or accepted the long file would
        // return true and fail the test.
        const QByteArray enabled = R"({"enabled":true,"source":"window","window_id":5})";
        const QString target = m_folders.path(QStringLiteral("elsewhere"));
        QVERIFY(platform::writeFileAtomically(target, enabled));
        for (const char* file : {kestrelonPiPModeSentinelFileName, kestrelonDeskModeSentinelFileName}) {
            const QString path = sentinelPath(file);
            // Written and removed again to make sure that the container folder exists and the name
            // is free. For the missing row nothing is put in its place. The large file is the
            // valid object followed by 70 KiB of blanks, which JSON allows, so its size is the
            // only reason to turn it down.
            QVERIFY(writeSentinelBytes(file, "{}"));
            QVERIFY(QFile::remove(path));
            if (kind == u"symlink")
                QVERIFY(QFile::link(target, path));
            else if (kind == u"fifo")
                QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            else if (kind == u"directory")
                QVERIFY(QDir().mkdir(path));
            else if (kind == u"large")
                QVERIFY(platform::writeFileAtomically(path, enabled + QByteArray(70 * 1024, ' ')));
        }
        LogRecorder log;
        // A plain blocking open of a pipe without a writer would wait for ever, and the test would
        // hang here.
        QVERIFY(!readPiPSentinel(kLog).enabled); // returns at once, also for the pipe
        QVERIFY(!readDeskModeSentinel(kLog).enabled);
        // The lines are kept first and checked last, so that the files are gone before that check
        // can leave the function.
        const QStringList lines = log.lines();
        for (const char* file : {kestrelonPiPModeSentinelFileName, kestrelonDeskModeSentinelFileName}) {
            // Removing works for links, pipes and files and takes away the link, not its target. A
            // directory needs rmdir, which in turn leaves the other kinds alone.
            QFile::remove(sentinelPath(file));
            QDir().rmdir(sentinelPath(file));
        }
        QVERIFY2(lines.isEmpty(), qPrintable(lines.join(u'\n')));
    }

    void containerOfAnotherKindIsNotUsed()
    {
        QVERIFY(writeSentinelBytes(kestrelonPiPModeSentinelFileName, R"({"enabled":true})"));
        const QString container =
            platform::paths::appGroupContainerDirectory(QLatin1String(kestrelonAppGroupID));
        // The sentinel itself is valid and enabled, so only the open mode of its folder can make
        // it read as disabled. That case is logged, whereas a bad file is not.
        QCOMPARE(::chmod(QFile::encodeName(container).constData(), 0777), 0);
        LogRecorder log;
        // The result is stored and the mode put back before the checks, because a failing check
        // returns and would leave the folder open to all.
        const bool enabled = readPiPSentinel(kLog).enabled;
        ::chmod(QFile::encodeName(container).constData(), 0700);
        QVERIFY(!enabled);
        QVERIFY(log.contains(QStringLiteral("app group container unavailable")));
    }
};

QTEST_GUILESS_MAIN(CaptureSentinelsTest)
#include "tst_capture_sentinels.moc"
