#pragma once

#include "CalendarEvent.h"
#include "core/Clock.h"

#include <QObject>
#include <optional>

inline const QString kestrelonRecapAvailabilityChanged = QStringLiteral("kestrelonRecapAvailabilityChanged");

// The one meeting whose recap waits for the user, until it is opened, dismissed, or 1800 s pass.
// Main thread only; every effective change posts kestrelonRecapAvailabilityChanged.
class RecapAvailabilityStore
{
public:
    static RecapAvailabilityStore& shared();
    explicit RecapAvailabilityStore(platform::Clock& clock = platform::Clock::system());
    ~RecapAvailabilityStore();

    static constexpr std::chrono::seconds autoClearAfter{1800};

    void markAvailable(const CalendarEvent& event);
    void markTranscriptReady();
    void consume();
    void dismiss();

    bool isAvailable() const { return m_isAvailable; }
    const std::optional<CalendarEvent>& currentEvent() const { return m_currentEvent; }
    bool transcriptReady() const { return m_transcriptReady; }

private:
    void clear();
    QString currentID() const;

    platform::Clock& m_clock;
    QObject m_timerContext;
    bool m_isAvailable = false;
    std::optional<CalendarEvent> m_currentEvent;
    bool m_transcriptReady = false;
    platform::TimerHandle m_autoClearTimer;
};
