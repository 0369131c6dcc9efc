// The speech process's reading of a WAV header: what writers put before the samples is read, and
// a header that never reaches them is refused after a bounded walk.
#include "AudioFile.h"
#include "LineServer.h"
#include "TestFiles.h"

#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

namespace {

QByteArray chunk(const QByteArray& id, const QByteArray& body)
{
    QByteArray bytes = id;
    char size[4];
    qToLittleEndian<quint32>(quint32(body.size()), size);
    bytes.append(size, 4);
    bytes.append(body);
    if (body.size() % 2)
        bytes.append('\0');
    return bytes;
}

// 16 kHz mono 16-bit.
QByteArray formatChunk()
{
    QByteArray fmt(16, '\0');
    qToLittleEndian<quint16>(1, fmt.data());
    qToLittleEndian<quint16>(1, fmt.data() + 2);
    qToLittleEndian<quint32>(16000, fmt.data() + 4);
    qToLittleEndian<quint32>(32000, fmt.data() + 8);
    qToLittleEndian<quint16>(2, fmt.data() + 12);
    qToLittleEndian<quint16>(16, fmt.data() + 14);
    return chunk("fmt ", fmt);
}

QByteArray riff(const QByteArray& chunks)
{
    QByteArray bytes("RIFF");
    char size[4];
    qToLittleEndian<quint32>(quint32(4 + chunks.size()), size);
    bytes.append(size, 4);
    return bytes + "WAVE" + chunks;
}

} // namespace

class AudioFileTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void headers_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<qint64>("frames"); // -1: refused
        QTest::addColumn<QString>("complaint");
        const QByteArray samples = chunk("data", QByteArray(3200, '\x01'));
        QTest::newRow("what writers add before the samples")
            << riff(chunk("bext", QByteArray(602, 'b')) + chunk("JUNK", QByteArray(27, '\0')) +
                    formatChunk() + chunk("LIST", "INFO" + chunk("ISFT", "Lavf60.3.100")) +
                    chunk("fact", QByteArray("\x40\x06\0\0", 4)) + samples)
            << qint64(1600) << QString();
        QByteArray emptyChunks;
        for (int i = 0; i < AudioFile::maxChunksBeforeData - 2; ++i)
            emptyChunks += chunk("JUNK", {});
        QTest::newRow("samples as the last chunk walked")
            << riff(formatChunk() + emptyChunks + samples) << qint64(1600) << QString();
        QTest::newRow("one chunk too many before the samples")
            << riff(formatChunk() + emptyChunks + chunk("JUNK", {}) + samples) << qint64(-1)
            << QStringLiteral("broken WAV file: no data chunk among its first 64 chunks");
        QByteArray manyEmpty;
        for (int i = 0; i < 200000; ++i)
            manyEmpty += chunk("JUNK", {});
        QTest::newRow("a run of empty chunks")
            << riff(formatChunk() + manyEmpty + samples) << qint64(-1)
            << QStringLiteral("broken WAV file: no data chunk among its first 64 chunks");
        QTest::newRow("zeros after the header")
            << riff(QByteArray(1 << 20, '\0')) << qint64(-1)
            << QStringLiteral("broken WAV file: the chunk at byte 12 has no name");
        QTest::newRow("zeros after the format")
            << riff(formatChunk() + QByteArray(1 << 20, '\0')) << qint64(-1)
            << QStringLiteral("broken WAV file: the chunk at byte 36 has no name");
    }

    void headers()
    {
        QFETCH(QByteArray, file);
        QFETCH(qint64, frames);
        QFETCH(QString, complaint);
        const QString path = writeTestFile(m_dir.filePath(QStringLiteral("audio.wav")), file);
        try {
            const AudioFile audio(path, 16000, 1, QStringLiteral("pcm_int16"));
            QVERIFY2(frames >= 0, "a broken header was read");
            QCOMPARE(audio.frames(), frames);
            QCOMPARE(audio.read(0, 1).at(0), float(0x0101) / 32768.f);
        } catch (const RequestError& error) {
            QCOMPARE(error.message(), complaint);
        }
    }
};

QTEST_GUILESS_MAIN(AudioFileTest)
#include "tst_audio_file.moc"
