/*
 * Transcribes a finished meeting a second time and puts the result in place of the live
 * transcript. A run starts on the main thread, which captures the recordings and the meeting's
 * identity in a shared job. Detached work then writes the audio to a file, obtains a model and
 * sends the blocking request, and the outcome returns through the main queue. Only there does a
 * job reach the object's own state, through a weak reference. A late result acts only if the epoch
 * is unchanged, and it replaces the transcript only if the buffer and transcript counts still
 * match those taken at the start.
 */
#include "WhisperRefinement.h"

#include "FeatureCounterStore.h"
#include "LocalModelProtocol.h"
#include "MLSupervisor.h"
#include "PCMRingBuffer.h"
#include "RecapAvailabilityStore.h"
#include "SystemAudioCapture.h"
#include "TranscriptStore.h"
#include "WhisperModelPreference.h"
#include "core/DetachedWork.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"
#include "core/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QUuid>

namespace {

// Built on first use. The language initialises a local static once, even when the main thread and
// a job write their first lines at the same moment.
const platform::Logger& logger()
{
    static const platform::Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("AppDelegate"));
    return log;
}

// The strings go to incrementRaw unchanged, so they must match the catalogue names in
// FeatureCounterStore.cpp letter for letter to land in the same entry.
std::optional<QString> archCounter()
{
    const QString arch = QSysInfo::currentCpuArchitecture();
    if (arch == QLatin1String("arm64"))
        return QStringLiteral("transcribe_audio_arch_arm64");
    if (arch == QLatin1String("x86_64"))
        return QStringLiteral("transcribe_audio_arch_x86_64");
    return std::nullopt; // no counter for other processors
}

// The limits rise, and each belongs to the longer bucket: 899 seconds counts as under15min, 900 as
// 15to30min and 3600 as over60min.
QString meetingLengthCounter(int seconds)
{
    if (seconds < 900)
        return QStringLiteral("transcribe_audio_meeting_under15min");
    if (seconds < 1800)
        return QStringLiteral("transcribe_audio_meeting_15to30min");
    if (seconds < 3600)
        return QStringLiteral("transcribe_audio_meeting_30to60min");
    return QStringLiteral("transcribe_audio_meeting_over60min");
}

// The two ML error types offer their text through methods of their own, so they are tried before
// what(), which serves every other exception.
QString describe(const std::exception& error)
{
    if (const auto* e = dynamic_cast<const MLSupervisorError*>(&error))
        return e->errorDescription();
    if (const auto* e = dynamic_cast<const MLDecodingError*>(&error))
        return e->localizedDescription();
    return QString::fromUtf8(error.what());
}

QString defaultCachesDirectory()
{
    const QString xdg = qEnvironmentVariable("XDG_CACHE_HOME");
    // A relative value is ignored: it would resolve against the working directory and move the
    // recordings with it.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    return QDir::homePath() + QStringLiteral("/.cache");
}

} // namespace

// Filled on the main thread, then kept alive by the detached work and by the ending it queues.
// There is no lock because the fields are handed from one thread to the next. The epoch is the
// value both sides use at once, hence atomic.
struct WhisperRefinement::Job
{
    // The process-wide services the job uses; it never touches the refinement itself, which may
    // be gone by the time a request returns.
    MLSupervisor* supervisor = nullptr;
    FeatureCounterStore* counters = nullptr;
    platform::UserDefaults* defaults = nullptr;
    // Expires when the refinement is destroyed. Locking it keeps the cell with the pointer alive,
    // not the refinement, so the pointer may be followed on the main thread only.
    std::weak_ptr<WhisperRefinement*> owner;
    std::shared_ptr<std::atomic<quint64>> epoch;
    // Compared with the live epoch: a run started at 0 is cancelled once cancelAll makes it 1,
    // while a run started after that records 1 and goes on.
    quint64 startedInEpoch = 0;
    CalendarEvent event;
    // Held until the run ends, so a new buffer cannot turn up at the same address and pass for
    // this one when the reply is checked.
    std::shared_ptr<PCMRingBuffer> microphone;
    quint64 microphoneResets = 0; // the recording's identity: a reset means a new meeting began
    quint64 transcriptGeneration = 0; // the transcript this run may replace
    // The meeting's recordings as they were when it ended: the next meeting may empty the
    // buffers before this run writes them. Shared with the buffers, never copied on the capture
    // thread.
    PCMRingBuffer::Recording microphoneBytes;
    PCMRingBuffer::Recording systemBytes;
    QString file;
    QString folderError; // the audio folder could not be made private
    double duration = 0;

