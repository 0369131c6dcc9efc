#include "LiveCaptionsStripPanel.h"

#include "BrandPalette.h"
#include "CrashReportingConfig.h"
#include "FontTable.h"
#include "HUDWidgetVisibility.h"
#include "TranscriptStore.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"
#include "panels/Placement.h"
#include "panels/ScreenFrames.h"
#include "screen/ScreenBackend.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <algorithm>
#include <cmath>

namespace {

const platform::Logger& logger()
{
    static const platform::Logger log(QStringLiteral("com.kestrelon.app"),
                                      QStringLiteral("live-captions-strip"));
    return log;
}

const QString captionsKind = QStringLiteral("live_captions");

MeetingWindowDetectionResult detectOnScreen()
{
    static const MeetingWindowDetector detector(platform::openScreenBackend(),
                                                QCoreApplication::applicationPid());
    return detector.detect();
}

} // namespace

// One line that keeps its end visible (the newest words of a caption: what does not fit is cut
// at the head), or its start (a status says first what it is about).
class CaptionLabel final : public QWidget
{
public:
    explicit CaptionLabel(QWidget* parent) : QWidget(parent)
    {
        setFont(fontAt(1));
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // The caption's type follows the captions widget's font scale.
    static QFont fontAt(double scale)
    {
        return platform::FontTable::systemFont(13 * scale, platform::FontWeight::Medium).qfont();
    }
    QString text() const { return m_text; }
    QColor color() const { return m_color; }
    void setText(const QString& text)
    {
        if (text == m_text)
            return;
        m_text = text;
        updateToolTip();
        update();
    }
    void setColor(const QColor& color)
    {
        if (color == m_color)
            return;
        m_color = color;
        update();
    }
    // Captions keep their newest words; a status line keeps its start, which says what is wrong.
    void setElideMode(Qt::TextElideMode mode)
    {
        if (mode == m_elide)
            return;
        m_elide = mode;
        updateToolTip();
        update();
    }
    QString shownText() const { return fontMetrics().elidedText(m_text, m_elide, width()); }

protected:
    void resizeEvent(QResizeEvent*) override { updateToolTip(); }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setPen(m_color);
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
    }

private:
    // A status line cut to the strip's width stays whole on hover.
    void updateToolTip()
    {
        const bool cutStatus = m_elide == Qt::ElideRight && shownText() != m_text;
        setToolTip(cutStatus ? m_text : QString());
    }

    QString m_text;
    QColor m_color = BrandPalette::brandWhite();
    Qt::TextElideMode m_elide = Qt::ElideLeft;
};

namespace {

// The close button: an "xmark" drawn in the strip's grey, no border.
class DismissButton final : public QAbstractButton
{
public:
    explicit DismissButton(QWidget* parent) : QAbstractButton(parent)
    {
        setFixedSize(18, 18);
        setCursor(Qt::ArrowCursor);
        setFocusPolicy(Qt::NoFocus);
        setToolTip(QStringLiteral("Hide captions for this meeting."));
        setAccessibleName(QStringLiteral("Hide captions"));
        setAccessibleDescription(QStringLiteral("Hide captions"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (underMouse()) {
            QColor hover = BrandPalette::brandGray();
            hover.setAlphaF(0.2f);
            painter.setPen(Qt::NoPen);
            painter.setBrush(hover);
            painter.drawRoundedRect(QRectF(rect()), 4, 4);
        }
        painter.setPen(QPen(BrandPalette::brandGray(), 1.6, Qt::SolidLine, Qt::RoundCap));
        const QRectF r = QRectF(rect()).adjusted(5.5, 5.5, -5.5, -5.5);
        painter.drawLine(r.topLeft(), r.bottomRight());
        painter.drawLine(r.topRight(), r.bottomLeft());
    }
};

} // namespace

CaptionScreens CaptionScreens::current()
{
    CaptionScreens result;
    const QList<QScreen*> screens = QGuiApplication::screens();
    QScreen* main = platform::panels::ScreenFrames::mainScreen();
    for (int i = 0; i < screens.size(); ++i) {
        result.visibleFrames.push_back(platform::panels::ScreenFrames::visibleFrame(screens[i]));
        if (screens[i] == main)
            result.mainIndex = i;
    }
    return result;
}

LiveCaptionsStripPanel::LiveCaptionsStripPanel() : LiveCaptionsStripPanel(Services{}) {}

LiveCaptionsStripPanel::LiveCaptionsStripPanel(Services services) : m_services(std::move(services))
{
    if (!m_services.store)
        m_services.store = &TranscriptStore::shared();
    if (!m_services.visibility)
        m_services.visibility = &HUDWidgetVisibility::shared();
    if (!m_services.defaults)
        m_services.defaults = &platform::UserDefaults::standard();
    if (!m_services.clock)
        m_services.clock = &platform::Clock::system();
    if (!m_services.detect)
        m_services.detect = detectOnScreen;
    if (!m_services.screens)
        m_services.screens = CaptionScreens::current;
    if (!m_services.transcriptionProblem)
        m_services.transcriptionProblem = [] { return LiveTranscriptionDriver::shared().problem(); };

    m_textLabel = new CaptionLabel(this);
    m_dismissButton = new DismissButton(this);
    connect(m_dismissButton, &QAbstractButton::clicked, this, [this] { dismissTapped(); });

    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("Live Captions"));
    applyFlags(); // never key
    setScreenFrame(computeFallbackFrame(m_services.screens()));
    layoutContent();

