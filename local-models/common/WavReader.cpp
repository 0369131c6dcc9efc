#include "WavReader.h"

#include "LineServer.h"

#include <QFile>
#include <QtEndian>

namespace {

quint16 u16(const QByteArray& b, qsizetype at)
{
    return qFromLittleEndian<quint16>(b.constData() + at);
}

quint32 u32(const QByteArray& b, qsizetype at)
{
    return qFromLittleEndian<quint32>(b.constData() + at);
}

std::vector<float> toMono(const char* data, qsizetype bytes, int channels)
{
    const qsizetype frames = bytes / (2 * channels);
    std::vector<float> out(size_t(frames), 0.f);
    for (qsizetype f = 0; f < frames; ++f) {
        float sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += float(qFromLittleEndian<qint16>(data + (f * channels + c) * 2)) / 32768.f;
        out[size_t(f)] = sum / float(channels);
    }
    return out;
}

} // namespace

namespace WavReader {

PCMAudio read(const QString& path, int sampleRate, int channels, const QString& format)
{
    if (format != QLatin1String("pcm_int16"))
        throw RequestError(QStringLiteral("unsupported audio format"));
    if (channels < 1 || channels > 2)
        throw RequestError(QStringLiteral("unsupported channel count"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw RequestError(QStringLiteral("cannot open the audio file"));
    if (file.size() > maxBytes)
        throw RequestError(QStringLiteral("audio file too long"));
    const QByteArray bytes = file.readAll();

    PCMAudio audio;
    audio.sampleRate = sampleRate;
    if (!bytes.startsWith("RIFF")) {
        if (bytes.size() % (2 * channels) != 0)
            throw RequestError(QStringLiteral("audio data is not whole 16-bit frames"));
        audio.samples = toMono(bytes.constData(), bytes.size(), channels);
    } else {
        if (bytes.size() < 12 || bytes.mid(8, 4) != "WAVE")
            throw RequestError(QStringLiteral("broken WAV file: no WAVE header"));
        qsizetype at = 12;
        int fileChannels = 0;
        bool haveFormat = false;
        const char* data = nullptr;
        qsizetype dataBytes = 0;
        while (at + 8 <= bytes.size()) {
            const QByteArray id = bytes.mid(at, 4);
            const quint32 size = u32(bytes, at + 4);
            const qsizetype body = at + 8;
            if (qint64(size) > bytes.size() - body)
                throw RequestError(QStringLiteral("broken WAV file: chunk runs past the end"));
            if (id == "fmt ") {
                if (size < 16)
                    throw RequestError(QStringLiteral("broken WAV file: short format chunk"));
                const quint16 tag = u16(bytes, body);
                fileChannels = u16(bytes, body + 2);
                const quint32 rate = u32(bytes, body + 4);
                const quint16 bits = u16(bytes, body + 14);
                if (tag != 1 || bits != 16 || fileChannels < 1 || fileChannels > 2)
                    throw RequestError(QStringLiteral("WAV file is not 16-bit PCM mono or stereo"));
                if (int(rate) != sampleRate)
                    throw RequestError(
                        QStringLiteral("WAV sample rate %1 is not %2").arg(rate).arg(sampleRate));
                haveFormat = true;
            } else if (id == "data") {
                data = bytes.constData() + body;
                dataBytes = size;
                break;
            }
            at = body + size + (size & 1);
        }
        if (!haveFormat || !data)
            throw RequestError(QStringLiteral("broken WAV file: no format or data chunk"));
        audio.samples = toMono(data, dataBytes - dataBytes % (2 * fileChannels), fileChannels);
    }
    if (audio.samples.empty())
        throw RequestError(QStringLiteral("audio file holds no samples"));
    return audio;
}

} // namespace WavReader