    bool cancelled() const { return epoch->load() != startedInEpoch; }
};

// The services are kept as references, so whatever the options point to must outlive this object
// and also its jobs, which go on using some of them. The cell in m_alive holds this object's
// address, which stays right because copying is deleted.
WhisperRefinement::WhisperRefinement(Options options)
    : m_supervisor(options.supervisor ? *options.supervisor : MLSupervisor::whisper()),
      m_store(options.store ? *options.store : TranscriptStore::shared()),
      m_recaps(options.recaps ? *options.recaps : RecapAvailabilityStore::shared()),
      m_counters(options.counters ? *options.counters : FeatureCounterStore::shared()),
      m_defaults(options.defaults ? *options.defaults : platform::UserDefaults::standard()),
      m_clock(options.clock ? *options.clock : platform::Clock::system()),
      m_cachesDirectory(std::move(options.cachesDirectory)), m_microphone(std::move(options.microphone)),
      m_systemAudio(std::move(options.systemAudio)), m_epoch(std::make_shared<std::atomic<quint64>>(0)),
      m_alive(std::make_shared<WhisperRefinement*>(this))
{
    // Without a microphone source each run sees an empty recording and ends as having no audio, so
    // later code can call the function unchecked.
    if (!m_microphone)
        m_microphone = [] { return std::shared_ptr<PCMRingBuffer>(); };
    // The capture hands out a weak reference. When its buffer is gone, lock() gives null and the
    // run uses the microphone alone.
    if (!m_systemAudio)
        m_systemAudio = [] { return SystemAudioCapture::shared().audioBufferReference().lock(); };
    // A run cut short by a crash leaves its recording behind: whole meetings are not kept.
    removeRecordings();
}

// Deletes by extension, not by run, so it also takes files that other runs have in this folder.
// That suits its two callers: at construction this object has no runs yet, and cancelAll ends them
// all. A missing folder lists as empty.
void WhisperRefinement::removeRecordings() const
{
    const QDir folder(audioDirectory());
    // Hidden is needed because an event id may begin with a dot, which makes its recording a
    // hidden file on Unix.
    for (const QString& name : folder.entryList({QStringLiteral("*.pcm")}, QDir::Files | QDir::Hidden))
        QFile::remove(folder.filePath(name));
}

// The first match is enough, since setOutcome keeps at most one entry for an event.
std::optional<QString> WhisperRefinement::unavailableReason(const QString& eventID) const
{
    for (const auto& [id, reason] : m_outcomes)
        if (id == eventID)
            return reason;
    return std::nullopt;
}

// Removes the event's old entry before adding the new one, so an event appears once and a repeated
// failure moves to the newest end. Without a reason the call only clears.
void WhisperRefinement::setOutcome(const QString& eventID, const std::optional<QString>& reason)
{
    std::erase_if(m_outcomes, [&](const auto& outcome) { return outcome.first == eventID; });
    if (!reason)
        return;
    m_outcomes.emplace_back(eventID, *reason);
    // One entry is added at a time, so dropping one restores the limit: with 16 kept, the 17th
    // event pushes out the first.
    if (m_outcomes.size() > size_t(keptOutcomes))
        m_outcomes.erase(m_outcomes.begin());
}

