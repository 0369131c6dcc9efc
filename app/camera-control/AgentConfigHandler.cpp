/*
 * Publishes agent configurations and publishes the last one again when live content, a preference
 * or the weather may have changed. New documents, notifications, the refresh tick and the retry
 * all end in publishCurrentConfig on the work queue, which is why the fields used there need no
 * lock. The document is stored before live content is filled in, so each repeat picks up the
 * current state. HUD updates cross to the main thread through a gate shared with the queued
 * blocks, and destruction closes that gate last.
 */
#include "AgentConfigHandler.h"

#include "CalendarPeekState.h"
#include "CalloutState.h"
#include "PrivateWidgetRouting.h"
#include "core/Logger.h"

namespace {
const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AgentConfigListener"));
}

AgentConfigHandler::AgentConfigHandler(Services services, platform::Clock& clock)
    : m_services(std::move(services)), m_queue(QStringLiteral("com.kestrelon.app.AgentConfigListener"), clock)
{
    m_hudGate->hud = m_services.hud;
    m_resolutionObserver = republishOn(
        "kestrelonPreferHighResChanged",
        QStringLiteral("Resolution toggle changed — sending the widget configuration to the camera again"));
    m_calloutObserver =
        republishOn(kestrelonCalloutChanged,
                    QStringLiteral("Callout changed — sending the widget configuration to the camera again"));
    m_calendarPeekObserver = republishOn(
        kestrelonCalendarPeekChanged,
        QStringLiteral("Calendar peek changed — sending the widget configuration to the camera again"));
    m_loadoutsPausedObserver = republishOn("kestrelonLoadoutsPausedChanged",
                                           QStringLiteral("Loadouts paused toggled — re-publishing"));
}

// The order matters. The observers go first so that notifications add no more work; the sync call
// then waits for blocks already queued, marks the handler as closing and stops both timers. Taking
// the gate's lock waits for a HUD update in progress, and later ones find a null pointer.
AgentConfigHandler::~AgentConfigHandler()
{
    m_resolutionObserver.reset();
    m_calloutObserver.reset();
    m_calendarPeekObserver.reset();
    m_loadoutsPausedObserver.reset();
    m_queue.sync([this] {
        m_closing = true;
        m_weatherTimer.cancel();
        m_publishRetryTimer.cancel();
    });
    std::lock_guard lock(m_hudGate->mutex);
    m_hudGate->hud = nullptr;
}

platform::ObserverToken AgentConfigHandler::republishOn(const char* notification, const QString& logLine)
{
    return platform::NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(notification), [this, logLine](const platform::Notification&) {
            // The notification may arrive on another thread, so even the test for a stored
            // configuration happens inside the queued block. The stored document already carries
            // its weather, so nothing is fetched here.
            m_queue.async([this, logLine] {
                if (!m_lastConfigJSON)
                    return;
                logger.notice(logLine);
                publishCurrentConfig(*m_lastConfigJSON);
            });
        });
}

void AgentConfigHandler::republishLastConfig()
{
    m_queue.async([this] {
        if (!m_lastConfigJSON)
            return;
        logger.notice(
            QStringLiteral("Camera extension (re)started — sending the widget configuration to it again"));
        publishCurrentConfig(*m_lastConfigJSON);
    });
}

void AgentConfigHandler::handleConfig(const QJsonObject& config)
{
    // The block keeps its own copy of the configuration, as the caller's reference may be gone
    // when it runs.
    m_queue.async([this, config] {
        // A configuration read just before the quit is not fetched for or published any more.
        if (m_closing)
            return;
        // The first publish happens at once; the timer started afterwards brings the next one a
        // full period later.
        enrichWeatherAndPublish(config);
        scheduleWeatherRefresh();
    });
}

bool AgentConfigHandler::lastPublishOK() const
{
    return m_queue.syncResult([this] { return m_lastPublishOK; });
}

std::optional<QJsonObject> AgentConfigHandler::lastConfigJSON() const
{
    return m_queue.syncResult([this] { return m_lastConfigJSON; });
}

void AgentConfigHandler::enrichWeatherAndPublish(const QJsonObject& config)
{
    // Runs on the work queue, so later configurations wait until the weather step is done. The
    // enriched document becomes the stored one and is enriched anew at each tick.
    publishCurrentConfig(WeatherFetch::enrich(config, m_services.weather));
}

void AgentConfigHandler::scheduleWeatherRefresh()
{
    // Every new document restarts the period; the tick publishes whether or not weather exists.
    m_weatherTimer.cancel();
    m_weatherTimer = m_queue.repeating(weatherRefreshInterval, [this] {
        if (m_lastConfigJSON)
            enrichWeatherAndPublish(*m_lastConfigJSON);
    });
}

void AgentConfigHandler::publishCurrentConfig(const QJsonObject& config)
{
    // Stored before anything can fail, so a later tick or notification tries this document again.
    // On a repeat, config refers to this same object and the assignment leaves it unchanged.
    m_lastConfigJSON = config;
    // A preference whose function is not set counts as off.
    const auto live = AgentConfigHandling::LiveContent::current(
        m_services.loadoutsPaused ? m_services.loadoutsPaused() : false,
        m_services.preferHighRes ? m_services.preferHighRes() : false);
    const auto publication = AgentConfigHandling::preparePublication(config, live);
    // Nothing was sent, so m_lastPublishOK keeps the result of the last real attempt and no retry
    // is scheduled.
    if (!publication)
        return;

    // These reports run on every publish, including ticks and retries, so the usage counter counts
    // publications, not meetings.
    if (publication->briefing && m_services.rememberBriefingChoice)
        m_services.rememberBriefingChoice(*publication->briefing);
    if (publication->userID && m_services.setReporterUser)
        m_services.setReporterUser(*publication->userID, publication->userEmail);
    if (const QString counter = AgentConfigHandling::counterName(publication->loadoutOutcome);
        !counter.isEmpty() && m_services.countUsage)
        m_services.countUsage(counter);
    if (m_services.recordEnabledKind) {
        for (const QString& kind : publication->enabledKinds)
            m_services.recordEnabledKind(kind);
    }

    // The HUD is left out here because deliver would queue a bare pointer to it. The block below
    // goes through the gate instead, and follows the notification that deliver queues.
    m_lastPublishOK = AgentConfigHandling::deliver(*publication, m_services.publish, nullptr);
    platform::MainQueue::async(
        [gate = m_hudGate, privateWidgets = publication->privateWidgets, layout = publication->layout] {
            std::lock_guard lock(gate->mutex);
            if (gate->hud)
                gate->hud->update(privateWidgets, layout);
        });
    if (m_lastPublishOK) {
        m_publishRetryTimer.cancel();
        m_publishRetryTimer = {};
    } else {
        schedulePublishRetry();
    }
}

void AgentConfigHandler::schedulePublishRetry()
{
    // Keeps at most one retry pending. A failed retry comes back here through
    // publishCurrentConfig, which repeats the attempt every 5 s until one succeeds.
    m_publishRetryTimer.cancel();
    m_publishRetryTimer = m_queue.asyncAfter(publishRetryDelay, [this] {
        if (m_lastPublishOK || !m_lastConfigJSON)
            return;
        logger.notice(QStringLiteral("Retrying publish — last attempt failed"));
        publishCurrentConfig(*m_lastConfigJSON);
    });
}
