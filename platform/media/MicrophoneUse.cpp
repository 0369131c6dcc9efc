/*
 * Asks the sound server for its sources and its capture streams, and decides from the two lists
 * whether another program records from a microphone. anyInputRecording() sets one deadline, which
 * connecting and querying share. There is no background thread: replies arrive only while
 * runUntil() drives the loop on the calling thread, and the callbacks then fill lists local to
 * that call. A connection that fails or runs out of time is dropped, and the next call makes a new
 * one.
 */
#include "MicrophoneUse.h"

#include <QCoreApplication>
#include <functional>
#include <map>
#include <pulse/pulseaudio.h>
#include <unistd.h>

namespace platform {

namespace {

struct SourceInfo
{
    bool monitor = false;
    QString masterDevice; // a filter's source, e.g. a remapped monitor
};

struct OutputInfo
{
    // The index of the recorded source, looked up in the list of sources.
    quint32 source = 0;
    bool fromClient = false;
    bool corked = false;
    // Stays 0 when the stream does not state a process id or states one that is not a number.
    qint64 pid = 0;
};

QString property(const pa_proplist* list, const char* key)
{
    const char* value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

} // namespace

struct MicrophoneUseProbe::Connection
{
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    ~Connection()
    {
        // The context works through the loop's API, so it must be released before the loop is
        // freed. Either pointer may be null when connecting stopped halfway.
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop)
            pa_mainloop_free(loop);
    }

    // Runs the loop until done() or the deadline; false on the deadline or a loop failure.
    bool runUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline)
    {
        // done() is asked before the clock, so a result that is already there counts even when the
        // time is up.
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            // These three steps make up one loop iteration, split so that the poll can be given a
            // limit in microseconds. The limit is an int, so the time left must stay below about
            // 2147 seconds.
            if (pa_mainloop_prepare(loop, int(left.count())) < 0 || pa_mainloop_poll(loop) < 0 ||
                pa_mainloop_dispatch(loop) < 0)
                return false;
        }
        return true;
    }
};

// Constructor and destructor are defined here because the unique_ptr needs the complete Connection
// type, which the header only declares.
MicrophoneUseProbe::MicrophoneUseProbe() = default;
MicrophoneUseProbe::~MicrophoneUseProbe() = default;

bool MicrophoneUseProbe::ensureConnected(std::chrono::steady_clock::time_point deadline)
{
    if (m_connection && pa_context_get_state(m_connection->context) == PA_CONTEXT_READY)
        return true;
    m_connection = std::make_unique<Connection>();
    m_connection->loop = pa_mainloop_new();
    if (!m_connection->loop)
        return false;
    const QByteArray name =
        (QCoreApplication::applicationName().isEmpty() ? QStringLiteral("kestrelon")
                                                       : QCoreApplication::applicationName())
            .toUtf8();
    m_connection->context = pa_context_new(pa_mainloop_get_api(m_connection->loop), name.constData());
    // Never start a sound server of our own just to ask whether a microphone records.
    if (!m_connection->context ||
        pa_context_connect(m_connection->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        m_connection.reset();
        return false;
    }
    pa_context* context = m_connection->context;
    // The states in between, such as authorizing, keep the wait going. Failure and termination end
    // it early, so a refused connection does not use up the whole timeout.
    const bool settled = m_connection->runUntil(
        [context] {
            const pa_context_state_t s = pa_context_get_state(context);
            return s == PA_CONTEXT_READY || s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
        },
        deadline);
    if (!settled || pa_context_get_state(context) != PA_CONTEXT_READY) {
        m_connection.reset();
        return false;
    }
    return true;
}

bool MicrophoneUseProbe::anyInputRecording(std::chrono::milliseconds timeout)
{
    // One budget for everything: if connecting takes 120 of 500 ms, the two queries have 380 ms
    // left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Stays false on each early return, which lets the caller tell a failed probe from a quiet
    // microphone.
    m_reached = false;
    if (!ensureConnected(deadline))
        return false;

    struct Lists
    {
        std::map<quint32, SourceInfo> sources;
        std::map<QString, quint32> sourceByName;
        std::vector<OutputInfo> outputs;
    } lists;

    // Both queries are sent before the loop runs, so a single wait covers them. The callbacks
    // capture nothing and reach lists through the user data pointer.
    pa_operation* sources = pa_context_get_source_info_list(
        m_connection->context,
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
            // The closing call of a listing has eol set and carries no entry.
            if (eol || !info)
                return;
            auto* l = static_cast<Lists*>(data);
            SourceInfo s;
            s.monitor = info->monitor_of_sink != PA_INVALID_INDEX ||
                        property(info->proplist, PA_PROP_DEVICE_CLASS) == QLatin1String("monitor");
            s.masterDevice = property(info->proplist, "device.master_device");
            l->sources[info->index] = s;
            l->sourceByName[QString::fromUtf8(info->name)] = info->index;
        },
        &lists);
    pa_operation* outputs = pa_context_get_source_output_info_list(
        m_connection->context,
        [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
            if (eol || !info)
                return;
            OutputInfo o;
            o.source = info->source;
            // Streams a module opens (a remapped source, a loopback) belong to no client.
            o.fromClient = info->client != PA_INVALID_INDEX;
            o.corked = info->corked != 0;
            o.pid = property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID).toLongLong();
            static_cast<Lists*>(data)->outputs.push_back(o);
        },
        &lists);
    const auto finished = [](pa_operation* op) {
        // A query that could not be created counts as finished, so the wait does not hang on it.
        // It is turned into a failure further down.
        return !op || pa_operation_get_state(op) != PA_OPERATION_RUNNING;
    };
    const bool done =
        m_connection->runUntil([&] { return finished(sources) && finished(outputs); }, deadline);
    for (pa_operation* op : {sources, outputs}) {
        if (!op)
            continue;
        // lists ends with this call, so a query still under way must not call back later.
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    if (!done || !sources || !outputs) {
        m_connection.reset(); // a stuck connection is opened again next time
        return false;
    }
    m_reached = true;

    // A filter over a monitor (a remapped monitor) records what plays, not a microphone.
    const auto isMonitor = [&](quint32 index) {
        // Follows a filter to the source it is laid over, by name. A filter whose master is a
        // monitor is recognised in the second round. The limit of 8 ends the walk if filters name
        // each other in a circle. A source that is unknown, or whose chain ends without a monitor,
        // counts as a microphone.
        for (int depth = 0; depth < 8; ++depth) {
            const auto it = lists.sources.find(index);
            if (it == lists.sources.end())
                return false;
            if (it->second.monitor)
                return true;
            const auto master = lists.sourceByName.find(it->second.masterDevice);
            if (it->second.masterDevice.isEmpty() || master == lists.sourceByName.end())
                return false;
            index = master->second;
        }
        return false;
    };
    const qint64 self = ::getpid();
    for (const OutputInfo& o : lists.outputs) {
        // A stream without a process id has pid 0, which never equals ours, so it counts as
        // another program's.
        if (!o.fromClient || o.corked || o.pid == self)
            continue;
        if (!isMonitor(o.source))
            return true;
    }
    return false;
}

} // namespace platform
