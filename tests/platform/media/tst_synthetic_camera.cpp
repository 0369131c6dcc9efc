// The synthetic camera draws each frame into a buffer of an earlier tick once nobody holds it:
// every frame must still be the picture of its index, whether the consumer lets go of frames at
// once, holds some for a while or holds all of them.
#include "media/SyntheticCamera.h"

#include <QTest>
#include <condition_variable>
#include <deque>
#include <mutex>

using platform::SyntheticCamera;

class TestSyntheticCamera : public QObject
{
    Q_OBJECT

private slots:
    void everyFrameIsThePictureOfItsIndex_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("held"); // frames the consumer holds at once
        QTest::newRow("released at once") << QSize(320, 180) << 0;
        QTest::newRow("one held, as the frame loop does") << QSize(320, 180) << 1;
        QTest::newRow("more held than there are buffers") << QSize(320, 180) << 6;
        QTest::newRow("ball overlapping the marker") << QSize(48, 40) << 1;
    }
    void everyFrameIsThePictureOfItsIndex()
    {
        QFETCH(QSize, size);
        QFETCH(int, held);
        constexpr int kFrames = 24;
        std::mutex mutex;
        std::condition_variable done;
        int seen = 0;
        QStringList wrong;
        std::deque<QImage> holding;
        SyntheticCamera camera(size, [&](const QImage& frame) {
            const QImage expected = SyntheticCamera::picture(size, quint64(seen));
            std::lock_guard lock(mutex);
            if (seen >= kFrames)
                return;
            if (frame != expected)
                wrong << QString::number(seen);
            holding.push_back(frame);
            while (int(holding.size()) > held)
                holding.pop_front();
            if (++seen == kFrames)
                done.notify_all();
        });
        camera.startRunning();
        {
            std::unique_lock lock(mutex);
            QVERIFY(done.wait_for(lock, std::chrono::seconds(60), [&] { return seen >= kFrames; }));
        }
        camera.stopRunning();
        QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("frames ") + wrong.join(QLatin1Char(' '))));
    }
};

QTEST_MAIN(TestSyntheticCamera)
#include "tst_synthetic_camera.moc"
