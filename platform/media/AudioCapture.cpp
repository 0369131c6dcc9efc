/*
 * Lists the sound server's recording sources and opens record streams on them through the
 * PulseAudio client library. The two tasks take separate paths. A device query connects, gathers
 * sources, sinks and defaults on the caller's thread and disconnects again, so nothing is cached
 * between queries. An open stream owns a threaded main loop: fragments arrive on that loop's
 * thread, are cut into whole samples and go to the handler there. The loop's lock guards what that
 * thread shares with the stream's owner.
 */
#include "AudioCapture.h"

#include <QCoreApplication>
#include <atomic>
#include <cstring>
#include <map>
#include <pulse/pulseaudio.h>

namespace platform {

namespace {

QString property(const pa_proplist* list, const char* key)
{
    // A missing list and a missing key both read as an empty string, which the model name below
    // relies on to fall back to the driver.
    const char* value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

QByteArray clientName()
{
    const QString name = QCoreApplication::applicationName();
    return (name.isEmpty() ? QStringLiteral("kestrelon") : name).toUtf8();
}

// A source as callers see it, with the two facts isMonitor needs: whether it is itself an output's
// monitor, and the name of the source it filters, if it has one.
struct SourceEntry
{
    AudioInputDevice device;
    bool monitor = false;
    QString masterDevice;
};

// One short-lived connection that reads the source list and the server's default source.
struct Query
{
    // Monitors are kept here as well: the microphone queries filter them out, while
    // defaultOutputMonitor looks for one.
    std::vector<SourceEntry> sources;
    QString defaultSource;
    QString defaultSink;
    std::map<QString, QString> monitorOfSink; // sink name → its monitor source's name
    bool ok = false;

    explicit Query(std::chrono::milliseconds timeout)
    {
        // One deadline covers the connection and the three requests together. With 1500 ms allowed
        // and 400 ms spent connecting, 1100 ms remain for the replies.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        pa_mainloop* loop = pa_mainloop_new();
        if (!loop)
            return;
        pa_context* context = pa_context_new(pa_mainloop_get_api(loop), clientName().constData());
        // Turns the loop by hand until done() holds, the deadline passes or the loop fails.
        // Callbacks run inside the dispatch step on this same thread, so what they fill in needs
        // no lock.
        const auto run = [&](const std::function<bool()>& done) {
            while (!done()) {
                const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                    deadline - std::chrono::steady_clock::now());
                // The remaining time, in microseconds, limits the next poll. It is checked first
                // because a negative timeout would make the poll wait without end.
                if (left.count() <= 0 || pa_mainloop_prepare(loop, int(left.count())) < 0 ||
                    pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
                    return false;
            }
            return true;
        };
        // Never start a sound server just to list devices.
        if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
            run([context] {
                const pa_context_state_t s = pa_context_get_state(context);
                return s == PA_CONTEXT_READY || s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
            }) &&
            pa_context_get_state(context) == PA_CONTEXT_READY) {
            // Counts the requests still unanswered: the source list, the server info and the sink
            // list. Each takes one off when its reply is complete.
            int pending = 3;
            struct Ctx
            {
                Query* self;
                int* pending;
            } ctx{this, &pending};
            pa_operation* list = pa_context_get_source_info_list(
                context,
                [](pa_context*, const pa_source_info* info, int eol, void* data) {
                    auto* c = static_cast<Ctx*>(data);
                    // A list callback runs once per entry and then once more with eol set,
                    // negative on an error. There is no entry in that last call, so info must not
                    // be touched.
                    if (eol) {
                        --*c->pending;
                        return;
                    }
                    SourceEntry e;
                    e.device.uniqueID = QString::fromUtf8(info->name);
                    e.device.localizedName =
                        QString::fromUtf8(info->description ? info->description : info->name);
                    e.device.modelID = property(info->proplist, PA_PROP_DEVICE_PRODUCT_NAME);
                    if (e.device.modelID.isEmpty())
                        e.device.modelID = QString::fromUtf8(info->driver ? info->driver : "");
                    e.device.sampleRate = int(info->sample_spec.rate);
                    // An ordinary source has PA_INVALID_INDEX here; any other value is the index
                    // of the sink it monitors.
                    e.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
                    // A filter source, such as an echo canceller, names the source it draws from
                    // here.
                    e.masterDevice = property(info->proplist, PA_PROP_DEVICE_MASTER_DEVICE);
                    c->self->sources.push_back(std::move(e));
                },
                &ctx);
            pa_operation* server = pa_context_get_server_info(
                context,
                [](pa_context*, const pa_server_info* info, void* data) {
                    auto* c = static_cast<Ctx*>(data);
                    if (info && info->default_source_name)
                        c->self->defaultSource = QString::fromUtf8(info->default_source_name);
                    if (info && info->default_sink_name)
                        c->self->defaultSink = QString::fromUtf8(info->default_sink_name);
                    // Counted down even when info is null, as it is after an error; otherwise the
                    // wait would last until the deadline.
                    --*c->pending;
                },
                &ctx);
            pa_operation* sinks = pa_context_get_sink_info_list(
                context,
                [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                    auto* c = static_cast<Ctx*>(data);
                    if (eol) {
                        --*c->pending;
                        return;
                    }
                    if (info->monitor_source_name)
                        c->self->monitorOfSink[QString::fromUtf8(info->name)] =
                            QString::fromUtf8(info->monitor_source_name);
                },
                &ctx);
            // If a request could not be issued its callback will not run and the count would not
            // reach zero, so the wait is skipped.
            ok = list && server && sinks && run([&pending] { return pending == 0; });
            for (pa_operation* op : {list, server, sinks}) {
                if (!op)
                    continue;
                // A cancelled request no longer calls back. Without this, a late reply could write
                // through ctx and pending after they have gone out of scope.
                if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
                    pa_operation_cancel(op);
                pa_operation_unref(op);
            }
        }
        // The context uses the loop's API, so it has to be released before the loop is freed.
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_mainloop_free(loop);
    }

    // Follows masterDevice one step: a filter whose master is "speakers.monitor" counts as a
    // monitor too, because it carries what the machine plays and not a microphone.
    bool isMonitor(const SourceEntry& e) const
    {
        if (e.monitor)
            return true;
        for (const SourceEntry& other : sources)
            if (other.device.uniqueID == e.masterDevice && other.monitor)
                return true;
        return false;
    }
};

// A record stream on a threaded main loop of its own: reads never block the owner, and closing
// works whether or not the source is delivering.
class PulseStream final : public AudioInputBackend::Stream
{
public:
    PulseStream(AudioInputBackend::SampleHandler handler, AudioInputBackend::FailureHandler onFailure)
        : m_handler(std::move(handler)), m_onFailure(std::move(onFailure))
    {
    }