// Does not wait for the jobs; each finds out at its next check of the epoch. The epoch must rise
// before the files are deleted: a job that finishes writing after the deletion then sees that it
// is cancelled and removes its own file.
void WhisperRefinement::cancelAll()
{
    ++*m_epoch;
    logger().notice(QStringLiteral("[Whisper refinement] transcription switched off — runs in flight dropped"));
    removeRecordings();
    // Cleared here because a cancelled job returns without touching the mark. Otherwise the event
    // would look in flight for good and kickOff would refuse it.
    if (m_inFlightEventID) {
        m_inFlightEventID.reset();
        platform::NotificationCenter::defaultCenter().post(kestrelonWhisperRefinementStateChanged);
    }
}

// Neither waits for jobs nor raises the epoch. Releasing m_alive makes their weak references
// expire, so a request already running completes and its result is dropped on the main queue.
WhisperRefinement::~WhisperRefinement() = default;

QString WhisperRefinement::audioDirectory() const
{
    return m_cachesDirectory.value_or(defaultCachesDirectory()) + QStringLiteral("/kestrelon/audio");
}

QString WhisperRefinement::recordingFileName(const QString& eventID, const QString& uuid)
{
    // One component, directly in the audio folder: no separators, no NUL, and short enough for the
    // file system's name limit with the UUID and extension added (the UUID keeps names apart).
    QString safe = eventID;
    safe.replace(QLatin1Char('/'), QLatin1Char('_'));
    safe.replace(QChar(u'\0'), QLatin1Char('_'));
    // Measured in UTF-8 bytes, not characters, because file systems commonly limit names by bytes.
    // At the full 200, the hyphen, a 36-character UUID and the extension bring the name to 241,
    // below the usual 255.
    while (safe.toUtf8().size() > 200)
        safe.chop(1);
    return safe + QLatin1Char('-') + uuid + QStringLiteral(".pcm");
}

// Derived from the file's size alone, as the PCM has a fixed byte rate. A part of a second is
// dropped, and a missing file counts as 0.
int WhisperRefinement::audioDurationSeconds(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return 0;
    return int(info.size() / PCMRingBuffer::bytesPerSecond);
}

