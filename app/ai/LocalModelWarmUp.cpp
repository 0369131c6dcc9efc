/*
 * Readies the local model processes before they are needed, so that a meeting need not wait for a
 * start or a model load. Phase changes lead to a full load of the speech model, guarded by a flag
 * that lasts until the phase returns to idle. A wake from sleep leads through the D-Bus slot to a
 * check for a current or near meeting, then to a ping of each process the preferences allow. Both
 * paths hand their blocking requests to a background runner and end failures in the log, so
 * callers learn nothing of the outcome.
 */
#include "LocalModelWarmUp.h"

#include "FeatureCounterStore.h"
#include "MLSupervisor.h"
#include "MeetingPreference.h"
#include "WhisperModelPreference.h"
#include "core/DetachedWork.h"
#include "core/Logger.h"

#include <QDBusConnection>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AppDelegate"));

// The supervisor's own errors give their text as a QString; other exceptions fall back to what(),
// read in the local 8-bit encoding.
QString describe(const std::exception& error)
{
    if (const auto* ml = dynamic_cast<const MLSupervisorError*>(&error))
        return ml->errorDescription();
    if (const auto* decoding = dynamic_cast<const MLDecodingError*>(&error))
        return decoding->localizedDescription();
    return QString::fromLocal8Bit(error.what());
}

} // namespace

QString LocalModelWarmUp::phaseName(Phase phase)
{
    switch (phase) {
    case Phase::idle:
        return QStringLiteral("idle");
    case Phase::preMeeting:
        return QStringLiteral("preMeeting");
    case Phase::background:
        return QStringLiteral("background");
    case Phase::foreground:
        return QStringLiteral("foreground");
    case Phase::postMeeting:
        return QStringLiteral("postMeeting");
    }
    return {};
}

LocalModelWarmUp::LocalModelWarmUp(QObject* parent) : LocalModelWarmUp(Services(), parent) {}

LocalModelWarmUp::LocalModelWarmUp(Services services, QObject* parent)
    : QObject(parent), m_services(std::move(services))
{
    // The defaults let later code call these functions without a null check. An idle phase and no
    // meeting together mean that a wake warms nothing.
    if (!m_services.currentPhase)
        m_services.currentPhase = [] { return Phase::idle; };
    if (!m_services.relevantMeetingStart)
        m_services.relevantMeetingStart = [] { return std::optional<QDateTime>(); };
    if (!m_services.ensureWhisperModelAvailable) {
        // Captures the pointer rather than this, because the function runs on a background thread
        // and may outlast the object. The shared supervisor is looked up only when the function is
        // called.
        MLSupervisor* whisper = m_services.whisper;
        m_services.ensureWhisperModelAvailable = [whisper] {
            return ensureWhisperModelAvailable(whisper ? *whisper : MLSupervisor::whisper());
        };
    }
    if (!m_services.countUsage)
        m_services.countUsage = [](const QString& counter) {
            FeatureCounterStore::shared().incrementRaw(counter);
        };
}

LocalModelWarmUp::~LocalModelWarmUp()
{
    if (m_wakeObserverInstalled)
        QDBusConnection::systemBus().disconnect(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
            SLOT(prepareForSleep(bool)));
}

void LocalModelWarmUp::count(const QString& counter) const
{
    m_services.countUsage(counter);
}

void LocalModelWarmUp::background(std::function<void()> work) const
{
    // The check is made once, as the work starts. Work already under way carries on after
    // destruction, so it must capture copies and never this.
    std::weak_ptr<int> alive = m_alive;
    auto guarded = [alive, work = std::move(work)] {
        if (alive.expired())
            return;
        work();
    };
    if (m_services.runInBackground)
        m_services.runInBackground(std::move(guarded));
    else
        platform::runDetached(std::move(guarded));
}

QString LocalModelWarmUp::ensureWhisperModelAvailable(MLSupervisor& whisper)
{
    const QString id = WhisperModelPreference::rawValue(WhisperModelPreference::current());
    whisper.ensureRunning();
    const auto status = whisper.sendRequest<MLModelStatusResponse>(QStringLiteral("model_status"),
                                                                   MLModelStatusRequest{id}, 15);
    if (const auto path = status.usablePath())
        return *path;
    // The process may have ended since the status reply; if it is still held and ready, this
    // returns at once. The download then gets 1800 seconds, half an hour, against 15 for the
    // status.
    whisper.ensureRunning();
    return whisper
        .sendRequest<MLModelDownloadResponse>(QStringLiteral("model_download"), MLModelDownloadRequest{id},
                                              1800)
        .primary_path;
}