    m_observer = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonTranscriptionChanged, [this](const platform::Notification&) { refresh(); });
    m_problemObserver = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonLiveTranscriptionProblemChanged, [this](const platform::Notification&) { refresh(); });
    m_refreshTimer =
        m_services.clock->scheduleRepeating(std::chrono::milliseconds(1000), this, [this] { refresh(); });
    m_positionTimer = m_services.clock->scheduleRepeating(std::chrono::milliseconds(500), this,
                                                          [this] { maybeRepositionToMeetingWindow(); });

    setAlphaValue(0);
    refresh();
    logger().notice(
        QStringLiteral("LiveCaptionsStripPanel init · initial frame=%1").arg(describe(screenFrame())));
}

LiveCaptionsStripPanel::~LiveCaptionsStripPanel()
{
    m_refreshTimer.cancel();
    m_positionTimer.cancel();
}

QAbstractButton* LiveCaptionsStripPanel::dismissButton() const
{
    return m_dismissButton;
}

QString LiveCaptionsStripPanel::captionText() const
{
    return m_textLabel->text();
}

QColor LiveCaptionsStripPanel::captionColor() const
{
    return m_textLabel->color();
}

double LiveCaptionsStripPanel::alphaForPhase(MeetingPhase phase)
{
    switch (phase) {
    case MeetingPhase::background:
        return 0.55;
    case MeetingPhase::foreground:
        return 1.0;
    case MeetingPhase::idle:
    case MeetingPhase::preMeeting:
    case MeetingPhase::postMeeting:
        return 0;
    }
    return 0;
}

void LiveCaptionsStripPanel::setMeetingPhase(MeetingPhase phase)
{
    m_commandedAlpha = alphaForPhase(phase);
    logger().notice(QStringLiteral("panel setMeetingPhase · phase=%1 targetAlpha=%2 isVisible=%3")
                        .arg(rawValue(phase))
                        .arg(m_commandedAlpha, 0, 'f', 6)
                        .arg(isVisible() ? QStringLiteral("true") : QStringLiteral("false")));
    if (phase != MeetingPhase::background && phase != MeetingPhase::foreground) {
        setAlphaValue(0);
        orderOut();
        return;
    }
    const QRectF frame = targetFrame();
    placeAt(frame);
    m_lastAnchorFrame = frame;
    setAlphaValue(m_commandedAlpha);
    if (!isVisible()) {
        orderFront();
        logger().notice(QStringLiteral("strip ordered front · phase=%1 frame=%2 alpha=%3")
                            .arg(rawValue(phase), describe(frame))
                            .arg(m_commandedAlpha, 0, 'f', 6));
    }
}

void LiveCaptionsStripPanel::tearDown()
{
    m_observer = platform::ObserverToken();
    m_problemObserver = platform::ObserverToken();
    m_refreshTimer.cancel();
    m_positionTimer.cancel();
    orderOut();
}

