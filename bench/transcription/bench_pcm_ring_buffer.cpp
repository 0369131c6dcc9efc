// Cost of the microphone buffer's paths: appends in 10 ms callbacks over a full buffer (trims
// included), appends while a meeting's recording is held (back-to-back meetings), the 10 s tail
// the live driver writes every 5 s, and the whole-meeting write; each beside a plain copy of the
// same bytes measured in this run.
#include "PCMRingBuffer.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

double msSince(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

} // namespace

int main()
{
    QTemporaryDir dir;
    const int limitSeconds = 3600;
    PCMRingBuffer buffer(limitSeconds);
    std::vector<std::int16_t> callback(160); // 10 ms at 16 kHz
    for (size_t i = 0; i < callback.size(); ++i)
        callback[i] = std::int16_t(i * 37);

    // Two hours of callbacks into a one-hour buffer, so trims happen all the way through.
    const qsizetype callbacks = 2 * 3600 * 100;
    QElapsedTimer t, one;
    double worstMs = 0;
    t.start();
    for (qsizetype i = 0; i < callbacks; ++i) {
        one.start();
        buffer.append(callback.data(), 160);
        worstMs = std::max(worstMs, msSince(one));
    }
    const double appendMs = msSince(t);

    // Reference: copying the whole buffer's worth of bytes once.
    std::vector<char> from(size_t(limitSeconds) * 32000, 1), to(from.size());
    t.restart();
    std::memcpy(to.data(), from.data(), from.size());
    const double copyMs = msSince(t);

    // Back to back: the ending meeting's recording is taken while the capture keeps appending.
    const int handOvers = 20;
    double worstHeldMs = 0;
    for (int i = 0; i < handOvers; ++i) {
        const PCMRingBuffer::Recording held = buffer.recording();
        one.start();
        buffer.append(callback.data(), 160);
        worstHeldMs = std::max(worstHeldMs, msSince(one));
    }

    const QString tail = dir.filePath("tail.pcm");
    const int tails = 50;
    t.restart();
    for (int i = 0; i < tails; ++i)
        buffer.writeTailToFile(tail, 10.0);
    const double tailMs = msSince(t) / tails;

    const QString whole = dir.filePath("whole.pcm");
    t.restart();
    const qint64 wholeBytes = buffer.writeToFile(whole);
    const double wholeMs = msSince(t);

    std::printf("append: %lld callbacks of 10 ms (2 h into a 1 h buffer) in %.1f ms = %.3f us per callback\n",
                static_cast<long long>(callbacks), appendMs, appendMs * 1000 / double(callbacks));
    std::printf("  worst callback (one that trims): %.2f ms; real-time budget per callback: 10 ms\n",
                worstMs);
    std::printf("  = %.0fx real time on one core\n", double(callbacks) * 10.0 / appendMs);
    std::printf(
        "append while a full hour's recording is held: worst of %d: %.3f ms (copying that hour: %.1f ms)\n",
        handOvers, worstHeldMs, copyMs);
    std::printf("tail write (10 s, 320000 bytes, atomic + fsync): %.2f ms each = %.0fx real time\n", tailMs,
                10000.0 / tailMs);
    std::printf("whole write (%lld bytes, atomic + fsync): %.1f ms = %.0fx real time\n",
                static_cast<long long>(wholeBytes), wholeMs, double(wholeBytes) / 32.0 / wholeMs);
    std::printf("reference: one memcpy of %zu bytes: %.1f ms\n", from.size(), copyMs);
    return to[5] == 1 ? 0 : 1;
}
