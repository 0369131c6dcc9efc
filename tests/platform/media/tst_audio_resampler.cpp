// The system-audio converter: exact output counts, unit gain for a constant (the fake speech
// process reads constants as words), a tone kept in level and pitch, what lies above the new
// Nyquist frequency filtered out, and the same output however the input is cut into blocks.
#include "media/AudioResampler.h"

#include <QTest>
#include <cmath>

namespace {

constexpr double pi = 3.14159265358979323846;

std::vector<std::int16_t> tone(int rate, double hz, double amplitude, int count)
{
    std::vector<std::int16_t> s(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        s[size_t(i)] = std::int16_t(std::lround(amplitude * std::sin(2 * pi * hz * i / rate)));
    return s;
}

// Amplitude of the component at hz (Goertzel-style projection) over the samples from `from`.
double amplitudeAt(const std::vector<std::int16_t>& s, int rate, double hz, size_t from)
{
    double re = 0, im = 0;
    const size_t n = s.size() - from;
    for (size_t i = from; i < s.size(); ++i) {
        re += s[i] * std::cos(2 * pi * hz * double(i) / rate);
        im += s[i] * std::sin(2 * pi * hz * double(i) / rate);
    }
    return 2 * std::sqrt(re * re + im * im) / double(n);
}

double rms(const std::vector<std::int16_t>& s, size_t from)
{
    double sum = 0;
    for (size_t i = from; i < s.size(); ++i)
        sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(s.size() - from));
}

std::vector<std::int16_t> run(platform::AudioResampler& r, const std::vector<std::int16_t>& in,
                              qsizetype block)
{
    std::vector<std::int16_t> out;
    for (qsizetype at = 0; at < qsizetype(in.size()); at += block)
        r.process(in.data() + at, std::min<qsizetype>(block, qsizetype(in.size()) - at), out);
    return out;
}

} // namespace

class AudioResamplerTest : public QObject
{
    Q_OBJECT

private slots:
    void convertsTo16k_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<double>("aliasHz"); // above 8 kHz, below the input's Nyquist
        QTest::newRow("48 kHz") << 48000 << 12000.0;
        QTest::newRow("44.1 kHz") << 44100 << 10000.0;
        QTest::newRow("32 kHz") << 32000 << 9500.0;
        QTest::newRow("22.05 kHz") << 22050 << 9000.0;
        QTest::newRow("16 kHz") << 16000 << 0.0;
        QTest::newRow("8 kHz (up)") << 8000 << 0.0;
    }
    void convertsTo16k()
    {
        QFETCH(int, rate);
        QFETCH(double, aliasHz);
        const size_t settle = 400; // past the filter's start-up

        platform::AudioResampler constant(rate, 16000);
        const std::vector<std::int16_t> dc(size_t(rate) * 2, 8000);
        const std::vector<std::int16_t> flat = run(constant, dc, 480);
        QCOMPARE(flat.size(), size_t(32000)); // two seconds in, two seconds out
        for (size_t i = settle; i < flat.size(); ++i)
            QVERIFY2(std::abs(flat[i] - 8000) <= 1, qPrintable(QString::number(flat[i])));

        platform::AudioResampler speech(rate, 16000);
        const std::vector<std::int16_t> out = run(speech, tone(rate, 1000, 10000, rate), 441);
        QCOMPARE(out.size(), size_t(16000));
        QVERIFY2(std::abs(amplitudeAt(out, 16000, 1000, settle) - 10000) < 150,
                 qPrintable(QString::number(amplitudeAt(out, 16000, 1000, settle))));
        // Nothing but the tone: its own level accounts for the whole signal.
        QVERIFY(std::abs(rms(out, settle) - 10000 / std::sqrt(2.0)) < 120);

        if (aliasHz > 0) {
            platform::AudioResampler high(rate, 16000);
            const std::vector<std::int16_t> folded = run(high, tone(rate, aliasHz, 10000, rate), 1000);
            QVERIFY2(rms(folded, settle) < 10, qPrintable(QString::number(rms(folded, settle))));
        }
    }

    void blocksDoNotChangeTheOutput()
    {
        const std::vector<std::int16_t> in = tone(44100, 440, 12000, 44100);
        platform::AudioResampler whole(44100, 16000);
        const std::vector<std::int16_t> reference = run(whole, in, qsizetype(in.size()));
        for (qsizetype block : {1, 7, 480, 4410}) {
            platform::AudioResampler cut(44100, 16000);
            QVERIFY2(run(cut, in, block) == reference, qPrintable(QString::number(block)));
        }
        // After reset it starts over as new.
        whole.reset();
        QVERIFY(run(whole, in, 1000) == reference);
    }

    void loudInputSaturatesInsteadOfWrapping()
    {
        // A full-scale square wave rings past full scale beside its edges: clamped, never wrapped
        // to the other sign.
        std::vector<std::int16_t> square(48000);
        for (size_t i = 0; i < square.size(); ++i)
            square[i] = (i / 120) % 2 ? 32767 : -32768;
        platform::AudioResampler r(48000, 16000);
        const std::vector<std::int16_t> out = run(r, square, 800);
        const qsizetype delay = (r.tapsPerOutput() - 1) / 2; // input samples behind the newest
        int clamped = 0;
        for (qsizetype j = 0; j < qsizetype(out.size()); ++j) {
            const qsizetype centre = 3 * j - delay;
            if (centre < 12 || centre + 12 >= qsizetype(square.size()))
                continue;
            if (square[size_t(centre - 12)] != square[size_t(centre + 12)])
                continue; // near an edge
            QVERIFY2((out[size_t(j)] > 0) == (square[size_t(centre)] > 0), qPrintable(QString::number(j)));
            clamped += out[size_t(j)] == 32767 || out[size_t(j)] == -32768;
        }
        QVERIFY(clamped > 0); // the overshoot was there to clamp
    }
};

QTEST_GUILESS_MAIN(AudioResamplerTest)
#include "tst_audio_resampler.moc"