    // Connects the context and then the stream, waiting for each to become ready. On failure it
    // returns false with whatever it has built still in the members, and the destructor releases
    // that.
    bool open(const QByteArray& device, int sampleRate, QString* error)
    {
        m_loop = pa_threaded_mainloop_new();
        if (!m_loop)
            return fail(error, QStringLiteral("no sound server main loop"));
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), clientName().constData());
        if (!m_context)
            return fail(error, QStringLiteral("no sound server context"));
        pa_context_set_state_callback(
            m_context,
            [](pa_context* context, void* self) {
                auto* s = static_cast<PulseStream*>(self);
                // Covers a failed and a terminated context. While open() is still running, died()
                // does nothing, and the error goes back through open()'s own result.
                if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
                    s->died();
                // Wakes open(), which sleeps in pa_threaded_mainloop_wait and then looks at the
                // state again.
                pa_threaded_mainloop_signal(s->m_loop, 0);
            },
            this);
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail(error, QString::fromUtf8(pa_strerror(pa_context_errno(m_context))));
        // Locked before the loop starts, so its thread cannot change the state between the check
        // below and the wait. Without that a signal could be missed and the wait would not end.
        pa_threaded_mainloop_lock(m_loop);
        if (pa_threaded_mainloop_start(m_loop) < 0) {
            pa_threaded_mainloop_unlock(m_loop);
            return fail(error, QStringLiteral("sound server main loop did not start"));
        }
        // Tells the destructor that there is a running thread to lock out and stop.
        m_started = true;
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(m_context);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                const QString message = QString::fromUtf8(pa_strerror(pa_context_errno(m_context)));
                // Each failure from here on unlocks before it returns. The destructor stops the
                // loop and waits for its thread, which could not finish while this thread held the
                // lock.
                pa_threaded_mainloop_unlock(m_loop);
                return fail(error, message);
            }
            // Gives up the lock while asleep and takes it back before returning. A wake-up only
            // means that something changed, hence the loop around the check.
            pa_threaded_mainloop_wait(m_loop);
        }
        // Mono 16-bit samples make one frame two bytes, which both the fragment size below and
        // read() count on.
        const pa_sample_spec spec{PA_SAMPLE_S16LE, std::uint32_t(sampleRate), 1};
        if (!pa_sample_spec_valid(&spec)) {
            pa_threaded_mainloop_unlock(m_loop);
            return fail(error, QStringLiteral("unsupported sample rate %1").arg(sampleRate));
        }
        m_stream = pa_stream_new(m_context, "Meeting transcription", &spec, nullptr);
        if (!m_stream) {
            const QString message = QString::fromUtf8(pa_strerror(pa_context_errno(m_context)));
            pa_threaded_mainloop_unlock(m_loop);
            return fail(error, message);
        }
        pa_stream_set_state_callback(
            m_stream,
            [](pa_stream* stream, void* self) {
                auto* s = static_cast<PulseStream*>(self);
                if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
                    s->died();
                pa_threaded_mainloop_signal(s->m_loop, 0);
            },
            this);
        pa_stream_set_read_callback(
            m_stream,
            [](pa_stream* stream, size_t, void* self) { static_cast<PulseStream*>(self)->read(stream); },
            this);
        // A value of -1 leaves a field to the server, and tlength, prebuf and minreq matter to
        // playback only. At 16000 Hz the fragment size comes to 16000 / 20 * 2 = 1600 bytes, or
        // 800 samples.
        pa_buffer_attr attr;
        attr.maxlength = std::uint32_t(-1);
        attr.tlength = std::uint32_t(-1);
        attr.prebuf = std::uint32_t(-1);
        attr.minreq = std::uint32_t(-1);
        // 50 ms fragments at whatever rate the stream runs.
        attr.fragsize = std::uint32_t(sampleRate / 20 * 2);
        // Never moved elsewhere when the source goes: the server would carry a monitor's stream
        // over to a microphone (or the reverse). The stream fails instead, and that is reported.
        if (pa_stream_connect_record(m_stream, device.constData(), &attr,
                                     pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
            const QString message = QString::fromUtf8(pa_strerror(pa_context_errno(m_context)));
            pa_threaded_mainloop_unlock(m_loop);
            return fail(error, message);
        }
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(m_stream);
            if (state == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(state)) {
                const QString message = QString::fromUtf8(pa_strerror(pa_context_errno(m_context)));
                pa_threaded_mainloop_unlock(m_loop);
                return fail(error, message);
            }
            pa_threaded_mainloop_wait(m_loop);
        }
        // Set under the lock and only once the stream is ready: from now on a failure goes to the
        // failure handler and no longer to the caller of open().
        m_open = true;
        // Once unlocked, the loop's thread can run the handlers, even before the caller has the
        // stream in its hands.
        pa_threaded_mainloop_unlock(m_loop);
        return true;
    }

    // Detaches the callbacks under the lock, stops the thread without it, and only then releases
    // the objects. Stopping waits for a handler that is still running, so a stream must not be
    // destroyed from inside its own handlers.
    ~PulseStream() override
    {
        if (m_loop && m_started) {
            pa_threaded_mainloop_lock(m_loop);
            m_open = false; // our own disconnect is no failure
            // The context needs no check, since a started loop implies that it was created.
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            if (m_stream) {
                pa_stream_set_read_callback(m_stream, nullptr, nullptr);
                pa_stream_set_state_callback(m_stream, nullptr, nullptr);
                pa_stream_disconnect(m_stream);
            }
            pa_threaded_mainloop_unlock(m_loop);
            pa_threaded_mainloop_stop(m_loop); // no callback runs after this
        }
        // With the thread stopped no lock is needed. Any of these may be null when open() failed
        // early.
        if (m_stream)
            pa_stream_unref(m_stream);
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_loop)
            pa_threaded_mainloop_free(m_loop);
    }