void LiveCaptionsStripPanel::refresh()
{
    QElapsedTimer timer;
    timer.start();
    const QString caption = captionFromTranscript(m_services.store->text(captionSeconds, true));
    if (!caption.isEmpty()) {
        m_textLabel->setText(caption);
        m_textLabel->setElideMode(Qt::ElideLeft);
        m_textLabel->setColor(BrandPalette::brandWhite());
    } else {
        // "Listening…" only while something listens: a session that cannot transcribe says why.
        QString status = transcriptionOffText;
        if (m_services.defaults->boolForKey(transcriptionEnabledKey)) {
            switch (m_services.transcriptionProblem()) {
            case LiveTranscriptionDriver::Problem::none:
                status = listeningText;
                break;
            case LiveTranscriptionDriver::Problem::noSpeechModel:
                status = noSpeechModelText;
                break;
            case LiveTranscriptionDriver::Problem::noSpeechProcess:
                status = noSpeechProcessText;
                break;
            case LiveTranscriptionDriver::Problem::speechModelStopped:
                status = speechModelStoppedText;
                break;
            }
        }
        m_textLabel->setText(status);
        m_textLabel->setElideMode(Qt::ElideRight);
        m_textLabel->setColor(BrandPalette::panelSecondaryText());
    }
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (ms >= 50) {
        CrashReportingConfig::breadcrumb(
            QStringLiteral("hud.live_captions_strip"),
            QStringLiteral("slow main-thread: refresh took %1 ms").arg(ms, 0, 'f', 0),
            QVariantMap{{QStringLiteral("ms"), ms}, {QStringLiteral("threshold_ms"), 50}});
    }
}

QRectF LiveCaptionsStripPanel::targetFrame() const
{
    return computeTargetFrame(m_services.detect(), m_services.screens(), heightAt(m_fontScale));
}

void LiveCaptionsStripPanel::maybeRepositionToMeetingWindow()
{
    if (m_commandedAlpha <= 0)
        return;
    const QRectF frame = targetFrame();
    if (rectApproximatelyEqual(frame, m_lastAnchorFrame))
        return;
    placeAt(frame);
    m_lastAnchorFrame = frame;
    logger().debug(QStringLiteral("strip repositioned · frame=%1").arg(describe(frame)));
}

void LiveCaptionsStripPanel::placeAt(const QRectF& frame)
{
    setScreenFrame(frame);
    // The row is the strip's: other panels are placed clear of all of it.
    platform::panels::Placement::setClaimed(this, geometry());
    // The strip keeps its row; where another panel already stands in it, it gives up width.
    const QRect clear = platform::panels::Placement::narrowedClearOf(
        geometry(), platform::panels::Placement::takenRegion(this), int(minWidth));
    if (clear != geometry())
        setGeometry(clear);
}

void LiveCaptionsStripPanel::otherPanelPlaced(const QRect& frame)
{
    // A panel that opens later into the strip's row (the composer) takes that width from it.
    if (m_commandedAlpha > 0 && !m_lastAnchorFrame.isEmpty() &&
        frame.intersects(geometry().adjusted(-8, -8, 8, 8)))
        placeAt(m_lastAnchorFrame);
}

void LiveCaptionsStripPanel::roomFreed()
{
    // Width it gave up comes back.
    if (m_commandedAlpha > 0 && !m_lastAnchorFrame.isEmpty())
        placeAt(m_lastAnchorFrame);
}

void LiveCaptionsStripPanel::dismissTapped()
{
    m_services.visibility->dismiss(captionsKind);
}

QRectF LiveCaptionsStripPanel::computeTargetFrame(const MeetingWindowDetectionResult& detection,
                                                  const CaptionScreens& screens, double height)
{
    if (!detection.available || !detection.present || !detection.bounds)
        return computeFallbackFrame(screens, height);
    const QRectF& window = *detection.bounds;
    const double width = std::clamp(window.width(), minWidth, maxWidth);
    const QRectF frame(window.center().x() - width / 2, window.y() - gapBelowWindow - height, width, height);
    return clampToVisibleScreen(frame, screens);
}

