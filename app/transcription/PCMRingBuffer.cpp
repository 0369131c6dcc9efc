#include "PCMRingBuffer.h"

#include "core/AtomicFile.h"

#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

void writeOrThrow(const QString& path, const QByteArray& bytes)
{
    QString error;
    if (!platform::writeFileAtomically(path, bytes, &error))
        throw PCMWriteError(error);
}

} // namespace

PCMRingBuffer::PCMRingBuffer(int maxSeconds) : m_maxBytes(qint64(maxSeconds) * bytesPerSecond) {}

QByteArray PCMRingBuffer::Recording::toByteArray() const
{
    QByteArray out;
    out.reserve(m_size);
    forEachPiece([&out](const char* data, qsizetype size) { out.append(data, size); });
    return out;
}

void PCMRingBuffer::Recording::forEachPiece(const std::function<void(const char*, qsizetype)>& fn) const
{
    qint64 left = m_size;
    qsizetype offset = m_front;
    for (const auto& chunk : m_chunks) {
        if (left <= 0)
            break;
        const qsizetype piece = qsizetype(std::min<qint64>(left, chunkBytes - offset));
        fn(chunk->bytes.get() + offset, piece);
        left -= piece;
        offset = 0;
    }
}

void PCMRingBuffer::append(const std::int16_t* samples, qsizetype count)
{
    if (count <= 0 || samples == nullptr)
        return;
    const qsizetype bytes = count * 2;
    std::lock_guard lock(m_lock);
    m_appended += bytes;
    m_size += bytes;
    qsizetype done = 0;
    while (done < bytes) {
        if (m_chunks.empty() || m_chunks.back()->used == chunkBytes)
            m_chunks.push_back(std::make_shared<Chunk>());
        Chunk& last = *m_chunks.back();
        const qsizetype piece = std::min(bytes - done, chunkBytes - last.used);
        if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN)
            std::memcpy(last.bytes.get() + last.used, reinterpret_cast<const char*>(samples) + done,
                        size_t(piece));
        else
            qToLittleEndian<std::int16_t>(samples + done / 2, piece / 2, last.bytes.get() + last.used);
        last.used += piece;
        done += piece;
    }
    // Trimming only past 1 % slack: the front moves about once per 36 s at the default limit.
    const qint64 slack = qint64(double(m_maxBytes) * 0.01);
    if (m_size > m_maxBytes + slack)
        trimLocked(m_maxBytes);
}

void PCMRingBuffer::trimLocked(qint64 keep)
{
    qint64 drop = m_size - keep;
    if (drop <= 0)
        return;
    m_size = keep;
    while (drop > 0) {
        const qsizetype inFirst = m_chunks.front()->used - m_front;
        if (drop < inFirst) {
            m_front += qsizetype(drop);
            return;
        }
        drop -= inFirst;
        m_chunks.pop_front();
        m_front = 0;
    }
}

void PCMRingBuffer::setMaxSeconds(int seconds)
{
    if (seconds < 1)
        return;
    std::lock_guard lock(m_lock);
    m_maxBytes = qint64(seconds) * bytesPerSecond;
    if (m_size > m_maxBytes)
        trimLocked(m_maxBytes);
}

PCMRingBuffer::Recording PCMRingBuffer::tailLocked(qint64 bytes) const
{
    Recording recording;
    recording.m_size = std::clamp<qint64>(bytes, 0, m_size);
    // Skip what lies before the tail: whole chunks, then an offset into the first one kept.
    qint64 skip = m_size - recording.m_size;
    qsizetype offset = m_front;
    auto it = m_chunks.begin();
    while (it != m_chunks.end() && skip >= (*it)->used - offset) {
        skip -= (*it)->used - offset;
        offset = 0;
        ++it;
    }
    recording.m_front = offset + qsizetype(skip);
    recording.m_chunks.assign(it, m_chunks.end());
    return recording;
}

qint64 PCMRingBuffer::writeTailToFile(const QString& path, double seconds, qint64* totalAppended) const
{
    // Negative or non-finite spans write nothing rather than the whole buffer.
    const qint64 whole = std::isfinite(seconds) && seconds > 0 ? qint64(std::min(seconds, 1e12)) : 0;
    Recording tail;
    {
        std::lock_guard lock(m_lock);
        tail = tailLocked(whole * bytesPerSecond);
        if (totalAppended)
            *totalAppended = m_appended;
    }
    return writeRecording(tail, path);
}

