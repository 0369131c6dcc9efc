#pragma once

#include <QtGlobal>
#include <cstdint>
#include <vector>

namespace platform {

// Converts a stream of mono signed 16-bit samples from one rate to another (the sound server's
// output rate to the 16 kHz of speech). A rational polyphase filter: windowed-sinc low-pass below
// the lower Nyquist frequency, each phase normalised to unit gain so a constant stays that constant.
// Blocks may be any size; cutting the input differently gives the same output.
class AudioResampler
{
public:
    // zeroCrossings: sinc lobes on each side of the centre (filter quality against cost).
    AudioResampler(int inputRate, int outputRate, int zeroCrossings = 16);

    int inputRate() const { return m_inputRate; }
    int outputRate() const { return m_outputRate; }
    int tapsPerOutput() const { return m_taps; }

    // Appends the output samples this block completes to out.
    void process(const std::int16_t* input, qsizetype count, std::vector<std::int16_t>& out);
    // Forgets the samples seen so far, as if newly made.
    void reset();

private:
    int m_inputRate;
    int m_outputRate;
    int m_up;                          // L: output rate ÷ gcd
    int m_down;                        // M: input rate ÷ gcd
    int m_taps;                        // per phase
    std::vector<float> m_coefficients; // phase-major, m_up × m_taps, newest sample first
    std::vector<float> m_history;      // the last m_taps - 1 samples, then the current block
    qsizetype m_position = 0;          // index in m_history of the next output's newest sample
    int m_phase = 0;
};

} // namespace platform