private:
    // Returns false so that a caller can set the message and leave in one statement.
    static bool fail(QString* error, const QString& message)
    {
        if (error)
            *error = message;
        return false;
    }

    // On the loop's thread, with the loop locked: an open stream that fails is reported once.
    void died()
    {
        if (!m_open)
            return;
        // Cleared first, because a lost server breaks both the context and the stream, and the
        // second callback must find nothing left to report.
        m_open = false;
        // With no error on the context the text would read "OK", so PA_ERR_KILLED stands in.
        const int code = pa_context_errno(m_context);
        const QString message = QString::fromUtf8(pa_strerror(code ? code : PA_ERR_KILLED));
        // Keeps the promise that no samples follow a failure.
        if (m_stream)
            pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        // Runs with the loop's lock held, so a slow handler holds up the loop.
        if (m_onFailure)
            m_onFailure(message);
    }

    // On the loop's thread: hands on whole samples, keeping an odd byte for the next fragment.
    void read(pa_stream* stream)
    {
        const void* data = nullptr;
        size_t bytes = 0;
        // Peeking shows the next fragment and dropping removes it, holes included. Zero bytes mean
        // an empty buffer, where there is nothing to drop, so the loop ends before that.
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 &&
               bytes > 0) {
            if (data)
                m_pending.append(static_cast<const char*>(data), qsizetype(bytes));
            else
                m_pending.append(QByteArray(qsizetype(bytes), '\0')); // a hole reads as silence
            pa_stream_drop(stream);
        }
        // With 5 bytes pending, 2 samples go out and the fifth byte waits for its other half.
        const qsizetype samples = m_pending.size() / 2;
        if (samples == 0)
            return;
        // Copied into real 16-bit storage, because the byte array promises no alignment for
        // samples. The handler's pointer is valid only during the call.
        std::vector<std::int16_t> out(static_cast<size_t>(samples));
        std::memcpy(out.data(), m_pending.constData(), size_t(samples) * 2);
        m_pending.remove(0, samples * 2);
        m_handler(out.data(), samples);
    }

    AudioInputBackend::SampleHandler m_handler;
    AudioInputBackend::FailureHandler m_onFailure;
    bool m_open = false; // under the loop's lock
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    bool m_started = false;
    // Used only on the loop's thread; between calls of read() it holds one byte at most.
    QByteArray m_pending;
};

} // namespace

