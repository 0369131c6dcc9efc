#pragma once

#include "CockpitCardKind.h"

#include <QString>
#include <functional>
#include <optional>

class QWidget;

// The Cockpit as the controller of one card kind sees it: the HUD owns the Cockpit and hands it to
// each kind's controller, which docks its card there. Main thread.
class CockpitCardHost
{
public:
    virtual ~CockpitCardHost() = default;

    // Docks body (the Cockpit takes it) under title; onClose runs when the user closes the card.
    virtual void addCard(CockpitCardKind kind, const QString& title, QWidget* body,
                         std::function<void()> onClose) = 0;
    // Removes the card and hands its body back to the caller.
    virtual void removeCard(CockpitCardKind kind) = 0;
    // As removeCard, also forgetting the kind's restore button: the kind is no longer configured.
    virtual void detachCard(CockpitCardKind kind) = 0;
    virtual void clearDismissedRestore(CockpitCardKind kind) = 0;
    // The card the user closed leaves a restore button titled title; restore brings it back.
    virtual void showDismissedRestore(CockpitCardKind kind, const QString& title,
                                      std::function<void()> restore) = 0;
    // Scrolls the Cockpit's stack so the card stands in view, its top first.
    virtual void revealCard(CockpitCardKind kind) = 0;
    // Keeps the Cockpit at alpha whatever the phase; none returns it to the phase's alpha.
    virtual void setForceVisible(std::optional<double> alpha) = 0;
};
