#include "CockpitController.h"

#include "CockpitWindow.h"
#include "PreferenceNotifications.h"
#include "core/Logger.h"
#include "panels/PanelHints.h"

#include <QTimer>

namespace {
const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("hud-container"));

QString frameText(const QRectF& r)
{
    return QStringLiteral("(%1, %2, %3, %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}
} // namespace

CockpitController::CockpitController()
{
    m_visibilityObserver = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonAutoShowHUDChanged, [this](const platform::Notification&) { applyVisibility(); });
}

CockpitController::~CockpitController()
{
    m_visibilityObserver.reset();
    delete m_window.data();
}

double CockpitController::phaseAlpha(MeetingPhase phase)
{
    switch (phase) {
    case MeetingPhase::background:
        return 0.45;
    case MeetingPhase::foreground:
        return 1.0;
    case MeetingPhase::idle:
    case MeetingPhase::preMeeting:
    case MeetingPhase::postMeeting:
        return 0;
    }
    return 0;
}

void CockpitController::ensureWindow()
{
    if (m_window)
        return;
    m_window = new CockpitWindow;
    m_window->onCloseButtonClicked = [this] { handleContainerCloseClicked(); };
    logger.notice(QStringLiteral("ensureWindow · created container window frame=%1")
                      .arg(frameText(m_window->screenFrame())));
}

void CockpitController::handleContainerCloseClicked()
{
    m_userDismissed = true;
    logger.notice(QStringLiteral("container \u00D7 clicked \u2014 userDismissed=true"));
    applyVisibility();
}

void CockpitController::applyVisibility()
{
    if (!m_window)
        return;
    double alpha = 0;
    if (m_userDismissed)
        alpha = 0;
    else if (m_forceVisibleAlpha)
        // Forced see-through, the Cockpit sits over the briefing or the wrap-up; a desktop that
        // cannot draw it see-through would show it opaque over them, so it steps aside there.
        alpha = *m_forceVisibleAlpha < 1 && !platform::panels::PanelHints::compositorRunning()
                    ? 0
                    : *m_forceVisibleAlpha;
    else
        alpha = phaseAlpha(m_currentPhase);
    m_commandedAlpha = alpha;
    logger.notice(
        QStringLiteral(
            "applyVisibility · phase=%1 userDismissed=%2 forceVisible=%3 → alpha=%4 occupants=%5+%6 frame=%7")
            .arg(rawValue(m_currentPhase))
            .arg(m_userDismissed ? 1 : 0)
            .arg(m_forceVisibleAlpha ? QString::number(*m_forceVisibleAlpha) : QStringLiteral("nil"))
            .arg(alpha)
            .arg(m_window->sections().size())
            .arg(m_window->dismissedRestores.size())
            .arg(frameText(m_window->screenFrame())));
    if (alpha == 0) {
        m_window->setAlphaValue(0);
        m_window->orderOut();
        return;
    }
    m_window->applyOccupantBasedMinHeight(false);
    m_window->setAlphaValue(alpha);
    if (!m_window->isVisible()) {
        m_window->orderFront();
        QPointer<CockpitWindow> window = m_window;
        QTimer::singleShot(0, m_window, [window] {
            if (window)
                window->restoreCollapsedStateIfNeeded();
        });
    }
}

void CockpitController::setMeetingPhase(MeetingPhase phase)
{
    const MeetingPhase previous = m_currentPhase;
    m_currentPhase = phase;
    if (phase == MeetingPhase::idle && previous != MeetingPhase::idle) {
        if (m_userDismissed) {
            logger.notice(QStringLiteral("clearing userDismissed on .idle entry"));
            m_userDismissed = false;
        }
        if (m_forceVisibleAlpha) {
            logger.notice(QStringLiteral("clearing forceVisibleAlpha on .idle entry"));
            m_forceVisibleAlpha.reset();
        }
    }
    applyVisibility();
}

void CockpitController::revealCard(CockpitCardKind kind)
{
    if (m_window)
        m_window->scrollToSection(kind);
}

void CockpitController::setForceVisible(std::optional<double> alpha)
{
    if (alpha == m_forceVisibleAlpha)
        return;
    m_forceVisibleAlpha = alpha;
    logger.notice(QStringLiteral("setForceVisible · alpha=%1")
                      .arg(alpha ? QString::number(*alpha) : QStringLiteral("nil")));
    applyVisibility();
}

void CockpitController::addCard(CockpitCardKind kind, const QString& title, QWidget* body,
                                std::function<void()> onClose)
{
    ensureWindow();
    m_window->addOrReplaceSection(kind, title, body, std::move(onClose));
    applyVisibility();
    logger.notice(QStringLiteral("addCard kind=%1 occupantCount=%2")
                      .arg(cockpit::rawValue(kind))
                      .arg(m_window->sections().size()));
}

void CockpitController::removeCard(CockpitCardKind kind)
{
    if (!m_window)
        return;
    m_window->removeSection(kind);
    logger.notice(QStringLiteral("removeCard kind=%1 remaining=%2")
                      .arg(cockpit::rawValue(kind))
                      .arg(m_window->sections().size()));
    applyVisibility();
}

void CockpitController::detachCard(CockpitCardKind kind)
{
    if (!m_window)
        return;
    m_window->removeSection(kind);
    if (m_window->dismissedRestores.erase(kind))
        m_window->refreshEmptyState();
    logger.notice(QStringLiteral("detachCard kind=%1 remaining=%2 restores=%3")
                      .arg(cockpit::rawValue(kind))
                      .arg(m_window->sections().size())
                      .arg(m_window->dismissedRestores.size()));
    closeIfEmpty();
}

void CockpitController::clearDismissedRestore(CockpitCardKind kind)
{
    if (!m_window)
        return;
    if (m_window->dismissedRestores.erase(kind))
        m_window->refreshEmptyState();
    closeIfEmpty();
}

void CockpitController::showDismissedRestore(CockpitCardKind kind, const QString& title,
                                             std::function<void()> restore)
{
    ensureWindow();
    if (!m_window)
        return;
    m_window->dismissedRestores[kind] = {title, std::move(restore)};
    m_window->refreshEmptyState();
    applyVisibility();
}

void CockpitController::closeIfEmpty()
{
    if (m_window->sections().empty() && m_window->dismissedRestores.empty()) {
        m_window->orderOut();
        m_window->deleteLater();
        m_window = nullptr;
        return;
    }
    applyVisibility();
}