QRectF LiveCaptionsStripPanel::computeFallbackFrame(const CaptionScreens& screens, double height)
{
    if (screens.visibleFrames.empty())
        return QRectF(0, bottomMargin, minWidth, height); // no screen at all: somewhere sane
    const int main = std::clamp(screens.mainIndex, 0, int(screens.visibleFrames.size()) - 1);
    const QRectF& v = screens.visibleFrames[size_t(main)];
    const double width = std::clamp(v.width() - fallbackHorizontalMargin, minWidth, maxWidth);
    return QRectF(v.center().x() - width / 2, v.y() + bottomMargin, width, height);
}

void LiveCaptionsStripPanel::setFontScale(double scale)
{
    if (scale == m_fontScale)
        return;
    m_fontScale = scale;
    m_textLabel->setFont(CaptionLabel::fontAt(scale));
    if (m_commandedAlpha > 0 && isVisible()) {
        m_lastAnchorFrame = targetFrame();
        placeAt(m_lastAnchorFrame);
    }
}

double LiveCaptionsStripPanel::heightAt(double fontScale)
{
    return std::round(stripHeight * fontScale);
}

QRectF LiveCaptionsStripPanel::clampToVisibleScreen(const QRectF& frame, const CaptionScreens& screens)
{
    if (screens.visibleFrames.empty())
        return frame;
    const QRectF* visible = nullptr;
    for (const QRectF& v : screens.visibleFrames) {
        if (v.intersects(frame)) {
            visible = &v;
            break;
        }
    }
    if (!visible)
        visible = &screens.visibleFrames[size_t(
            std::clamp(screens.mainIndex, 0, int(screens.visibleFrames.size()) - 1))];
    QRectF out = frame;
    // Bottom-left coordinates: y() is the bottom edge, bottom() the top edge.
    out.moveTop(std::max(out.y(), visible->y() + bottomMargin));
    if (out.y() + out.height() > visible->y() + visible->height())
        out.moveTop(visible->y() + visible->height() - out.height());
    out.moveLeft(std::max(out.x(), visible->x()));
    if (out.x() + out.width() > visible->x() + visible->width())
        out.moveLeft(visible->x() + visible->width() - out.width());
    return out;
}

bool LiveCaptionsStripPanel::rectApproximatelyEqual(const QRectF& a, const QRectF& b)
{
    return std::abs(a.x() - b.x()) < 0.5 && std::abs(a.y() - b.y()) < 0.5 &&
           std::abs(a.width() - b.width()) < 0.5 && std::abs(a.height() - b.height()) < 0.5;
}

QString LiveCaptionsStripPanel::captionFromTranscript(const QString& transcript)
{
    QString text = transcript.trimmed();
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (text.size() > maxCaptionCharacters)
        text = text.right(maxCaptionCharacters);
    return text;
}

QString LiveCaptionsStripPanel::describe(const QRectF& f)
{
    return QStringLiteral("{{%1, %2}, {%3, %4}}").arg(f.x()).arg(f.y()).arg(f.width()).arg(f.height());
}

void LiveCaptionsStripPanel::resizeEvent(QResizeEvent* event)
{
    Panel::resizeEvent(event);
    layoutContent();
}

void LiveCaptionsStripPanel::layoutContent()
{
    // The label 14 from the leading edge, the button 10 from the trailing one, 8 between them.
    const int buttonX = width() - 10 - m_dismissButton->width();
    m_dismissButton->move(buttonX, (height() - m_dismissButton->height()) / 2);
    m_textLabel->setGeometry(14, 0, std::max(0, buttonX - 8 - 14), height());
}

QString LiveCaptionsStripPanel::shownCaption() const
{
    return m_textLabel->shownText();
}

QString LiveCaptionsStripPanel::captionToolTip() const
{
    return m_textLabel->toolTip();
}

void LiveCaptionsStripPanel::paintEvent(QPaintEvent*)
{
    // Navy at 0.78 with rounded corners.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = BrandPalette::brandNavy();
    fill.setAlphaF(float(backgroundAlpha));
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.fillPath(path, fill);
}
