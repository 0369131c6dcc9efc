#include "AudioCapture.h"

#include <QCoreApplication>
#include <atomic>
#include <map>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <thread>

namespace platform {

namespace {

QString property(const pa_proplist* list, const char* key)
{
    const char* value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

QByteArray clientName()
{
    const QString name = QCoreApplication::applicationName();
    return (name.isEmpty() ? QStringLiteral("kestrelon") : name).toUtf8();
}

struct SourceEntry
{
    AudioInputDevice device;
    bool monitor = false;
    QString masterDevice;
};

// One short-lived connection that reads the source list and the server's default source.
struct Query
{
    std::vector<SourceEntry> sources;
    QString defaultSource;
    bool ok = false;

    explicit Query(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        pa_mainloop* loop = pa_mainloop_new();
        if (!loop)
            return;
        pa_context* context = pa_context_new(pa_mainloop_get_api(loop), clientName().constData());
        const auto run = [&](const std::function<bool()>& done) {
            while (!done()) {
                const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                    deadline - std::chrono::steady_clock::now());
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
            int pending = 2;
            struct Ctx
            {
                Query* self;
                int* pending;
            } ctx{this, &pending};
            pa_operation* list = pa_context_get_source_info_list(
                context,
                [](pa_context*, const pa_source_info* info, int eol, void* data) {
                    auto* c = static_cast<Ctx*>(data);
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
                    e.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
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
                    --*c->pending;
                },
                &ctx);
            ok = list && server && run([&pending] { return pending == 0; });
            for (pa_operation* op : {list, server}) {
                if (!op)
                    continue;
                if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
                    pa_operation_cancel(op);
                pa_operation_unref(op);
            }
        }
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_mainloop_free(loop);
    }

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

class PulseStream final : public AudioInputBackend::Stream
{
public:
    PulseStream(pa_simple* simple, AudioInputBackend::SampleHandler handler)
        : m_simple(simple), m_handler(std::move(handler))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~PulseStream() override
    {
        m_stop = true;
        m_thread.join(); // a read returns within one chunk
        pa_simple_free(m_simple);
    }

private:
    void run()
    {
        std::int16_t chunk[PulseAudioInputBackend::chunkSamples];
        while (!m_stop) {
            int error = 0;
            if (pa_simple_read(m_simple, chunk, sizeof chunk, &error) < 0)
                return; // the server went away; the owner sees silence and restarts on its next start
            if (!m_stop)
                m_handler(chunk, PulseAudioInputBackend::chunkSamples);
        }
    }

    pa_simple* m_simple;
    AudioInputBackend::SampleHandler m_handler;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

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

std::unique_ptr<AudioInputBackend::Stream> PulseAudioInputBackend::open(const AudioInputDevice& device,
                                                                        SampleHandler handler, QString* error)
{
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
    pa_buffer_attr attr;
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = std::uint32_t(-1);
    attr.prebuf = std::uint32_t(-1);
    attr.minreq = std::uint32_t(-1);
    attr.fragsize = chunkSamples * 2;
    int code = 0;
    const QByteArray name = device.uniqueID.toUtf8();
    pa_simple* simple = pa_simple_new(nullptr, clientName().constData(), PA_STREAM_RECORD, name.constData(),
                                      "Meeting transcription", &spec, nullptr, &attr, &code);
    if (!simple) {
        if (error)
            *error = QString::fromUtf8(pa_strerror(code));
        return nullptr;
    }
    return std::make_unique<PulseStream>(simple, std::move(handler));
}

} // namespace platform
