#pragma once

#include <QString>
#include <vector>

// 16-bit PCM audio for the recogniser: a RIFF/WAVE file (checked strictly) or raw little-endian
// samples. Throws RequestError for files that are broken, too long or of another format.
struct PCMAudio
{
    std::vector<float> samples; // mono, [-1, 1]
    int sampleRate = 16000;
};

namespace WavReader {
PCMAudio read(const QString& path, int sampleRate, int channels, const QString& format);
constexpr qint64 maxBytes = 4LL * 3600 * 16000 * 2 * 2; // four hours of 16 kHz stereo
} // namespace WavReader
