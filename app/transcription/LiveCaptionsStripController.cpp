#include "LiveCaptionsStripController.h"

#include "HUDWidgetKit.h"
#include "HUDWidgetVisibility.h"
#include "core/Logger.h"

namespace {

const platform::Logger& logger()
{
    static const platform::Logger log(QStringLiteral("com.kestrelon.app"),
                                      QStringLiteral("live-captions-strip"));
    return log;
}

} // namespace

LiveCaptionsStripController::LiveCaptionsStripController()
    : LiveCaptionsStripController(LiveCaptionsStripPanel::Services{})
{
}

LiveCaptionsStripController::LiveCaptionsStripController(LiveCaptionsStripPanel::Services services)
    : m_services(std::move(services))
{
    if (!m_services.visibility)
        m_services.visibility = &HUDWidgetVisibility::shared();
    m_visibilityObserver = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonHUDWidgetVisibilityChanged,
        [this](const platform::Notification&) { applyEffectivePhase(); });
}

LiveCaptionsStripController::~LiveCaptionsStripController()
{
    m_visibilityObserver = platform::ObserverToken();
    if (m_panel)
        m_panel->tearDown();
}

void LiveCaptionsStripController::update(const std::vector<WidgetInfo>& liveCaptionsWidgets)
{
    const bool shouldShow = !liveCaptionsWidgets.empty();
    logger().notice(QStringLiteral("update · widgets=%1 shouldShow=%2 widgetEnabled=%3")
                        .arg(qsizetype(liveCaptionsWidgets.size()))
                        .arg(shouldShow ? QStringLiteral("true") : QStringLiteral("false"))
                        .arg(m_widgetEnabled ? QStringLiteral("true") : QStringLiteral("false")));
    if (shouldShow != m_widgetEnabled) {
        m_widgetEnabled = shouldShow;
        if (!shouldShow) {
            logger().notice(QStringLiteral("update · tearing down panel (widget removed)"));
            if (m_panel)
                m_panel->tearDown();
            m_panel.reset();
            return;
        }
        ensurePanel();
    }
    if (m_panel && shouldShow)
        m_panel->setFontScale(hudFontScale(liveCaptionsWidgets.front()));
    applyEffectivePhase();
}

void LiveCaptionsStripController::setMeetingPhase(MeetingPhase phase)
{
    logger().notice(QStringLiteral("setMeetingPhase (controller) · phase=%1").arg(rawValue(phase)));
    m_currentPhase = phase;
    applyEffectivePhase();
}

void LiveCaptionsStripController::ensurePanel()
{
    if (m_panel)
        return;
    m_panel = std::make_unique<LiveCaptionsStripPanel>(m_services);
    logger().notice(QStringLiteral("ensurePanel · created new strip panel"));
}

void LiveCaptionsStripController::applyEffectivePhase()
{
    if (!m_panel) {
        logger().notice(QStringLiteral("applyEffectivePhase · no panel (skipping)"));
        return;
    }
    const bool dismissed = m_services.visibility->isDismissed(QStringLiteral("live_captions"));
    const MeetingPhase effective = dismissed ? MeetingPhase::idle : m_currentPhase;
    logger().notice(QStringLiteral("applyEffectivePhase · current=%1 effective=%2 dismissed=%3")
                        .arg(rawValue(m_currentPhase), rawValue(effective),
                             dismissed ? QStringLiteral("true") : QStringLiteral("false")));
    m_panel->setMeetingPhase(effective);
}