// Does the quick part on the main thread and leaves file writing and requests to runJob. Once the
// mark is set, every early return must go through finish, or the mark would stay and block later
// runs for this event.
void WhisperRefinement::kickOffWhisperRefinement(const CalendarEvent& event)
{
    if (m_inFlightEventID == event.id) {
        logger().notice(
            QStringLiteral("[Whisper refinement] skipped — already in flight for event %1").arg(event.id));
        return;
    }
    // Meeting titles stay out of the log; the id names the event.
    logger().notice(QStringLiteral("[Whisper refinement] kickOff entered for event %1").arg(event.id));
    setOutcome(event.id, std::nullopt); // a new run: an earlier one's outcome no longer holds
    // Set before the notification, so that an observer asking for the state reads the new run.
    m_inFlightEventID = event.id;
    platform::NotificationCenter::defaultCenter().post(kestrelonWhisperRefinementStateChanged);

    auto job = std::make_shared<Job>();
    job->supervisor = &m_supervisor;
    job->counters = &m_counters;
    job->defaults = &m_defaults;
    job->owner = m_alive;
    job->epoch = m_epoch;
    job->startedInEpoch = m_epoch->load();
    job->event = event;
    job->microphone = m_microphone();
    // Compared again when the reply arrives. The live transcript may have been emptied for another
    // meeting during the long request.
    job->transcriptGeneration = m_store.generation();
    if (job->microphone) {
        job->microphoneResets = job->microphone->resetCount();
        job->microphoneBytes = job->microphone->recording();
    }
    if (const std::shared_ptr<PCMRingBuffer> system = m_systemAudio())
        job->systemBytes = system->recording();
    // Only the microphone counts here. A meeting with system audio but a silent buffer of zero
    // bytes has duration 0 and is skipped below.
    job->duration = double(job->microphoneBytes.size()) / double(PCMRingBuffer::bytesPerSecond);
    logger().notice(QStringLiteral("[Whisper refinement] buffer.duration=%1s for event %2")
                        .arg(job->duration, 0, 'f', 6)
                        .arg(event.id));

    // The limit itself is skipped: 5.0 seconds ends here, 5.1 goes on. A null microphone also ends
    // here, with duration 0, so runJob can rely on having a recording.
    if (job->duration <= 5.0) {
        logger().notice(QStringLiteral("[Whisper refinement] skipped — buffer has only %1s of audio (need > "
                                       "5s); Whisper inference not worth running")
                            .arg(job->duration, 0, 'f', 6));
        finish(job, QStringLiteral("No audio captured this meeting (%1s).").arg(job->duration, 0, 'f', 1));
        return;
    }

    const QString caches = m_cachesDirectory.value_or(defaultCachesDirectory());
    if (!QDir().mkpath(caches)) {
        logger().notice(QStringLiteral("[Whisper refinement] caches dir lookup failed: %1")
                            .arg(QStringLiteral("cannot create %1").arg(caches)));
        finish(job, recordingFailedReason);
        return;
    }
    // Meeting audio lives in a folder of this user only; when that cannot be had, the write fails.
    if (!platform::paths::ensurePrivateDirectory(audioDirectory(), &job->folderError) &&
        job->folderError.isEmpty())
        job->folderError = QStringLiteral("audio folder unavailable");
    // A fresh UUID for each run keeps two runs of one event on separate files, so the cleanup of
    // one cannot delete the other's audio.
    job->file = QDir(audioDirectory())
                    .filePath(recordingFileName(
                        event.id, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()));

    platform::runDetached([job] {
        // Returning without finish is right in both cases: with the owner gone there is no state
        // to update, and cancelAll has already cleared the mark.
        if (job->owner.expired() || job->cancelled())
            return;
        runJob(job);
    });
}

