#pragma once

#include "AgentConfigHandling.h"
#include "WeatherFetch.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"
#include "core/SerialQueue.h"

#include <QJsonObject>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class PrivateWidgetRouting;

// Handles every accepted agent configuration on the work queue
// "com.kestrelon.app.AgentConfigListener": weather, live content, publishing to the camera and
// the HUD, a retry every 5 s while the camera refuses, a weather refresh and re-publish every
// 60 s, and a re-publish whenever callouts, the next meeting, the high-resolution or the
// loadouts-paused preference change. The services it talks to are given as functions, so the
// socket listener, the camera publisher and the preferences plug in where they live.
class AgentConfigHandler
{
public:
    struct Services
    {
        std::function<bool(const QByteArray& json)>
            publish;                         // the camera's widget property; true when written
        PrivateWidgetRouting* hud = nullptr; // must outlive the handler
        std::function<bool()> loadoutsPaused;
        std::function<bool()> preferHighRes;
        std::function<void(const AgentConfigHandling::BriefingChoice&)> rememberBriefingChoice;
        std::function<void(const QString& userID, const std::optional<QString>& email)> setReporterUser;
        std::function<void(const QString& counter)> countUsage;
        std::function<void(const QString& kind)> recordEnabledKind;
        WeatherFetch::Options weather;
    };

    static constexpr std::chrono::milliseconds weatherRefreshInterval{60000};
    static constexpr std::chrono::milliseconds publishRetryDelay{5000};

    explicit AgentConfigHandler(Services services, platform::Clock& clock = platform::Clock::system());
    ~AgentConfigHandler();

    AgentConfigHandler(const AgentConfigHandler&) = delete;
    AgentConfigHandler& operator=(const AgentConfigHandler&) = delete;

    // A checked configuration from the socket; returns at once. Handled in arrival order.
    void handleConfig(const QJsonObject& config);

    // Publishes the last configuration again, for a camera that came back without it; nothing
    // before the first configuration. Returns at once.
    void republishLastConfig();

    platform::SerialQueue& queue() { return m_queue; }
    // Synchronous reads (never from the queue itself).
    bool lastPublishOK() const;
    std::optional<QJsonObject> lastConfigJSON() const;

private:
    void enrichWeatherAndPublish(const QJsonObject& config);
    void scheduleWeatherRefresh();
    void publishCurrentConfig(const QJsonObject& config);
    void schedulePublishRetry();
    platform::ObserverToken republishOn(const char* notification, const QString& logLine);

    Services m_services;
    // The HUD as the main thread sees it: cleared when the handler goes, so deliveries still
    // queued there never reach a HUD that may be gone.
    struct HUDGate
    {
        std::mutex mutex;
        PrivateWidgetRouting* hud = nullptr;
    };
    std::shared_ptr<HUDGate> m_hudGate = std::make_shared<HUDGate>();

    // Queue-only state.
    std::optional<QJsonObject> m_lastConfigJSON;
    bool m_lastPublishOK = false;
    bool m_closing = false; // set as the handler goes
    platform::TimerHandle m_weatherTimer;
    platform::TimerHandle m_publishRetryTimer;

    platform::ObserverToken m_resolutionObserver;
    platform::ObserverToken m_calloutObserver;
    platform::ObserverToken m_calendarPeekObserver;
    platform::ObserverToken m_loadoutsPausedObserver;

    // Declared last so it is destroyed first: blocks still queued run while the fields exist.
    mutable platform::SerialQueue m_queue;
};