qint64 PCMRingBuffer::writeRecording(const Recording& recording, const QString& path)
{
    const QByteArray bytes = recording.toByteArray();
    writeOrThrow(path, bytes);
    return bytes.size();
}

qint64 PCMRingBuffer::writeToFile(const QString& path) const
{
    return writeRecording(recording(), path);
}

namespace {

// Reads the samples of a recording in order.
class SampleReader
{
public:
    explicit SampleReader(const PCMRingBuffer::Recording& recording)
    {
        recording.forEachPiece([this](const char* data, qsizetype size) {
            m_pieces.push_back({data, size});
        });
    }
    std::int32_t next()
    {
        char pair[2];
        for (char& byte : pair) {
            while (m_piece < m_pieces.size() && m_at == m_pieces[m_piece].second) {
                ++m_piece;
                m_at = 0;
            }
            byte = m_piece < m_pieces.size() ? m_pieces[m_piece].first[m_at++] : 0;
        }
        return qFromLittleEndian<std::int16_t>(pair);
    }

private:
    std::vector<std::pair<const char*, qsizetype>> m_pieces;
    size_t m_piece = 0;
    qsizetype m_at = 0;
};

} // namespace

qint64 PCMRingBuffer::mixAndWrite(const Recording& a, const Recording& b, const QString& path)
{
    const qsizetype na = qsizetype(a.size() / 2);
    const qsizetype nb = qsizetype(b.size() / 2);
    const qsizetype n = std::max(na, nb);
    QByteArray out(n * 2, '\0');
    uchar* po = reinterpret_cast<uchar*>(out.data());
    SampleReader ra(a);
    SampleReader rb(b);
    for (qsizetype i = 0; i < n; ++i) {
        const std::int32_t x = i < na ? ra.next() : 0;
        const std::int32_t y = i < nb ? rb.next() : 0;
        const std::int32_t sum = std::clamp<std::int32_t>(x + y, -32768, 32767);
        qToLittleEndian<std::int16_t>(std::int16_t(sum), po + 2 * i);
    }
    writeOrThrow(path, out);
    return out.size();
}

qint64 PCMRingBuffer::mixAndWrite(const QByteArray& a, const QByteArray& b, const QString& path)
{
    const auto wrap = [](const QByteArray& bytes) {
        Recording recording;
        const qsizetype whole = bytes.size() & ~qsizetype(1); // an odd last byte is no sample
        for (qsizetype at = 0; at < whole;) {
            auto chunk = std::make_shared<Chunk>();
            chunk->used = std::min(chunkBytes, whole - at);
            std::memcpy(chunk->bytes.get(), bytes.constData() + at, size_t(chunk->used));
            recording.m_chunks.push_back(std::move(chunk));
            at += chunkBytes;
        }
        recording.m_size = whole;
        return recording;
    };
    return mixAndWrite(wrap(a), wrap(b), path);
}

qint64 PCMRingBuffer::byteCount() const
{
    std::lock_guard lock(m_lock);
    return m_size;
}

qint64 PCMRingBuffer::maxBytes() const
{
    std::lock_guard lock(m_lock);
    return m_maxBytes;
}

QByteArray PCMRingBuffer::snapshot() const
{
    return recording().toByteArray();
}

PCMRingBuffer::Recording PCMRingBuffer::recording() const
{
    std::lock_guard lock(m_lock);
    return tailLocked(m_size);
}

void PCMRingBuffer::reset()
{
    std::lock_guard lock(m_lock);
    // Holders of a Recording keep the chunks they share.
    m_chunks.clear();
    m_front = 0;
    m_size = 0;
    ++m_resets;
}

qint64 PCMRingBuffer::appendedBytes() const
{
    std::lock_guard lock(m_lock);
    return m_appended;
}

quint64 PCMRingBuffer::resetCount() const
{
    std::lock_guard lock(m_lock);
    return m_resets;
}
