#pragma once

// A scripted sound server: fixed device lists, and streams whose samples the test delivers as
// the stream's thread would.
#include "media/AudioCapture.h"

#include <QStringList>
#include <mutex>
#include <vector>

class FakeBackend final : public platform::AudioInputBackend
{
public:
    struct FakeStream final : Stream
    {
        FakeBackend* owner;
        explicit FakeStream(FakeBackend* o) : owner(o) {}
        ~FakeStream() override
        {
            std::lock_guard lock(owner->mutex);
            owner->handler = nullptr;
            owner->onFailure = nullptr;
            ++owner->closes;
        }
    };

    std::vector<platform::AudioInputDevice> devices;
    std::optional<platform::AudioInputDevice> defaultDevice;
    std::optional<platform::AudioInputDevice> monitor;
    QString openError;
    std::mutex mutex;
    SampleHandler handler;
    FailureHandler onFailure;
    QStringList opened;
    QList<int> openedRates;
    int closes = 0;

    std::vector<platform::AudioInputDevice> inputDevices() override { return devices; }
    std::optional<platform::AudioInputDevice> defaultInputDevice() override { return defaultDevice; }
    std::optional<platform::AudioInputDevice> defaultOutputMonitor() override { return monitor; }
    std::unique_ptr<Stream> open(const platform::AudioInputDevice& device, SampleHandler h,
                                 const StreamOptions& options, QString* error) override
    {
        if (!openError.isEmpty()) {
            *error = openError;
            return nullptr;
        }
        std::lock_guard lock(mutex);
        opened << device.uniqueID;
        openedRates << options.sampleRate;
        handler = std::move(h);
        onFailure = options.onFailure;
        return std::make_unique<FakeStream>(this);
    }
    // What the stream's thread does when the source goes away: no samples follow.
    bool fail(const QString& message)
    {
        std::lock_guard lock(mutex);
        if (!onFailure)
            return false;
        handler = nullptr;
        onFailure(message);
        onFailure = nullptr;
        return true;
    }
    // What the stream's thread does with one buffer.
    bool deliver(std::int16_t value, qsizetype count)
    {
        std::lock_guard lock(mutex);
        if (!handler)
            return false;
        std::vector<std::int16_t> s(size_t(count), value);
        handler(s.data(), count);
        return true;
    }
};
