#include "AudioFile.h"

#include "LineServer.h"
#include "core/AtomicFile.h"

#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

quint16 u16(const QByteArray& b, qsizetype at)
{
    return qFromLittleEndian<quint16>(b.constData() + at);
}

quint32 u32(const QByteArray& b, qsizetype at)
{
    return qFromLittleEndian<quint32>(b.constData() + at);
}

} // namespace

AudioFile::AudioFile(const QString& path, int sampleRate, int channels, const QString& format)
    : m_sampleRate(sampleRate), m_channels(channels)
{
    if (format != QLatin1String("pcm_int16"))
        throw RequestError(QStringLiteral("unsupported audio format"));
    if (channels < 1 || channels > 2)
        throw RequestError(QStringLiteral("unsupported channel count"));
    bool notRegular = false;
    // A fifo would block the open (and every thread that tried) for as long as nobody writes it,
    // and a device reports no size while it streams without end.
    m_fd = platform::openRegularFile(path, O_RDONLY, 0, nullptr, &notRegular, true);
    if (m_fd < 0)
        throw RequestError(notRegular ? QStringLiteral("audio_path is not a regular file")
                                      : QStringLiteral("cannot open the audio file"));
    struct stat st
    {
    };
    if (::fstat(m_fd, &st) != 0) {
        ::close(m_fd);
        throw RequestError(QStringLiteral("cannot open the audio file"));
    }
    const qint64 size = st.st_size;
    try {
        if (size > maxBytes)
            throw RequestError(QStringLiteral("audio file too long"));
        const QByteArray head = readAt(0, std::min<qint64>(size, 12));
        if (!head.startsWith("RIFF")) {
            if (size % (2 * channels) != 0)
                throw RequestError(QStringLiteral("audio data is not whole 16-bit frames"));
            m_frames = size / (2 * channels);
        } else {
            if (head.size() < 12 || head.mid(8, 4) != "WAVE")
                throw RequestError(QStringLiteral("broken WAV file: no WAVE header"));
            qint64 at = 12;
            bool haveFormat = false;
            bool haveData = false;
            // A header takes a read per chunk: walking a file of nothing but empty chunks would
            // take minutes for a long recording's size.
            for (int chunks = 0; at + 8 <= size; ++chunks) {
                if (chunks == maxChunksBeforeData)
                    throw RequestError(
                        QStringLiteral("broken WAV file: no data chunk among its first %1 chunks")
                            .arg(maxChunksBeforeData));
                const QByteArray header = readAt(at, 8);
                const QByteArray id = header.left(4);
                if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c <= 0x7e; }))
                    throw RequestError(
                        QStringLiteral("broken WAV file: the chunk at byte %1 has no name").arg(at));
                const quint32 chunkSize = u32(header, 4);
                const qint64 body = at + 8;
                if (qint64(chunkSize) > size - body)
                    throw RequestError(QStringLiteral("broken WAV file: chunk runs past the end"));
                if (id == "fmt ") {
                    if (chunkSize < 16)
                        throw RequestError(QStringLiteral("broken WAV file: short format chunk"));
                    const QByteArray fmt = readAt(body, 16);
                    const quint16 tag = u16(fmt, 0);
                    const int fileChannels = u16(fmt, 2);
                    const quint32 rate = u32(fmt, 4);
                    const quint16 bits = u16(fmt, 14);
                    if (tag != 1 || bits != 16 || fileChannels < 1 || fileChannels > 2)
                        throw RequestError(QStringLiteral("WAV file is not 16-bit PCM mono or stereo"));
                    if (int(rate) != sampleRate)
                        throw RequestError(
                            QStringLiteral("WAV sample rate %1 is not %2").arg(rate).arg(sampleRate));
                    m_channels = fileChannels;
                    haveFormat = true;
                } else if (id == "data") {
                    m_dataOffset = body;
                    m_frames = chunkSize;
                    haveData = true;
                    break;
                }
                at = body + chunkSize + (chunkSize & 1);
            }
            if (!haveFormat || !haveData)
                throw RequestError(QStringLiteral("broken WAV file: no format or data chunk"));
            m_frames /= 2 * m_channels;
        }
        if (m_frames <= 0)
            throw RequestError(QStringLiteral("audio file holds no samples"));
    } catch (...) {
        ::close(m_fd);
        throw;
    }
}

AudioFile::~AudioFile()
{
    ::close(m_fd);
}

QByteArray AudioFile::readAt(qint64 offset, qint64 bytes) const
{
    QByteArray data(bytes, Qt::Uninitialized);
    qint64 done = 0;
    while (done < bytes) {
        const ssize_t n = ::pread(m_fd, data.data() + done, size_t(bytes - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    if (done < bytes)
        throw RequestError(QStringLiteral("the audio file was cut short while it was read"));
    return data;
}

std::vector<float> AudioFile::read(qint64 first, qint64 count) const
{
    first = std::clamp<qint64>(first, 0, m_frames);
    count = std::clamp<qint64>(count, 0, m_frames - first);
    const qint64 frameBytes = 2 * m_channels;
    const QByteArray bytes = readAt(m_dataOffset + first * frameBytes, count * frameBytes);
    std::vector<float> out(size_t(count), 0.f);
    const char* data = bytes.constData();
    for (qint64 f = 0; f < count; ++f) {
        float sum = 0;
        for (int c = 0; c < m_channels; ++c)
            sum += float(qFromLittleEndian<qint16>(data + (f * m_channels + c) * 2)) / 32768.f;
        out[size_t(f)] = sum / float(m_channels);
    }
    return out;
}
