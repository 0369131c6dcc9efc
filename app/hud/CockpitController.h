#pragma once

#include "CockpitCardHost.h"
#include "MeetingPhase.h"
#include "core/NotificationCenter.h"

#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

class CockpitWindow;
class QWidget;

// Owns the one Cockpit window: docks and removes cards, keeps restore entries, and sets the
// window's alpha from the meeting phase, the user's × and an alpha forced by the assistant.
// Main thread.
class CockpitController final : public CockpitCardHost
{
public:
    CockpitController();
    ~CockpitController() override;
    CockpitController(const CockpitController&) = delete;
    CockpitController& operator=(const CockpitController&) = delete;

    static double phaseAlpha(MeetingPhase phase);

    void addCard(CockpitCardKind kind, const QString& title, QWidget* body,
                 std::function<void()> onClose) override;
    void removeCard(CockpitCardKind kind) override;
    void detachCard(CockpitCardKind kind) override;
    void clearDismissedRestore(CockpitCardKind kind) override;
    void showDismissedRestore(CockpitCardKind kind, const QString& title,
                              std::function<void()> restore) override;
    void revealCard(CockpitCardKind kind) override;
    void setForceVisible(std::optional<double> alpha) override;
    void setMeetingPhase(MeetingPhase phase);
    void ensureWindow();
    void applyVisibility();

    CockpitWindow* window() const { return m_window; }
    MeetingPhase currentPhase() const { return m_currentPhase; }
    double commandedAlpha() const { return m_commandedAlpha; }
    bool userDismissed() const { return m_userDismissed; }
    std::optional<double> forceVisibleAlpha() const { return m_forceVisibleAlpha; }
    void handleContainerCloseClicked();

private:
    void closeIfEmpty();

    QPointer<CockpitWindow> m_window;
    MeetingPhase m_currentPhase = MeetingPhase::idle;
    double m_commandedAlpha = 0;
    platform::ObserverToken m_visibilityObserver;
    bool m_userDismissed = false;
    std::optional<double> m_forceVisibleAlpha;
};
