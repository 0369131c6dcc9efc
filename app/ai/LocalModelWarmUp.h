#pragma once

#include "core/Clock.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class MLSupervisor;

// Starts the local model processes and loads the speech model ahead of need: once per meeting
// when a meeting approaches or runs, and after the computer wakes when a meeting is near.
// Everything here runs on the main thread; the requests themselves run on background threads.
class LocalModelWarmUp : public QObject
{
    Q_OBJECT
public:
    enum class Phase { idle, preMeeting, background, foreground, postMeeting };
    static QString phaseName(Phase phase);

    struct Services
    {
        MLSupervisor* whisper = nullptr; // MLSupervisor::whisper() when none
        MLSupervisor* llama = nullptr;   // MLSupervisor::llama() when none
        // The meeting monitor's phase, and the calendar's in-progress meeting or else its next one
        // (its start). None without a calendar monitor or meeting.
        std::function<Phase()> currentPhase;
        std::function<std::optional<QDateTime>()> relevantMeetingStart;
        // The local path of the chosen speech model, downloading it when missing; throws.
        std::function<QString()> ensureWhisperModelAvailable;
        std::function<void(const QString& counter)> countUsage;
        // Runs work off the main thread; a detached thread when none.
        std::function<void(std::function<void()>)> runInBackground;
        platform::Clock* clock = nullptr;
    };

    explicit LocalModelWarmUp(QObject* parent = nullptr);
    explicit LocalModelWarmUp(Services services, QObject* parent = nullptr);
    ~LocalModelWarmUp() override;

    void applyWhisperWarmForPhase(Phase phase);
    // Listens for the system's wake from sleep (logind's PrepareForSleep on the system bus).
    void installWakeWarmingObserver();
    void handleSystemWake();
    bool shouldWarmMLOnWake() const;
    void warmMLBinariesIfPreferred();

    bool whisperWarmedThisSession() const { return m_whisperWarmedThisSession; }

    // Asks the speech process for the chosen model's status and downloads it when missing.
    static QString ensureWhisperModelAvailable(MLSupervisor& whisper);

private slots:
    void prepareForSleep(bool sleeping);

private:
    void count(const QString& counter) const;
    void background(std::function<void()> work) const;

    Services m_services;
    bool m_whisperWarmedThisSession = false;
    bool m_wakeObserverInstalled = false;
    // Background work holds this weakly and stops once the warm-up is gone.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
