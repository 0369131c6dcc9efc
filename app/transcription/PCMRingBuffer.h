#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <mutex>
#include <stdexcept>

// A file write of the buffer that failed; carries the file system's description.
class PCMWriteError : public std::runtime_error
{
public:
    explicit PCMWriteError(const QString& description)
        : std::runtime_error(description.toStdString()), m_description(description)
    {
    }
    const QString& localizedDescription() const { return m_description; }

private:
    QString m_description;
};

// The newest stretch of one audio source: 16 kHz mono signed 16-bit little-endian samples.
// One lock guards everything, file writes included, so a tail written for the live driver is a
// consistent cut while the capture keeps appending.
class PCMRingBuffer
{
public:
    static constexpr qint64 bytesPerSecond = 32000;

    explicit PCMRingBuffer(int maxSeconds);

    void append(const std::int16_t* samples, qsizetype count);
    void setMaxSeconds(int seconds);
    // Each writes atomically and returns the bytes written; throws PCMWriteError.
    // totalAppended, when given, gets appendedBytes() at the moment of the cut.
    qint64 writeTailToFile(const QString& path, double seconds, qint64* totalAppended = nullptr) const;
    qint64 writeToFile(const QString& path) const;
    static qint64 mixAndWrite(const QByteArray& a, const QByteArray& b, const QString& path);
    static qint64 writeBytes(const QByteArray& bytes, const QString& path);

    qint64 byteCount() const;
    qint64 maxBytes() const;
    QByteArray snapshot() const;
    // The bytes as they are now, sharing storage until either side changes: cheap at any length,
    // and kept whole by the holder when the buffer is emptied for the next meeting.
    QByteArray sharedCopy() const;
    void reset();

    // Every byte ever appended, trims and resets included: tells whether new audio came in.
    qint64 appendedBytes() const;
    // Counts reset() calls: a recording that was emptied for a new meeting is another recording.
    quint64 resetCount() const;

private:
    mutable std::mutex m_lock;
    QByteArray m_data;
    qint64 m_maxBytes;
    qint64 m_appended = 0;
    quint64 m_resets = 0;
};
