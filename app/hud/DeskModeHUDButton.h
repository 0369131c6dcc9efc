#pragma once

#include "HUDMenuPanel.h"
#include "MeetingPhase.h"
#include "MovablePanel.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <functional>
#include <vector>

class QMenu;

// The Control HUD: a pill of circle buttons over the desktop from the pre-meeting phase through
// the post-meeting phase — camera / desk mode, picture-in-picture, callout composer, briefing,
// pause, recap and a gear menu. It follows the phase and the settings it shows through
// notifications and is rebuilt whenever its set of buttons changes. Main thread.
class DeskModeHUDButton : public QObject
{
    Q_OBJECT
public:
    static DeskModeHUDButton& shared();
    explicit DeskModeHUDButton(platform::Clock& clock = platform::Clock::system());
    ~DeskModeHUDButton() override;

    static inline const QString positionKey = QStringLiteral("kestrelon.controlhud.position");
    static inline const QString onboardingShownKey =
        QStringLiteral("kestrelon.controlhud.onboarding_shown_v2");
    static inline const QString tooltipShownKey = QStringLiteral("kestrelon.deskmode.hud_tooltip_shown_v1");
    static const QStringList& firstTimeTooltipLines();

    static const QColor& fill();
    static const QColor& containerFill();
    static const QColor& inactiveRing();
    static const QColor& activeRing();
    static const QColor& neutralRing();

    static int buttonCount(bool briefing, bool recap, bool composer)
    {
        return 4 + briefing + recap + composer;
    }
    static double pillWidth(int buttons) { return 44.0 * buttons + 8.0 * (buttons - 1) + 16; }
    static constexpr double pillHeight = 60;
    // Bottom-left screen point of a pill of that width on the visible frame (empty: no screen).
    static QPointF defaultOrigin(double width, const QRectF& visibleFrame);
    // The user dragged the pill somewhere: its place is kept.
    static bool hasStoredPosition();
    QPointF defaultOrigin(double width) const;

    void buildWindow();
    void observePhase();
    void observePref();
    // The launch step: builds the hidden pill and starts following the phase, once.
    void start();
    void applyPhase(MeetingPhase phase);
    void rebuildPill(const QString& reason);
    void rebuildOnRecapChange(bool pulse);
    void rebuildOnBriefingChange(bool pulse);
    void pulseRing(MouseEatingView* view, const QString& keyPrefix, bool animateColor);

    void refreshIcon();
    void refreshPauseIcon();
    void refreshPiPIcon();
    void refreshCalloutRing();

    void handleDeskModeClick();
    void handlePiPClick();
    void handleCalloutComposerClick();
    void handleBriefingClick();
    void handlePauseClick();
    void handleRecapClick();

    void considerShowingFirstTimeTooltip();
    void showFirstTimeTooltip();

    // The menus, built fresh each time; shown without grabbing the pointer.
    QMenu* makeDeskModeMenu();
    QMenu* makeBriefingContextMenu();
    QMenu* makeBriefingPickerMenu();
    QMenu* makeRecapContextMenu();
    QMenu* makeGearMenu();
    void showDeskModeContextMenu(QPoint globalPoint);
    void showPiPContextMenu(QPoint globalPoint);
    void showBriefingContextMenu(QPoint globalPoint);
    void showBriefingPickerMenu();
    void showRecapContextMenu(QPoint globalPoint);
    void handleGearClick();

    // The menu actions.
    void menuPickCamera();
    void menuPickDesktop();
    void menuPickWindow();
    void menuPickBriefingEvent(const QVariant& eventID);
    void menuDismissBriefing();
    void menuOpenRecap();
    void menuDismissRecap();
    void menuEndMeeting();
    void menuResetToAuto();
    void menuRestoreKind(const QVariant& kind);
    void menuRestoreAllKinds();
    void menuOpenSettings();
    void menuOpenDashboard();

    MovablePanel* window() const { return m_window; }
    MeetingPhase lastSeenPhase() const { return m_lastSeenPhase; }
    HUDPopover* tooltipPopover() const { return m_tooltipPopover; }
    HUDMenuPanel* shownMenu() const { return m_shownMenu; }
    // The buttons left to right, named "camera", "pip", "callout", "briefing", "pause", "recap", "gear".
    std::vector<MouseEatingView*> buttons() const;
    MouseEatingView* button(const QString& name) const;
    QLabel* iconView() const { return m_iconView; }
    QLabel* pauseIconView() const { return m_pauseIconView; }
    QLabel* pipIconView() const { return m_pipIconView; }
    // The symbol an icon view shows.
    static QString symbolOf(const QLabel* icon);

private:
    struct CircleButton
    {
        MouseEatingView* view;
        QLabel* icon;
    };
    CircleButton makeCircleButton(const QString& name, const QColor& initialBorder, const QString& symbolName,
                                  bool hasDisclosureChevron, const QString& toolTip,
                                  std::function<void()> singleClick,
                                  std::function<void(QMouseEvent*)> rightClick);
    void setIcon(QLabel* icon, const QString& symbol, double pointSize);
    void showMenu(QMenu* menu, QPoint globalTopLeft);
    // Below the button, or above it at the foot of the screen.
    void showMenuBeside(QMenu* menu, QWidget* button);
    void closeShownMenu();
    void forgetViews();

    platform::Clock& m_clock;
    QObject m_timerContext;
    QPointer<MovablePanel> m_window;
    std::vector<platform::ObserverToken> m_observers;
    bool m_observingPhase = false;
    bool m_observingPrefs = false;
    bool m_lastNotifiedRecapAvailable = false;
    bool m_lastNotifiedTranscriptReady = false;
    bool m_lastNotifiedBriefingAvailable = false;
    QPointer<QLabel> m_iconView;
    QPointer<MouseEatingView> m_deskModeButton;
    QPointer<QLabel> m_pauseIconView;
    QPointer<MouseEatingView> m_gearButtonView;
    QPointer<QLabel> m_pipIconView;
    QPointer<MouseEatingView> m_pipButtonView;
    QPointer<MouseEatingView> m_calloutButtonView;
    MeetingPhase m_lastSeenPhase = MeetingPhase::idle;
    QPointer<MouseEatingView> m_recapButtonView;
    QPointer<MouseEatingView> m_briefingButtonView;
    QPointer<HUDPopover> m_tooltipPopover;
    QPointer<HUDMenuPanel> m_shownMenu;
};
