#pragma once

#include "LiveTranscriptionDriver.h"
#include "MeetingPhase.h"
#include "MeetingWindowDetector.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"
#include "panels/Panel.h"

#include <QRectF>
#include <functional>
#include <vector>

class HUDWidgetVisibility;
class TranscriptStore;
class QAbstractButton;

namespace platform {
class UserDefaults;
}

// The screens the strip may stand on: visible frames (without panels and docks) in bottom-left
// screen coordinates, and which of them is the main one.
struct CaptionScreens
{
    std::vector<QRectF> visibleFrames;
    int mainIndex = 0; // into visibleFrames
    static CaptionScreens current();
};

// A thin bar under the meeting window with the last seconds of the live transcript in one line.
// It never takes focus but takes clicks (its close button). Main thread only.
class LiveCaptionsStripPanel final : public platform::panels::Panel
{
    Q_OBJECT
public:
    struct Services
    {
        TranscriptStore* store = nullptr;                     // TranscriptStore::shared() when none
        HUDWidgetVisibility* visibility = nullptr;            // HUDWidgetVisibility::shared() when none
        platform::UserDefaults* defaults = nullptr;           // the standard defaults when none
        platform::Clock* clock = nullptr;                     // the system clock when none
        std::function<MeetingWindowDetectionResult()> detect; // the X window list when none
        std::function<CaptionScreens()> screens;              // the desktop's screens when none
        // Why live transcription gets no text; the shared driver's when none.
        std::function<LiveTranscriptionDriver::Problem()> transcriptionProblem;
    };

    static constexpr double stripHeight = 36;
    static constexpr double backgroundAlpha = 0.78; // of brandNavy
    static constexpr double minWidth = 360;
    static constexpr double maxWidth = 1100;
    static constexpr double gapBelowWindow = 6;
    static constexpr double bottomMargin = 12;
    static constexpr double fallbackHorizontalMargin = 160;
    static constexpr double captionSeconds = 15;
    static constexpr int maxCaptionCharacters = 220;
    static inline const QString listeningText = QStringLiteral("Listening…");
    static inline const QString transcriptionOffText =
        QStringLiteral("Transcription is off — enable in Settings → General");
    static inline const QString noSpeechModelText =
        QStringLiteral("No speech model — download one in Settings → Privacy");
    static inline const QString noSpeechProcessText =
        QStringLiteral("Speech recognizer (kestrelon-ml) missing — reinstall kestrelon");
    static inline const QString speechModelStoppedText =
        QStringLiteral("Captions stopped: the speech model kept crashing — restart kestrelon or change it in "
                       "Settings → Privacy");
    static inline const QString transcriptionEnabledKey = QStringLiteral("kestrelonTranscriptionEnabled");

    LiveCaptionsStripPanel();
    explicit LiveCaptionsStripPanel(Services services);
    ~LiveCaptionsStripPanel() override;

    bool canBecomeKey() const override { return false; }

    void setMeetingPhase(MeetingPhase phase);
    // The captions widget's font scale: the caption's type and the strip's height follow it.
    void setFontScale(double scale);
    double fontScale() const { return m_fontScale; }
    // Stops listening and timers and orders the strip out.
    void tearDown();

    double commandedAlpha() const { return m_commandedAlpha; }
    QRectF lastAnchorFrame() const { return m_lastAnchorFrame; }
    QString captionText() const;
    // What the one line shows: the caption cut at the head when it does not fit.
    QString shownCaption() const;
    QString captionToolTip() const;
    QColor captionColor() const;
    QAbstractButton* dismissButton() const;

    // The pure parts of placement and text, in bottom-left screen coordinates.
    static double alphaForPhase(MeetingPhase phase);
    static QRectF computeTargetFrame(const MeetingWindowDetectionResult& detection,
                                     const CaptionScreens& screens, double height = stripHeight);
    static QRectF computeFallbackFrame(const CaptionScreens& screens, double height = stripHeight);
    // The strip's height for type at that scale.
    static double heightAt(double fontScale);
    static QRectF clampToVisibleScreen(const QRectF& frame, const CaptionScreens& screens);
    static bool rectApproximatelyEqual(const QRectF& a, const QRectF& b);
    static QString captionFromTranscript(const QString& transcript);
    static QString describe(const QRectF& frame);

protected:
    void paintEvent(QPaintEvent* event) override;
    void otherPanelPlaced(const QRect& frame) override;
    void roomFreed() override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutContent();
    void refresh();
    void maybeRepositionToMeetingWindow();
    QRectF targetFrame() const;
    void dismissTapped();
    // At frame, narrowed clear of the panels already standing in its row.
    void placeAt(const QRectF& frame);

    Services m_services;
    class CaptionLabel* m_textLabel = nullptr;
    QAbstractButton* m_dismissButton = nullptr;
    platform::ObserverToken m_observer;
    platform::ObserverToken m_problemObserver;
    platform::TimerHandle m_refreshTimer;
    platform::TimerHandle m_positionTimer;
    double m_commandedAlpha = 0;
    double m_fontScale = 1;
    QRectF m_lastAnchorFrame;
};
