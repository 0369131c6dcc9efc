// The V4L2 device list and its holders, over a made-up /sys and /proc tree (CI has no cameras).
#include "media/VideoDeviceUse.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace platform;

class VideoDeviceUseTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Lays out one device as sysfs does, a folder per node with a name file ending in a newline.
    // The listing test expects names without that newline.
    void device(const QString& node, const QByteArray& name)
    {
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("sys/") + node));
        QFile f(m_dir.filePath(QStringLiteral("sys/%1/name").arg(node)));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(name + '\n');
    }
    // Entries in /proc/<pid>/fd are symbolic links, so a link stands in for an open descriptor.
    // Its target need not exist.
    void descriptor(int pid, int fd, const QString& target)
    {
        const QString fdDir = m_dir.filePath(QStringLiteral("proc/%1/fd").arg(pid));
        QVERIFY(QDir().mkpath(fdDir));
        QVERIFY(QFile::link(target, fdDir + QStringLiteral("/%1").arg(fd)));
    }

private slots:
    void initTestCase()
    {
        // Created out of order on purpose of the listing test: sorted as text the nodes would come
        // out as 0, 10, 2, while by number they are 0, 2, 10.
        device(QStringLiteral("video10"), "kestrelon Virtual Camera");
        device(QStringLiteral("video0"), "Integrated Camera: Integrated C");
        device(QStringLiteral("video2"), "");
        descriptor(100, 3, QStringLiteral("/dev/video0"));
        descriptor(100, 4, QStringLiteral("/dev/video0")); // twice by one process: one holder
        descriptor(100, 5, QStringLiteral("/dev/snd/pcmC0D0c"));
        descriptor(200, 7, QStringLiteral("/dev/video10"));
        descriptor(300, 9, QStringLiteral("/dev/video1")); // no such device listed
        descriptor(400, 3, QStringLiteral("/dev/video0")); // the excluded process
        // Like the real /proc, the tree also has folders whose names are not process ids; the scan
        // has to get past them.
        QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("proc/self/fd"))));
        QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("proc/sys"))));
    }

    void listsDevicesInNumberOrderWithNames()
    {
        const auto devices = videoDevices(m_dir.filePath(QStringLiteral("sys")));
        QCOMPARE(devices.size(), size_t(3));
        QCOMPARE(devices[0].node, QStringLiteral("/dev/video0"));
        QCOMPARE(devices[0].name, QStringLiteral("Integrated Camera: Integrated C"));
        QCOMPARE(devices[1].node, QStringLiteral("/dev/video2"));
        QCOMPARE(devices[1].name, QString());
        QCOMPARE(devices[2].name, QStringLiteral("kestrelon Virtual Camera"));
    }

    void holdersFromOpenDescriptors()
    {
        auto devices = videoDevices(m_dir.filePath(QStringLiteral("sys")));
        // Fills in the holders of the listed devices in place, leaving out process 400.
        findVideoDeviceHolders(devices, m_dir.filePath(QStringLiteral("proc")), 400);
        // Process 100 appears once despite its two descriptors, and 400 is absent although it has
        // the same device open.
        QCOMPARE(devices[0].holders, std::vector<qint64>{100});
        QVERIFY(devices[1].holders.empty());
        // This is video10. Process 300 has /dev/video1 open, so matching by prefix would wrongly
        // add it here.
        QCOMPARE(devices[2].holders, std::vector<qint64>{200});
    }

    void noDevicesOnThisMachineIsEmpty()
    {
        // A missing class folder gives an empty list, just as a machine without cameras should.
        QVERIFY(videoDevices(m_dir.filePath(QStringLiteral("missing"))).empty());
    }
};

QTEST_GUILESS_MAIN(VideoDeviceUseTest)
#include "tst_video_device_use.moc"
