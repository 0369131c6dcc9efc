#pragma once

#include <QString>
#include <vector>

// 16-bit PCM audio for the recogniser: a RIFF/WAVE file (checked strictly) or raw little-endian
// samples. Opening looks only at the file's kind, size and header: a fifo, device or folder is
// refused without waiting on it, and no sample is read until a piece is asked for, so a request
// waiting for the engine holds no audio and a long recording is never held whole.
class AudioFile
{
public:
    // Four hours of 16 kHz stereo.
    static constexpr qint64 maxBytes = 4LL * 3600 * 16000 * 2 * 2;
    // WAV writers put a handful of chunks (format, list, broadcast extension, padding) before the
    // samples; a file with more is refused.
    static constexpr int maxChunksBeforeData = 64;

    // Throws RequestError for files that are not regular, broken, too long or of another format.
    AudioFile(const QString& path, int sampleRate, int channels, const QString& format);
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    qint64 frames() const { return m_frames; }
    int sampleRate() const { return m_sampleRate; }

    // Mono samples in [-1, 1] of the frames [first, first + count) within the audio. Throws
    // RequestError when the file no longer holds them (cut short since it was opened).
    std::vector<float> read(qint64 first, qint64 count) const;

private:
    QByteArray readAt(qint64 offset, qint64 bytes) const;

    int m_fd = -1;
    int m_sampleRate = 16000;
    int m_channels = 1;
    qint64 m_dataOffset = 0;
    qint64 m_frames = 0;
};
