#pragma once

#include "CameraProperties.h"
#include "FrameRing.h"
#include "LoopbackOutput.h"
#include "ipc/Channel.h"

#include <QImage>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

// What a published stream answers; called on the provider's callback queue, one call at a time.
class CameraStreamSource
{
public:
    virtual ~CameraStreamSource() = default;
    virtual std::vector<StreamFormat> formats() const = 0;
    virtual QStringList availableProperties() const = 0;
    virtual PropertyMap streamProperties(const QStringList& names) = 0;
    virtual void setStreamProperties(const PropertyMap& properties) = 0;
    virtual bool authorizedToStartStream(const PeerCredentials& client) = 0;
    // The first consumer started / the last one stopped or went away. A reader of the loopback
    // device counts as a consumer.
    virtual void startStream() = 0;
    virtual void stopStream() = 0;
    // While the stream is stopped and this is on, a still picture now and then keeps the loopback
    // device fed for programs that list it.
    virtual void setKeepAlive(bool on) { Q_UNUSED(on); }
};

// The host side of one stream: consumers are counted, frames go through a ring of sealed
// memfd slots and a notice per frame. A consumer hears of every frame size before its first
// frame of that size. A consumer hands every slot back ("release_frame") once it has read it;
// a slot is never written while a consumer may still read it, so a consumer that falls behind
// misses frames instead of reading overwritten ones.
class CameraExtensionStream
{
public:
    CameraExtensionStream(QString localizedName, QString streamID, CameraStreamSource& source);
    ~CameraExtensionStream();

    // Sends one frame to every consumer without waiting for any of them. Any thread.
    void send(const QImage& frame, quint32 discontinuity, quint64 hostTimeNs);

    // A frame composed straight into a slot of the ring, which saves copying it there: the
    // slot's pixels (32BGRA premultiplied, rows of width * 4 bytes), which no consumer reads and
    // send() leaves alone until the frame is committed or abandoned.
    struct FrameTarget
    {
        int slot = -1;
        QImage image;
    };
    // None when no consumer would read the frame, every slot is held, a target is already out
    // or the size does not fit: the frame then goes through send().
    std::optional<FrameTarget> beginFrame(QSize size);
    // Sends what was drawn into target as send() would.
    void commitFrame(FrameTarget& target, quint32 discontinuity, quint64 hostTimeNs);
    void abandonFrame(FrameTarget& target);

    const QString& localizedName() const { return m_name; }
    const QString& streamID() const { return m_streamID; }
    CameraStreamSource& source() const { return m_source; }
    int consumerCount() const;
    // Whether the source runs: a consumer streams, or a program reads the loopback device.
    bool isRunning() const;
    // The process of each consumer, as its connection's credentials give it.
    std::vector<qint64> consumerProcesses() const;
    // The v4l2loopback node the frames also go to; empty when none.
    QString loopbackNode() const;

private:
    friend class CameraExtensionProvider;
    struct Consumer
    {
        std::shared_ptr<Channel> channel;
        int width = 0;
        int height = 0;
        unsigned held = 0; // slots sent and not yet released, one bit each
    };
    // Provider queue only.
    bool addConsumer(const std::shared_ptr<Channel>& channel, QString* error);
    bool removeConsumer(const Channel* channel); // true when the last consumer left
    void releaseFrame(const Channel* channel, int slot, std::uint64_t sequence);
    void setLoopbackDemand(LoopbackDemand demand);
    // Starts, stops or keeps alive the source as its consumers and the loopback device ask;
    // never under m_mutex, since stopping waits for the frame loop.
    void updateSource();
    // Under m_mutex.
    int freeSlot() const;
    void announce(int slot, std::uint64_t sequence, QSize size, quint32 discontinuity, quint64 hostTimeNs);

    QString m_name;
    QString m_streamID;
    CameraStreamSource& m_source;
    mutable std::mutex m_mutex;
    std::optional<FrameRing> m_ring;
    std::vector<Consumer> m_consumers;
    std::uint64_t m_sequence = 0;
    std::vector<std::uint64_t> m_slotSequence; // the frame each slot holds
    int m_nextSlot = 0;
    int m_writingSlot = -1; // the slot of the frame target that is out, if any
    std::shared_ptr<LoopbackOutput> m_loopback;
    // Provider queue only.
    LoopbackDemand m_loopbackDemand = LoopbackDemand::none;
    bool m_keepAlive = false;
    std::atomic<bool> m_running{false};
};

} // namespace platform
