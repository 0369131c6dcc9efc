#pragma once

#include "MeetingPhase.h"
#include "WidgetKindController.h"
#include "WidgetModels.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"
#include "panels/Panel.h"

#include <QObject>
#include <QRectF>
#include <QWidget>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace platform::text {
class TextView;
}

// The teleprompter's window: may take typing for editing, never the application's main window.
class TeleprompterPanel : public platform::panels::Panel
{
    Q_OBJECT
public:
    explicit TeleprompterPanel(QWidget* parent = nullptr) : Panel(parent) {}
    bool canBecomeKey() const override { return true; }
    bool canBecomeMain() const override { return false; }
};

// The script of one teleprompter widget, drawn from Markdown, scrolled at one of five speeds and
// edited in place. The script edited here is kept per widget id and wins over the configured one
// from then on. Main thread.
class TeleprompterCanvasView : public QWidget
{
    Q_OBJECT
public:
    struct SpeedStep
    {
        const char* label;
        const char* key;
        double pointsPerSecond;
    };
    static const std::array<SpeedStep, 5> speedSteps;
    static const QString contentKeyPrefix; // "kestrelon.teleprompter.content."
    // Shown in place of an empty script.
    static inline const QString emptyScriptHint =
        QStringLiteral("No script yet. Click \u270E Edit below to write or paste one; Markdown headings, "
                       "bold and lists show as such.");
    // The tick of the scroll; each tick moves by the time since the last one, so a late tick on a
    // busy machine does not slow the script down.
    static constexpr std::chrono::milliseconds tickInterval{16};
    static constexpr double maxTickSeconds = 0.1;

    explicit TeleprompterCanvasView(platform::Clock& clock = platform::Clock::system(),
                                    QWidget* parent = nullptr);
    ~TeleprompterCanvasView() override;

    void setWidget(const WidgetInfo& widget);
    const std::optional<WidgetInfo>& widget() const { return m_widget; }

    void toggleEdit();
    void togglePlay();
    void speedDown();
    void speedUp();
    void resetToTop();
    void closeButtonClicked();

    // "bg_opacity" of the widget as 0 to 1.
    double parsedOpacity() const;
    static double parsedOpacity(const std::optional<WidgetInfo>& widget);
    QString currentRawContent() const;

    int speedIndex() const { return m_speedIndex; }
    bool isScrolling() const { return m_isScrolling; }
    bool isEditing() const { return m_isEditing; }
    int scrollPosition() const;
    platform::text::TextView* textView() const { return m_textView; }
    QPlainTextEdit* editor() const { return m_editor; }
    QPushButton* editButton() const { return m_editButton; }
    QPushButton* playButton() const { return m_playButton; }
    QPushButton* speedDownButton() const { return m_speedDownButton; }
    QPushButton* speedUpButton() const { return m_speedUpButton; }
    QPushButton* resetButton() const { return m_resetButton; }
    QLabel* speedLabel() const { return m_speedLabel; }
    QLabel* emptyHint() const { return m_emptyHint; }
    QToolButton* closeButton() const { return m_closeButton; }

    std::function<void()> dismissKind;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void configureControls();
    void layoutSubareas();
    void refreshContent();
    void updateScrollTimer();
    void scrollTick();
    void scrollViewDidScroll(int position);
    void stopScrolling();
    void applyTextInsets();
    void hideCutLineAtTheTop();

    platform::Clock& m_clock;
    std::optional<WidgetInfo> m_widget;
    int m_speedIndex = 2;
    bool m_isScrolling = false;
    platform::TimerHandle m_scrollTimer;
    std::chrono::milliseconds m_lastTickUptime{0};
    double m_scrollFractional = 0;
    double m_lastAutoY = -1;
    bool m_autoStepping = false;
    bool m_isEditing = false;
    bool m_hasAppliedAutoStart = false;

    platform::text::TextView* m_textView = nullptr;
    QPlainTextEdit* m_editor = nullptr;
    QPushButton* m_editButton = nullptr;
    QPushButton* m_playButton = nullptr;
    QPushButton* m_speedDownButton = nullptr;
    QPushButton* m_speedUpButton = nullptr;
    QLabel* m_speedLabel = nullptr;
    QPushButton* m_resetButton = nullptr;
    QToolButton* m_closeButton = nullptr;
    QLabel* m_emptyHint = nullptr;
};

// One teleprompter panel: its frame (kept per widget id in bottom-left screen points) and fading.
class TeleprompterWindow : public QObject
{
    Q_OBJECT
public:
    explicit TeleprompterWindow(const WidgetInfo& widget, platform::Clock& clock = platform::Clock::system());
    ~TeleprompterWindow() override;

    static constexpr double minWidth = 360;
    static constexpr double minHeight = 220;

    void fade(double alpha, int durationMs);
    TeleprompterPanel* panel() const { return m_panel.get(); }
    TeleprompterCanvasView* canvas() const { return m_canvas; }
    const QString& widgetID() const { return m_widgetID; }

    double commandedAlpha = 1.0;
    std::function<void()> dismissKind;

    static std::optional<QRectF> loadFrame(const QString& widgetID);
    static std::optional<QRectF> loadFrame(const QString& widgetID, const QRectF& visibleFrame);
    static void saveFrame(const QRectF& frame, const QString& widgetID);
    static QRectF defaultFrame();
    static QRectF defaultFrame(const QRectF& visibleFrame);
    static QRectF clampOnScreen(const QRectF& frame, const QRectF& visibleFrame);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void saveCurrentFrame();

    QString m_widgetID;
    std::unique_ptr<TeleprompterPanel> m_panel;
    TeleprompterCanvasView* m_canvas = nullptr;
};

// The panels of every "teleprompter" widget, shown by the meeting phase (or always, with auto-show
// off) until the user dismisses the kind for the meeting. Main thread.
class TeleprompterWindowController : public QObject, public WidgetKindController
{
    Q_OBJECT
public:
    explicit TeleprompterWindowController(platform::Clock& clock = platform::Clock::system());
    ~TeleprompterWindowController() override;

    void update(const std::vector<WidgetInfo>& widgets, CockpitCardHost& cockpit) override;
    void setMeetingPhase(MeetingPhase phase) override;
    void setCachedWidgets(const std::vector<WidgetInfo>& widgets);
    void applyVisibility();
    // Brings the first shown panel forward and makes it key; false when none is shown.
    bool bringToFront();

    const std::vector<WidgetInfo>& cachedWidgets() const { return m_cachedWidgets; }
    MeetingPhase phase() const { return m_phase; }
    const std::map<QString, std::unique_ptr<TeleprompterWindow>>& windows() const { return m_windows; }

    // Shown or not, and at which opacity, for everything at once.
    static std::optional<double> targetAlpha(bool dismissed, bool autoShowHUD, MeetingPhase phase);

private:
    platform::Clock& m_clock;
    std::map<QString, std::unique_ptr<TeleprompterWindow>> m_windows;
    std::vector<WidgetInfo> m_cachedWidgets;
    MeetingPhase m_phase = MeetingPhase::foreground;
    std::vector<platform::ObserverToken> m_observers;
};