// One backend for the whole process, made on first use with the default timeout. It keeps no
// connection, only that timeout.
AudioInputBackend& AudioInputBackend::system()
{
    static PulseAudioInputBackend backend;
    return backend;
}

PulseAudioInputBackend::PulseAudioInputBackend(std::chrono::milliseconds timeout) : m_timeout(timeout) {}

std::vector<AudioInputDevice> PulseAudioInputBackend::inputDevices()
{
    const Query query(m_timeout);
    std::vector<AudioInputDevice> result;
    for (const SourceEntry& e : query.sources)
        if (!query.isMonitor(e))
            result.push_back(e.device);
    return result;
}

// Empty only when the query finds no source other than monitors. Both passes use the same
// snapshot, so they cannot disagree about the devices.
std::optional<AudioInputDevice> PulseAudioInputBackend::defaultInputDevice()
{
    const Query query(m_timeout);
    for (const SourceEntry& e : query.sources)
        if (e.device.uniqueID == query.defaultSource && !query.isMonitor(e))
            return e.device;
    // A default that is an output's monitor is no microphone: take the first real source.
    for (const SourceEntry& e : query.sources)
        if (!query.isMonitor(e))
            return e.device;
    return std::nullopt;
}

// Goes from the default sink's name to its monitor's name, say "speakers" to "speakers.monitor",
// and then finds that source's entry, since callers need the full device. A missing link at either
// step gives none.
std::optional<AudioInputDevice> PulseAudioInputBackend::defaultOutputMonitor()
{
    const Query query(m_timeout);
    const auto monitor = query.monitorOfSink.find(query.defaultSink);
    if (monitor == query.monitorOfSink.end())
        return std::nullopt;
    for (const SourceEntry& e : query.sources)
        if (e.device.uniqueID == monitor->second)
            return e.device;
    return std::nullopt;
}

std::unique_ptr<AudioInputBackend::Stream> PulseAudioInputBackend::open(const AudioInputDevice& device,
                                                                        SampleHandler handler,
                                                                        const StreamOptions& options,
                                                                        QString* error)
{
    auto stream = std::make_unique<PulseStream>(std::move(handler), options.onFailure);
    // On failure the stream is destroyed here, which releases whatever it had set up; *error
    // already holds the reason.
    if (!stream->open(device.uniqueID.toUtf8(), options.sampleRate, error))
        return nullptr;
    return stream;
}

} // namespace platform
