// The system-audio converter on one core: ten minutes of 48 kHz and 44.1 kHz output audio cut
// into 10 ms blocks, as the sound server delivers it, converted to 16 kHz. Printed as multiples
// of real time beside a plain copy of the same blocks measured in this run.
#include "media/AudioResampler.h"

#include <QElapsedTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<std::int16_t> meetingLikeAudio(int rate, int seconds)
{
    // Two voices' worth of tones plus noise: the filter does the same work whatever it hears.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 600);
    std::vector<std::int16_t> s(size_t(rate) * size_t(seconds));
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = double(i) / rate;
        const double v =
            6000 * std::sin(2 * M_PI * 220 * t) + 3000 * std::sin(2 * M_PI * 1870 * t) + noise(random);
        s[i] = std::int16_t(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
    return s;
}

void measure(int rate)
{
    const int seconds = 600;
    const std::vector<std::int16_t> input = meetingLikeAudio(rate, seconds);
    const qsizetype block = rate / 100;
    platform::AudioResampler resampler(rate, 16000);
    std::vector<std::int16_t> out;
    out.reserve(size_t(seconds) * 16000 + 16);

    QElapsedTimer t;
    t.start();
    for (qsizetype at = 0; at + block <= qsizetype(input.size()); at += block)
        resampler.process(input.data() + at, block, out);
    const double convertMs = double(t.nsecsElapsed()) / 1e6;

    std::vector<std::int16_t> copy(static_cast<size_t>(block));
    long long checksum = 0;
    t.restart();
    for (qsizetype at = 0; at + block <= qsizetype(input.size()); at += block) {
        std::memcpy(copy.data(), input.data() + at, size_t(block) * 2);
        checksum += copy[size_t(at / block) % size_t(block)];
    }
    const double copyMs = std::max(1e-3, double(t.nsecsElapsed()) / 1e6);

    std::printf("%d Hz -> 16 kHz, %d taps per output: %d s of audio in %.1f ms = %.0fx real time "
                "(%zu samples out)\n",
                rate, resampler.tapsPerOutput(), seconds, convertMs, seconds * 1000.0 / convertMs,
                out.size());
    std::printf("  reference: copying the same 10 ms blocks: %.2f ms = %.0fx real time (checksum %lld)\n",
                copyMs, seconds * 1000.0 / copyMs, checksum);
}

} // namespace

int main()
{
    measure(48000);
    measure(44100);
    return 0;
}