void LocalModelWarmUp::applyWhisperWarmForPhase(Phase phase)
{
    switch (phase) {
    case Phase::preMeeting:
    case Phase::background:
    case Phase::foreground: {
        // Tested before the flag, so a skip does not use up the session: with transcription off in
        // preMeeting and on by background, the second call still warms.
        if (!MeetingPreference::transcriptionEnabled()) {
            count(QStringLiteral("whisper_warm_skipped"));
            return;
        }
        if (m_whisperWarmedThisSession)
            return;
        // Set before the work is queued, so a phase change during a long download starts no second
        // load. A failed load leaves it set, and the next try comes only after idle.
        m_whisperWarmedThisSession = true;
        MLSupervisor* whisper = m_services.whisper ? m_services.whisper : &MLSupervisor::whisper();
        auto ensureModel = m_services.ensureWhisperModelAvailable;
        auto countUsage = m_services.countUsage;
        background([whisper, ensureModel, countUsage] {
            try {
                const QString modelPath = ensureModel();
                whisper->ensureRunning();
                const auto reply = whisper->sendRequest<MLWarmEngineResponse>(
                    QStringLiteral("warm_engine"), MLWarmEngineRequest{modelPath}, 60);
                // Counts an engine that was already loaded too, since the request was answered.
                countUsage(QStringLiteral("whisper_warm_fired"));
                if (reply.already_loaded)
                    logger.notice(QStringLiteral("warm: whisper engine already loaded (no-op)"));
                else
                    logger.notice(
                        QStringLiteral("warm: whisper engine loaded in %1ms").arg(reply.load_elapsed_ms));
            } catch (const std::exception& error) {
                countUsage(QStringLiteral("whisper_warm_failed"));
                logger.notice(QStringLiteral("warm: whisper engine warm failed: %1").arg(describe(error)));
            }
        });
        return;
    }
    // Only idle rearms the warm-up. Going from postMeeting straight back to foreground loads
    // nothing again.
    case Phase::idle:
        m_whisperWarmedThisSession = false;
        return;
    case Phase::postMeeting:
        return;
    }
}

void LocalModelWarmUp::installWakeWarmingObserver()
{
    if (m_wakeObserverInstalled)
        return;
    // logind announces sleep with true and the wake with false; no system bus means no warm-up.
    m_wakeObserverInstalled = QDBusConnection::systemBus().connect(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
        SLOT(prepareForSleep(bool)));
}

void LocalModelWarmUp::prepareForSleep(bool sleeping)
{
    if (!sleeping)
        handleSystemWake();
}

void LocalModelWarmUp::handleSystemWake()
{
    const QString phase = phaseName(m_services.currentPhase());
    if (shouldWarmMLOnWake()) {
        count(QStringLiteral("ml_warm_on_wake_fired"));
        logger.notice(QStringLiteral("wake: warming ML supervisors (phase=%1)").arg(phase));
        warmMLBinariesIfPreferred();
    } else {
        count(QStringLiteral("ml_warm_on_wake_skipped"));
        logger.notice(QStringLiteral("wake: skipping ML warm (phase=%1, no imminent meeting)").arg(phase));
    }
}

bool LocalModelWarmUp::shouldWarmMLOnWake() const
{
    // Every phase but idle counts as near a meeting, postMeeting included.
    if (m_services.currentPhase() != Phase::idle)
        return true;
    const std::optional<QDateTime> start = m_services.relevantMeetingStart();
    if (!start)
        return false;
    const QDateTime now = (m_services.clock ? *m_services.clock : platform::Clock::system()).now();
    const qint64 seconds = now.secsTo(*start);
    // At 10:00:00 a start at 10:05:00 gives 300 and warms, while 10:05:01 gives 301 and does not.
    // A start that is now or past gives zero or less, so while idle it does not warm either.
    return seconds > 0 && seconds <= 300;
}

void LocalModelWarmUp::warmMLBinariesIfPreferred()
{
    // Sends no model path, so this only starts the process and confirms that it answers within 10
    // seconds. The session flag stays untouched, and a later phase change can still load the
    // speech model.
    auto ping = [](MLSupervisor* supervisor, const QString& name) {
        try {
            supervisor->ensureRunning();
            supervisor->sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10);
            logger.notice(QStringLiteral("wake: %1 warm OK").arg(name));
        } catch (const std::exception& error) {
            logger.notice(QStringLiteral("wake: %1 warm failed: %2").arg(name, describe(error)));
        }
    };
    if (MeetingPreference::transcriptionEnabled()) {
        MLSupervisor* whisper = m_services.whisper ? m_services.whisper : &MLSupervisor::whisper();
        background([ping, whisper] { ping(whisper, QStringLiteral("whisper")); });
    }
    if (MeetingPreference::localAIEnabled()) {
        MLSupervisor* llama = m_services.llama ? m_services.llama : &MLSupervisor::llama();
        background([ping, llama] { ping(llama, QStringLiteral("llama")); });
    }
}
