// The bounded audio buffer: lazy trimming, resizing, tail and whole writes, and the mix.
#include "PCMRingBuffer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// The "<missing>" marker tells a file that cannot be opened from one that is empty, so a
// comparison with an empty array passes only when the file was really written.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Two bytes per sample, little-endian whatever the host's byte order. The array gets its full size
// first because the conversion writes straight into its memory and never grows it.
QByteArray samplesBytes(const std::vector<std::int16_t>& s)
{
    QByteArray out(qsizetype(s.size()) * 2, '\0');
    qToLittleEndian<std::int16_t>(s.data(), qsizetype(s.size()), out.data());
    return out;
}

// Sample i of a ramp holds i modulo 30000, so where the kept bytes came from is visible.
std::vector<std::int16_t> ramp(qsizetype from, qsizetype count)
{
    std::vector<std::int16_t> s(static_cast<size_t>(count));
    for (qsizetype i = 0; i < count; ++i)
        s[size_t(i)] = std::int16_t((from + i) % 30000);
    return s;
}

// The index counts samples, not bytes, and is not checked: 2 * index + 1 must lie inside the
// array.
std::int16_t sampleAt(const QByteArray& bytes, qsizetype index)
{
    return qFromLittleEndian<std::int16_t>(bytes.constData() + 2 * index);
}

} // namespace

class PCMRingBufferTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void nonPositiveCountsDoNothing()
    {
        PCMRingBuffer buffer(1);
        const std::int16_t s[1] = {5};
        // Neither a zero nor a negative count may reach the sample pointer or alter the byte
        // count.
        buffer.append(s, 0);
        buffer.append(s, -3);
        QCOMPARE(buffer.byteCount(), 0);
    }

    void trimsOnlyPastTheSlackKeepingTheNewest()
    {
        PCMRingBuffer buffer(1); // 32,000 bytes, slack 320
        // 16,160 samples are 32,320 bytes, exactly the limit plus the slack, so nothing is trimmed
        // yet.
        buffer.append(ramp(0, 16160).data(), 16160);
        QCOMPARE(buffer.byteCount(), 32320);
        // One more sample makes 32,322 bytes. The trim then goes down to the limit of 32,000, not
        // just back to the edge of the slack.
        buffer.append(ramp(16160, 1).data(), 1);
        QCOMPARE(buffer.byteCount(), 32000);
        const QByteArray held = buffer.snapshot();
        // Of 16,161 samples the newest 16,000 stay, so the oldest 161 (values 0 to 160) are gone
        // and the last value is 16160.
        QCOMPARE(sampleAt(held, 0), std::int16_t(161));
        QCOMPARE(sampleAt(held, 15999), std::int16_t(16160));
    }

    void setMaxSecondsTrimsAtOnce()
    {
        PCMRingBuffer buffer(3600);
        // 3600 s of 16,000 samples of 2 bytes each.
        QCOMPARE(buffer.maxBytes(), 115'200'000);
        buffer.append(ramp(0, 3 * 16000).data(), 3 * 16000); // 3 s
        // Limits of zero or less are ignored: neither the old limit nor the held audio changes.
        buffer.setMaxSeconds(0);
        buffer.setMaxSeconds(-4);
        QCOMPARE(buffer.maxBytes(), 115'200'000);
        QCOMPARE(buffer.byteCount(), 96000);
        // Lowering the limit trims without waiting for an append. Of 48,000 samples the newest
        // 32,000 stay, so the first one left is sample 16000.
        buffer.setMaxSeconds(2);
        QCOMPARE(buffer.byteCount(), 64000);
        QCOMPARE(sampleAt(buffer.snapshot(), 0), std::int16_t(16000));
        // A grown limit keeps what is there.
        buffer.setMaxSeconds(10);
        QCOMPARE(buffer.byteCount(), 64000);
    }

    void writesTailAndWhole_data()
    {
        QTest::addColumn<int>("heldSeconds");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<int>("expectedBytes");
        // Only whole seconds are written: 10.9 s is cut to 10 s, or 320,000 bytes, and 0.5 s to
        // nothing. Asking for more than is held gives what is there (4 s, 128,000 bytes), while a
        // negative or infinite span gives an empty file.
        QTest::newRow("10.9 s of 12") << 12 << 10.9 << 320000;
        QTest::newRow("10 s of 4") << 4 << 10.0 << 128000;
        QTest::newRow("empty") << 0 << 10.0 << 0;
        QTest::newRow("0.5 s") << 4 << 0.5 << 0;
        QTest::newRow("negative") << 4 << -3.0 << 0;
        QTest::newRow("infinite") << 4 << std::numeric_limits<double>::infinity() << 0;
    }
    void writesTailAndWhole()
    {
        QFETCH(int, heldSeconds);
        QFETCH(double, seconds);
        QFETCH(int, expectedBytes);
        PCMRingBuffer buffer(3600);
        const auto s = ramp(0, heldSeconds * 16000);
        buffer.append(s.data(), qsizetype(s.size()));
        const QString path = m_dir.filePath("tail.pcm");
        // The rows share one folder, so a file left by the row before could hide a write that made
        // none. The rows that expect 0 bytes rely on this.
        QFile::remove(path);
        QCOMPARE(buffer.writeTailToFile(path, seconds), qint64(expectedBytes));
        const QByteArray all = buffer.snapshot();
        // With 0 expected bytes the right-hand side is empty, which still requires the file to
        // exist, since a missing one reads as the marker.
        QCOMPARE(readAll(path), all.right(expectedBytes));
        // Recorded speech is private: neither the group nor other users may read the file.
        QCOMPARE(QFile::permissions(path) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

        const QString whole = m_dir.filePath("whole.pcm");
        QCOMPARE(buffer.writeToFile(whole), qint64(all.size()));
        QCOMPARE(readAll(whole), all);
        QCOMPARE(buffer.byteCount(), qint64(all.size())); // writes never change the buffer
    }

    void writeErrorsPropagate()
    {
        PCMRingBuffer buffer(10);
        buffer.append(ramp(0, 100).data(), 100);
        // The parent folders do not exist, so opening the file fails for each of the three
        // writers.
        const QString bad = m_dir.filePath("no/such/folder/x.pcm");
        QVERIFY_THROWS_EXCEPTION(PCMWriteError, buffer.writeTailToFile(bad, 10));
        QVERIFY_THROWS_EXCEPTION(PCMWriteError, buffer.writeToFile(bad));
        // Even a mix of nothing opens its file, so a bad path throws here too instead of returning
        // 0.
        QVERIFY_THROWS_EXCEPTION(PCMWriteError, PCMRingBuffer::mixAndWrite(QByteArray(), QByteArray(), bad));
        QCOMPARE(buffer.byteCount(), 200);
    }

    void mixSaturatesAndPads()
    {
        const QString path = m_dir.filePath("mix.pcm");
        QByteArray b = samplesBytes({30000, -5, 20000});
        b.append('\x7f'); // an odd last byte is ignored
        // The second input is 7 bytes, so 3 samples count. 1000 + 30000 fits as 31000, -32768 - 5
        // stays at -32768, 20000 + 20000 is held at 32767, and the 7 with no partner is mixed with
        // silence. Four samples make the 8 bytes returned.
        QCOMPARE(PCMRingBuffer::mixAndWrite(samplesBytes({1000, -32768, 20000, 7}), b, path), 8);
        QCOMPARE(readAll(path), samplesBytes({31000, -32768, 32767, 7}));
        // Here the second input is the longer one, so padding works both ways. The path is the
        // same as before, and the 4 bytes must replace the earlier 8.
        QCOMPARE(PCMRingBuffer::mixAndWrite(samplesBytes({-30000}), samplesBytes({-30000, 3}), path), 4);
        QCOMPARE(readAll(path), samplesBytes({-32768, 3}));
        // A single byte is not a whole sample, so the mix is empty, yet the file is still emptied.
        QCOMPARE(PCMRingBuffer::mixAndWrite(QByteArray(), QByteArray(1, 'x'), path), 0);
        QCOMPARE(readAll(path), QByteArray());
    }

    void resetKeepsTheLimit()
    {
        PCMRingBuffer buffer(1);
        buffer.append(ramp(0, 1000).data(), 1000);
        buffer.reset();
        QCOMPARE(buffer.byteCount(), 0);
        QCOMPARE(buffer.maxBytes(), 32000);
        const QByteArray before = buffer.snapshot();
        buffer.append(ramp(0, 10).data(), 10);
        QCOMPARE(before.size(), 0); // a snapshot is a copy
    }

    void appendsWhileTailsAreWritten()
    {
        // The capture appends while the driver writes tails: every tail is whole samples of the
        // ramp in order, never a torn cut.
        PCMRingBuffer buffer(2);
        // Atomic because the writer thread polls it while the test thread sets it.
        std::atomic<bool> done{false};
        std::thread writer([&] {
            qsizetype at = 0;
            while (!done) {
                const auto s = ramp(at, 160);
                buffer.append(s.data(), 160);
                at += 160;
            }
        });
        const QString path = m_dir.filePath("race.pcm");
        for (int i = 0; i < 50; ++i) {
            buffer.writeTailToFile(path, 1);
            const QByteArray bytes = readAll(path);
            // A file without samples, as when the writer has not appended yet, passes this check
            // and skips the loop below.
            QVERIFY(bytes.size() % 2 == 0);
            // The modulo lets the ramp wrap: after 29999 the next sample must be 0.
            for (qsizetype k = 1; k < bytes.size() / 2; ++k)
                QCOMPARE((sampleAt(bytes, k - 1) + 1) % 30000, int(sampleAt(bytes, k)));
        }
        // The writer must be joined before the buffer and the flag leave scope, as it uses both by
        // reference.
        done = true;
        writer.join();
        // Two seconds are 64,000 bytes. The slack is a hundredth of the limit, here 640, and may
        // still be filled when the writer stops.
        QVERIFY(buffer.byteCount() <= 64000 + 640);
    }

    // A meeting's recording is taken when it ends; the next meeting's audio keeps coming on the
    // capture thread. The appends must not copy the recording held (ten minutes here, over a
    // hundred megabytes after an hour), and the recording keeps its bytes through appends,
    // trims and the reset.
    void appendsNeverCopyAHeldRecording()
    {
        PCMRingBuffer buffer(600);
        const auto tenMinutes = ramp(0, 600 * 16000);
        buffer.append(tenMinutes.data(), qsizetype(tenMinutes.size()));
        // Taken before the first memory reading, so that this deliberate copy is part of the
        // baseline and not of the growth.
        const QByteArray before = buffer.snapshot();
        const auto residentBytes = [] {
            QFile status(QStringLiteral("/proc/self/status"));
            if (!status.open(QIODevice::ReadOnly))
                return qint64(-1);
            // The kernel gives VmRSS in kB, hence the factor 1024. A result of -1 means it could
            // not be read, which the check on the first reading catches.
            for (const QByteArray& line : status.readAll().split('\n'))
                if (line.startsWith("VmRSS:"))
                    return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
            return qint64(-1);
        };
        const qint64 residentBefore = residentBytes();
        QVERIFY(residentBefore > 0);
        // Taken after the baseline, so a copy made here or by a later append shows up as growth.
        const PCMRingBuffer::Recording held = buffer.recording();
        // A minute of 10 ms callbacks: the first ones trim the front, as the limit is reached.
        for (int i = 0; i < 6000; ++i) {
            const auto callback = ramp(600 * 16000 + i * 160, 160);
            buffer.append(callback.data(), 160);
        }
        const qint64 grown = residentBytes() - residentBefore;
        // The recording is 19,200,000 bytes, so one copy of it would break the 8 MiB bound, while
        // the 1,920,000 bytes of new audio fit well within it. The check precedes toByteArray(),
        // whose result needs memory of its own.
        QVERIFY2(grown < 8 * 1024 * 1024, qPrintable(QStringLiteral("%1 bytes more resident").arg(grown)));
        QCOMPARE(held.size(), qint64(before.size()));
        QVERIFY(held.toByteArray() == before);
        buffer.reset();
        // The reset empties the buffer only; the recording still held keeps its bytes.
        QVERIFY(held.toByteArray() == before);
        QCOMPARE(buffer.byteCount(), 0);
    }
};

QTEST_GUILESS_MAIN(PCMRingBufferTest)
#include "tst_pcm_ring_buffer.moc"
