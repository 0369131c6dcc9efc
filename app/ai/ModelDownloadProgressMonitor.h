#pragma once

#include "core/Clock.h"

#include <QString>
#include <atomic>
#include <functional>
#include <memory>

// Watches the partial file a model download grows and reports the downloaded fraction (at most
// 0.99) on the main thread: first 0.1 s after start(), then every 0.5 s.
class ModelDownloadProgressMonitor : public std::enable_shared_from_this<ModelDownloadProgressMonitor>
{
public:
    using ProgressCallback = std::function<void(double fraction)>;

    static std::shared_ptr<ModelDownloadProgressMonitor>
    create(QString partialPath, qint64 totalBytes, ProgressCallback onProgress,
           platform::Clock& clock = platform::Clock::system());
    ~ModelDownloadProgressMonitor();

    // Both return at once. start() again restarts the rhythm with one timer. After stop() no
    // further callback is delivered, so a late fraction cannot overwrite the finished state.
    void start();
    void stop();

    const QString& partialPath() const { return m_partialPath; }
    qint64 totalBytes() const { return m_totalBytes; }

    static double fraction(const QString& partialPath, qint64 totalBytes);

private:
    ModelDownloadProgressMonitor(QString partialPath, qint64 totalBytes, ProgressCallback onProgress,
                                 platform::Clock& clock);
    void pollOnce();

    const QString m_partialPath;
    const qint64 m_totalBytes;
    const ProgressCallback m_onProgress;
    platform::Clock& m_clock;
    // Queue-only.
    platform::TimerHandle m_timer;
    // Bumped by start() and stop(); a delivery from an earlier run is dropped.
    std::atomic<quint64> m_generation{0};
};
