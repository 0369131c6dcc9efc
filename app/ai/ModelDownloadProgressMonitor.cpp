/*
 * Polls the size of a growing file on a shared serial queue and hands the fraction to a callback
 * on the main thread. Starting queues a one-shot timer, whose handler polls once and then puts a
 * repeating timer in its place. Each poll reads the size on the queue and posts the result to the
 * main thread. A generation counter ties queued work to the run that made it, so starting or
 * stopping again makes older work drop out.
 */
#include "ModelDownloadProgressMonitor.h"

#include "core/SerialQueue.h"

#include <QFileInfo>
#include <algorithm>

namespace {

platform::SerialQueue& monitorQueue()
{
    // One queue for every monitor: a monitor may be released on any thread, its queue's own included.
    static auto* queue =
        new platform::SerialQueue(QStringLiteral("com.kestrelon.app.ModelDownloadProgressMonitor"));
    return *queue;
}

} // namespace

std::shared_ptr<ModelDownloadProgressMonitor>
ModelDownloadProgressMonitor::create(QString partialPath, qint64 totalBytes, ProgressCallback onProgress,
                                     platform::Clock& clock)
{
    // The constructor is private, which rules out std::make_shared; shared ownership is required
    // because start() and pollOnce() take pointers from the object itself.
    return std::shared_ptr<ModelDownloadProgressMonitor>(
        new ModelDownloadProgressMonitor(std::move(partialPath), totalBytes, std::move(onProgress), clock));
}

ModelDownloadProgressMonitor::ModelDownloadProgressMonitor(QString partialPath, qint64 totalBytes,
                                                           ProgressCallback onProgress,
                                                           platform::Clock& clock)
    : m_partialPath(std::move(partialPath)), m_totalBytes(totalBytes), m_onProgress(std::move(onProgress)),
      m_clock(clock)
{
}

ModelDownloadProgressMonitor::~ModelDownloadProgressMonitor()
{
    m_timer.cancel();
}

double ModelDownloadProgressMonitor::fraction(const QString& partialPath, qint64 totalBytes)
{
    const QFileInfo info(partialPath);
    // A file not yet created counts as 0, and a total of zero or less never reaches the division.
    if (totalBytes <= 0 || !info.exists() || !info.isFile())
        return 0.0;
    // With a total of 1000 bytes, 250 on disk give 0.25, while 1000 or more give 0.99.
    return std::min(double(info.size()) / double(totalBytes), 0.99);
}

void ModelDownloadProgressMonitor::start()
{
    std::weak_ptr<ModelDownloadProgressMonitor> weak = weak_from_this();
    // Two quick calls take, say, generations 1 and 2; the first queued block then finds 2 and
    // returns without scheduling.
    const quint64 generation = ++m_generation;
    monitorQueue().async([weak, generation] {
        const auto self = weak.lock();
        if (!self || self->m_generation != generation)
            return;
        self->m_timer.cancel();
        // The first poll after 0.1 s, then every 0.5 s; the timer never keeps the monitor alive.
        self->m_timer = self->m_clock.schedule(
            std::chrono::milliseconds(100), monitorQueue().context(), [weak, generation] {
                const auto monitor = weak.lock();
                if (!monitor || monitor->m_generation != generation)
                    return;
                monitor->pollOnce();
                monitor->m_timer = monitor->m_clock.scheduleRepeating(std::chrono::milliseconds(500),
                                                                      monitorQueue().context(), [weak] {
                                                                          if (const auto m = weak.lock())
                                                                              m->pollOnce();
                                                                      });
            });
    });
}

void ModelDownloadProgressMonitor::stop()
{
    // Bumped on the calling thread, ahead of the queued cancel, so deliveries already waiting on
    // the main thread no longer match.
    ++m_generation;
    std::weak_ptr<ModelDownloadProgressMonitor> weak = weak_from_this();
    monitorQueue().async([weak] {
        if (const auto self = weak.lock()) {
            self->m_timer.cancel();
            self->m_timer = {};
        }
    });
}

void ModelDownloadProgressMonitor::pollOnce()
{
    const double value = fraction(m_partialPath, m_totalBytes);
    const quint64 generation = m_generation;
    // The delivery keeps the monitor alive until the callback has run.
    platform::MainQueue::async([self = shared_from_this(), value, generation] {
        // Compared when the delivery runs, since the generation may have moved on while it waited.
        if (self->m_generation == generation && self->m_onProgress)
            self->m_onProgress(value);
    });
}
