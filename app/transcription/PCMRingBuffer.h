#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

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

// The newest stretch of one audio source: 16 kHz mono signed 16-bit little-endian samples,
// held in fixed-size chunks. An append writes only past the bytes already held and trims whole
// chunks off the front, so the capture thread's work per append is bounded whatever the
// recording's length, and a Recording taken meanwhile shares the chunks instead of copying them.
// One lock guards the chunk list; files are written outside it, from a Recording.
class PCMRingBuffer
{
    struct Chunk;

public:
    static constexpr qint64 bytesPerSecond = 32000;
    static constexpr qsizetype chunkBytes = 64 * 1024;

    // The buffer's bytes at one moment: cheap to take (a pointer per chunk) and unchanged by
    // later appends, trims and resets.
    class Recording
    {
    public:
        qint64 size() const { return m_size; }
        bool isEmpty() const { return m_size == 0; }
        QByteArray toByteArray() const;
        // The bytes in order, as contiguous pieces.
        void forEachPiece(const std::function<void(const char* data, qsizetype size)>& fn) const;

    private:
        friend class PCMRingBuffer;
        std::vector<std::shared_ptr<const Chunk>> m_chunks;
        qsizetype m_front = 0; // bytes of the first chunk before the recording's first
        qint64 m_size = 0;
    };

    explicit PCMRingBuffer(int maxSeconds);

    void append(const std::int16_t* samples, qsizetype count);
    void setMaxSeconds(int seconds);
    // Each writes atomically and returns the bytes written; throws PCMWriteError.
    // totalAppended, when given, gets appendedBytes() at the moment of the cut.
    qint64 writeTailToFile(const QString& path, double seconds, qint64* totalAppended = nullptr) const;
    qint64 writeToFile(const QString& path) const;
    static qint64 mixAndWrite(const Recording& a, const Recording& b, const QString& path);
    static qint64 mixAndWrite(const QByteArray& a, const QByteArray& b, const QString& path);
    static qint64 writeRecording(const Recording& recording, const QString& path);

    qint64 byteCount() const;
    qint64 maxBytes() const;
    // A copy of the bytes held now.
    QByteArray snapshot() const;
    // The bytes as they are now, kept whole by the holder when the buffer is emptied for the next
    // meeting or trimmed.
    Recording recording() const;
    void reset();

    // Every byte ever appended, trims and resets included: tells whether new audio came in.
    qint64 appendedBytes() const;
    // Counts reset() calls: a recording that was emptied for a new meeting is another recording.
    quint64 resetCount() const;

private:
    // Fixed capacity, never moved: bytes below `used` are never written again, so a Recording
    // reads them while appends fill the rest.
    struct Chunk
    {
        std::unique_ptr<char[]> bytes{new char[chunkBytes]};
        qsizetype used = 0;
    };

    Recording tailLocked(qint64 bytes) const;
    void trimLocked(qint64 keep);

    mutable std::mutex m_lock;
    std::deque<std::shared_ptr<Chunk>> m_chunks;
    qsizetype m_front = 0; // bytes of the first chunk already trimmed away
    qint64 m_size = 0;
    qint64 m_maxBytes;
    qint64 m_appended = 0;
    quint64 m_resets = 0;
};
