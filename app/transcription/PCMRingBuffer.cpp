#include "PCMRingBuffer.h"

#include "core/AtomicFile.h"

#include <QtEndian>
#include <algorithm>
#include <cmath>

namespace {

void writeOrThrow(const QString& path, const QByteArray& bytes)
{
    QString error;
    if (!platform::writeFileAtomically(path, bytes, &error))
        throw PCMWriteError(error);
}

} // namespace

PCMRingBuffer::PCMRingBuffer(int maxSeconds) : m_maxBytes(qint64(maxSeconds) * bytesPerSecond) {}

void PCMRingBuffer::append(const std::int16_t* samples, qsizetype count)
{
    if (count <= 0 || samples == nullptr)
        return;
    std::lock_guard lock(m_lock);
    m_appended += qint64(count) * 2;
    if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
        m_data.append(reinterpret_cast<const char*>(samples), count * 2);
    } else {
        const qsizetype at = m_data.size();
        m_data.resize(at + count * 2);
        qToLittleEndian<std::int16_t>(samples, count, m_data.data() + at);
    }
    // Trimming only past 1 % slack moves the front about once per 36 s at the default limit.
    const qint64 slack = qint64(double(m_maxBytes) * 0.01);
    if (m_data.size() > m_maxBytes + slack)
        m_data.remove(0, m_data.size() - m_maxBytes);
}

void PCMRingBuffer::setMaxSeconds(int seconds)
{
    if (seconds < 1)
        return;
    std::lock_guard lock(m_lock);
    m_maxBytes = qint64(seconds) * bytesPerSecond;
    if (m_data.size() > m_maxBytes)
        m_data.remove(0, m_data.size() - m_maxBytes);
}

qint64 PCMRingBuffer::writeTailToFile(const QString& path, double seconds, qint64* totalAppended) const
{
    // Negative or non-finite spans write nothing rather than the whole buffer.
    const qint64 whole = std::isfinite(seconds) && seconds > 0 ? qint64(std::min(seconds, 1e12)) : 0;
    std::lock_guard lock(m_lock);
    const qint64 tail = std::min<qint64>(whole * bytesPerSecond, m_data.size());
    const QByteArray bytes = m_data.right(tail);
    if (totalAppended)
        *totalAppended = m_appended;
    writeOrThrow(path, bytes);
    return bytes.size();
}

qint64 PCMRingBuffer::writeBytes(const QByteArray& bytes, const QString& path)
{
    writeOrThrow(path, bytes);
    return bytes.size();
}

qint64 PCMRingBuffer::writeToFile(const QString& path) const
{
    std::lock_guard lock(m_lock);
    writeOrThrow(path, m_data);
    return m_data.size();
}

qint64 PCMRingBuffer::mixAndWrite(const QByteArray& a, const QByteArray& b, const QString& path)
{
    const qsizetype na = a.size() / 2;
    const qsizetype nb = b.size() / 2;
    const qsizetype n = std::max(na, nb);
    QByteArray out(n * 2, '\0');
    const uchar* pa = reinterpret_cast<const uchar*>(a.constData());
    const uchar* pb = reinterpret_cast<const uchar*>(b.constData());
    uchar* po = reinterpret_cast<uchar*>(out.data());
    for (qsizetype i = 0; i < n; ++i) {
        const std::int32_t x = i < na ? qFromLittleEndian<std::int16_t>(pa + 2 * i) : 0;
        const std::int32_t y = i < nb ? qFromLittleEndian<std::int16_t>(pb + 2 * i) : 0;
        const std::int32_t sum = std::clamp<std::int32_t>(x + y, -32768, 32767);
        qToLittleEndian<std::int16_t>(std::int16_t(sum), po + 2 * i);
    }
    writeOrThrow(path, out);
    return out.size();
}

qint64 PCMRingBuffer::byteCount() const
{
    std::lock_guard lock(m_lock);
    return m_data.size();
}

qint64 PCMRingBuffer::maxBytes() const
{
    std::lock_guard lock(m_lock);
    return m_maxBytes;
}

QByteArray PCMRingBuffer::snapshot() const
{
    std::lock_guard lock(m_lock);
    // A deep copy: the caller's bytes never share storage with the held buffer.
    return QByteArray(m_data.constData(), m_data.size());
}

QByteArray PCMRingBuffer::sharedCopy() const
{
    std::lock_guard lock(m_lock);
    return m_data;
}

void PCMRingBuffer::reset()
{
    std::lock_guard lock(m_lock);
    m_data = QByteArray();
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