// Runs off the main thread and blocks for the length of the requests. It uses only the job and
// static helpers. Each failure ends in finish with a reason meant for the user, while the detail
// goes to the log.
void WhisperRefinement::runJob(const std::shared_ptr<Job>& job)
{
    const qint64 micBytes = job->microphoneBytes.size();
    const qint64 systemBytes = job->systemBytes.size();
    const bool preference = job->defaults->boolForKey(systemAudioKey);
    logger().notice(QStringLiteral("[Whisper refinement] pre-write — pref=%1 mic=%2B system=%3B")
                        .arg(preference ? QStringLiteral("true") : QStringLiteral("false"))
                        .arg(micBytes)
                        .arg(systemBytes));

    qint64 written = 0;
    try {
        // Thrown inside the try so that a folder problem found by kickOff ends in the same way as
        // a failed write.
        if (!job->folderError.isEmpty())
            throw PCMWriteError(job->folderError);
        // Both conditions are needed: the system recording is captured whatever the setting says,
        // and it is mixed in only when the setting is on.
        if (systemBytes > 0 && preference) {
            written = PCMRingBuffer::mixAndWrite(job->microphoneBytes, job->systemBytes, job->file);
            logger().notice(QStringLiteral("[Whisper refinement] mixed mic(%1B) + system(%2B) → %3B PCM")
                                .arg(micBytes)
                                .arg(systemBytes)
                                .arg(written));
        } else {
            written = PCMRingBuffer::writeRecording(job->microphoneBytes, job->file);
        }
    } catch (const PCMWriteError& error) {
        logger().notice(
            QStringLiteral("[Whisper refinement] failed to write PCM: %1").arg(error.localizedDescription()));
        // Released before finish, since the queued ending holds the job and would keep the audio
        // in memory until the main queue gets to it.
        job->microphoneBytes = {};
        job->systemBytes = {};
        finish(job, recordingFailedReason);
        return;
    }
    // The file holds the meeting now; the copies would only keep memory for the request's length.
    job->microphoneBytes = {};
    job->systemBytes = {};
    logger().notice(QStringLiteral("[Whisper refinement] wrote %1 bytes of PCM (%2s) to %3")
                        .arg(written)
                        .arg(job->duration, 0, 'f', 6)
                        .arg(job->file));
    // From here the recording goes whichever way the run ends.
    struct RemoveFile
    {
        QString path;
        ~RemoveFile() { QFile::remove(path); }
    } removeFile{job->file};
    // Catches a switch-off during the write. The file may have appeared after cancelAll emptied
    // the folder, and removeFile deletes it on this return.
    if (job->cancelled())
        return;

    QString modelPath;
    try {
        modelPath = ensureModel(*job->supervisor);
    } catch (const std::exception& error) {
        logger().notice(
            QStringLiteral("[Whisper refinement] model availability check failed (graceful degrade): %1")
                .arg(describe(error)));
        finish(job, modelUnavailableReason);
        return;
    }

    MLTranscribeRequest request;
    request.audio_path = job->file;
    request.model_path = modelPath;
    request.language = QString();
    request.initial_prompt = initialPrompt;
    MLTranscribeResponse response;
    try {
        job->supervisor->ensureRunning();
        response = job->supervisor->sendRequest<MLTranscribeResponse>(QStringLiteral("transcribe_audio"),
                                                                      request, transcribeTimeout, 0);
    } catch (const std::exception& error) {
        logger().notice(QStringLiteral("[Whisper refinement] inference failed (graceful degrade): %1")
                            .arg(describe(error)));
        finish(job, inferenceFailedReason);
        return;
    }
    logger().notice(QStringLiteral("[Whisper refinement] complete — %1 segments, %2 chars, elapsed=%3ms")
                        .arg(qsizetype(response.segments.size()))
                        .arg(response.text.size())
                        .arg(response.elapsed_ms));

    // Counted before the checks on the main queue, so a reply that is dropped there still counts
    // as work done. An elapsed time of 45000 ms goes to the 15to60s bucket.
    job->counters->increment(bucketForAudioLatency(response.elapsed_ms), 1);
    job->counters->incrementRaw(WhisperModelPreference::usageCounter(WhisperModelPreference::current()));
    if (const std::optional<QString> arch = archCounter())
        job->counters->incrementRaw(*arch);
    // The length is read from the file's size, so this has to run before removeFile deletes the
    // recording at the end of the function.
    job->counters->incrementRaw(meetingLengthCounter(audioDurationSeconds(job->file)));

    // Success has its own ending instead of finish, because the checks, the replacement and the
    // clearing of the mark must happen in one turn of the main queue. With a gap between them a
    // new meeting could begin after the check.
    platform::MainQueue::async([job, response] {
        const std::shared_ptr<WhisperRefinement*> self = job->owner.lock();
        if (!self)
            return;
        WhisperRefinement& me = **self;
        // Transcription was switched off meanwhile: what it cleared stays cleared.
        if (job->cancelled())
            return;
        // A reply for a meeting whose recording or transcript was emptied since (the next
        // meeting began) must not replace that meeting's transcript.
        const std::shared_ptr<PCMRingBuffer> microphone = me.m_microphone();
        // Three signs of a new meeting: another buffer object, the same buffer reset since the
        // start, or a transcript of another generation. One is enough to keep the current
        // transcript.
        if (microphone != job->microphone ||
            (microphone && microphone->resetCount() != job->microphoneResets) ||
            me.m_store.generation() != job->transcriptGeneration) {
            logger().notice(QStringLiteral("[Whisper refinement] reply for event %1 came after a new meeting "
                                           "began — its transcript is kept")
                                .arg(job->event.id));
        } else {
            me.replaceTranscriptStoreWithWhisper(response);
        }
        // Reached by both branches: a reply that came too late also ends its run, without leaving
        // a reason.
        me.setOutcome(job->event.id, std::nullopt);
        if (me.m_inFlightEventID == job->event.id)
            me.m_inFlightEventID.reset();
        platform::NotificationCenter::defaultCenter().post(kestrelonWhisperRefinementStateChanged);
    });
}

