/*
 * Changes the sample rate of a stream by a ratio of whole numbers, L / M, without ever storing the
 * upsampled signal. The constructor designs one low-pass filter and splits it into L phases;
 * process() then computes each output from one phase and the newest input samples. Position, phase
 * and history carry over between calls, so the blocks of one stream must come in order.
 */
#include "AudioResampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace platform {

namespace {

constexpr double pi = 3.14159265358979323846;
// Passband edge as a share of the lower Nyquist frequency: room for the filter to fall.
constexpr double rolloff = 0.9;

} // namespace

AudioResampler::AudioResampler(int inputRate, int outputRate, int zeroCrossings)
    : m_inputRate(std::max(1, inputRate)), m_outputRate(std::max(1, outputRate))
{
    // 48000 to 16000 gives L = 1 and M = 3; 44100 to 16000 gives L = 160 and M = 441.
    const int g = std::gcd(m_inputRate, m_outputRate);
    m_up = m_outputRate / g;
    m_down = m_inputRate / g;
    // The prototype runs at the upsampled rate (input × L); cutoff in cycles per upsampled sample.
    const double cutoff = rolloff * 0.5 / double(std::max(m_up, m_down));
    const double span = double(std::max(1, zeroCrossings)) / cutoff;
    // For 48000 to 16000 the cutoff is 0.15 and the span 16 / 0.15 = 106.7, so each output uses
    // 107 taps.
    m_taps = std::max(1, int(std::ceil(span / double(m_up))));
    const int length = m_taps * m_up;
    const double centre = double(length - 1) / 2.0;
    std::vector<double> prototype(size_t(length), 0.0);
    for (int n = 0; n < length; ++n) {
        const double x = 2.0 * cutoff * (double(n) - centre);
        const double sinc = x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
        const double w = length == 1 ? 1.0 : double(n) / double(length - 1);
        const double blackman = 0.42 - 0.5 * std::cos(2 * pi * w) + 0.08 * std::cos(4 * pi * w);
        prototype[size_t(n)] = sinc * blackman;
    }
    m_coefficients.assign(size_t(length), 0.0f);
    // Stores each phase as one unbroken run, so process() reads its taps in order.
    for (int p = 0; p < m_up; ++p) {
        double sum = 0;
        for (int k = 0; k < m_taps; ++k)
            sum += prototype[size_t(k * m_up + p)];
        for (int k = 0; k < m_taps; ++k)
            m_coefficients[size_t(p * m_taps + k)] =
                float(sum != 0.0 ? prototype[size_t(k * m_up + p)] / sum : 0.0);
    }
    reset();
}

void AudioResampler::reset()
{
    // Starts with silence, so the very first input sample can already yield an output.
    m_history.assign(size_t(m_taps - 1), 0.0f);
    m_position = m_taps - 1;
    m_phase = 0;
}

void AudioResampler::process(const std::int16_t* input, qsizetype count, std::vector<std::int16_t>& out)
{
    if (!input || count <= 0)
        return;
    const size_t old = m_history.size();
    m_history.resize(old + size_t(count));
    for (qsizetype i = 0; i < count; ++i)
        m_history[old + size_t(i)] = float(input[i]);

    const qsizetype available = qsizetype(m_history.size());
    out.reserve(out.size() + size_t(count * m_up / m_down + 1));
    const float* samples = m_history.data();
    while (m_position < available) {
        const float* h = m_coefficients.data() + size_t(m_phase) * size_t(m_taps);
        const float* x = samples + m_position;
        float acc = 0;
        for (int k = 0; k < m_taps; ++k)
            acc += h[k] * x[-k];
        const float rounded = std::nearbyint(acc);
        // The filter can overshoot near full scale, so the value is clamped before it is narrowed.
        out.push_back(std::int16_t(std::clamp(rounded, -32768.0f, 32767.0f)));
        // Moves M / L input samples on. With 441 / 160, phase 0 advances 2 samples and leaves
        // phase 121.
        m_phase += m_down;
        m_position += m_phase / m_up;
        m_phase %= m_up;
    }
    // Keep the taps - 1 samples the next output reaches back to.
    const qsizetype drop = std::min(available, m_position - (m_taps - 1));
    // The next position may lie beyond this block. Then everything is dropped, and the rest of the
    // distance stays in m_position for the next block.
    if (drop > 0) {
        m_history.erase(m_history.begin(), m_history.begin() + drop);
        m_position -= drop;
    }
}

} // namespace platform