// Callable from any thread, as everything happens in the queued block. That block looks the owner
// up again, since the refinement may be destroyed or cancelled before its turn comes.
void WhisperRefinement::finish(const std::shared_ptr<Job>& job, const std::optional<QString>& reason)
{
    platform::MainQueue::async([job, reason] {
        const std::shared_ptr<WhisperRefinement*> self = job->owner.lock();
        if (!self)
            return;
        WhisperRefinement& me = **self;
        // A cancelled run must not go on to the mark. After cancelAll a new run for the same event
        // may hold it, and the comparison of ids below could not tell the two apart.
        if (job->cancelled())
            return;
        const QString& eventID = job->event.id;
        // Kept for a wrap-up opened later; an open one of this meeting hears it now.
        me.setOutcome(eventID, reason);
        if (reason && me.m_wrapUp)
            me.m_wrapUp->markTranscriptUnavailable(eventID, *reason);
        // A later event's run may hold the mark by now: it is not this run's to clear.
        if (me.m_inFlightEventID == eventID)
            me.m_inFlightEventID.reset();
        platform::NotificationCenter::defaultCenter().post(kestrelonWhisperRefinementStateChanged);
    });
}

QString WhisperRefinement::ensureWhisperModelAvailable()
{
    return ensureModel(m_supervisor);
}

// Static, with the supervisor passed in, so a job can call it after the refinement is gone. It
// asks for the model's status first and downloads only when that gives no usable path. Errors pass
// through to the caller.
QString WhisperRefinement::ensureModel(MLSupervisor& supervisor)
{
    const QString id = WhisperModelPreference::rawValue(WhisperModelPreference::current());
    supervisor.ensureRunning();
    const auto status = supervisor.sendRequest<MLModelStatusResponse>(QStringLiteral("model_status"),
                                                                      MLModelStatusRequest{id}, 15);
    if (const std::optional<QString> path = status.usablePath())
        return *path;
    logger().notice(QStringLiteral("[Whisper refinement] model %1 not downloaded — fetching now").arg(id));
    supervisor.ensureRunning();
    // Waits up to transcribeTimeout instead of the 15 allowed for the status, because fetching a
    // model takes far longer than looking one up.
    const auto download = supervisor.sendRequest<MLModelDownloadResponse>(
        QStringLiteral("model_download"), MLModelDownloadRequest{id}, transcribeTimeout);
    logger().notice(QStringLiteral("[Whisper refinement] model downloaded: %1 bytes in %2ms")
                        .arg(download.bytes_downloaded)
                        .arg(download.elapsed_ms));
    return download.primary_path;
}

// Replaces the whole transcript without checking which meeting it belongs to. The caller must have
// done that, as the queued block in runJob does.
void WhisperRefinement::replaceTranscriptStoreWithWhisper(const MLTranscribeResponse& response)
{
    const QDateTime now = m_clock.now();
    std::vector<std::pair<QString, QDateTime>> entries;
    entries.reserve(response.segments.size());
    // Each time is the segment's offset added to one clock reading, so the spacing is kept: starts
    // of 0 and 2500 ms give entries 2.5 seconds apart.
    for (const MLTranscribeSegment& segment : response.segments)
        entries.emplace_back(segment.text, now.addMSecs(segment.start_ms));
    m_store.replaceAll(entries);
    // Comes after the replacement, so that whoever reacts to the transcript being ready finds the
    // refined text in the store.
    m_recaps.markTranscriptReady();
}
