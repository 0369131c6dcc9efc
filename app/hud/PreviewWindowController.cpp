/*
 * Runs the preview window: it finds the virtual camera, reads its frames on a worker thread and
 * shows them beneath the live-edit overlay. Showing the window starts the capture, the observers
 * and a repeating timer that looks for a lost or late camera; closing it undoes all of these
 * through windowWillClose. Frames cross to the GUI thread by a queued signal, and finished overlay
 * gestures go out through the environment's updateLayout. An application-wide event filter,
 * installed while the window is shown, moves newly opened windows out from under the preview.
 */
#include "PreviewWindowController.h"

#include "AgentConfigHandling.h"
#include "HUDOpeners.h"
#include "MeetingStateMonitor.h"
#include "WidgetUpdateClient.h"
#include "core/Logger.h"
#include "panels/FrontWindow.h"
#include "panels/ScreenFit.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

namespace {

namespace ScreenFit = platform::panels::ScreenFit;

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("PreviewWindowController"));

// Where a window of size `size` may go beside `other` inside `area`: right, left, below, above.
std::vector<QRect> placesBeside(const QRect& other, QSize size, const QRect& area)
{
    const int gap = 12;
    std::vector<QRect> places;
    // Lines the tops up but keeps the window inside the area: with an area of 0 to 1079 and a
    // height of 470, a neighbour's top of 900 becomes 610. The inner max keeps the upper bound
    // from falling below the lower one, which std::clamp requires, when the window is taller than
    // the area.
    const int top =
        std::clamp(other.top(), area.top(), std::max(area.top(), area.bottom() - size.height() + 1));
    const int left =
        std::clamp(other.left(), area.left(), std::max(area.left(), area.right() - size.width() + 1));
    // QRect::right() is the last column inside, so 1 is added: a neighbour at x 100 and 400 wide
    // has right() 499, and the place starts at 512. Places may lie outside the area; the callers
    // check that.
    places.emplace_back(QPoint(other.right() + 1 + gap, top), size);
    places.emplace_back(QPoint(other.left() - gap - size.width(), top), size);
    places.emplace_back(QPoint(left, other.bottom() + 1 + gap), size);
    places.emplace_back(QPoint(left, other.top() - gap - size.height()), size);
    return places;
}

// The application's windows that show now and stand in front of the panels (no menus, tool tips
// or panels). A dialog that belongs to another window is the window manager's to keep by that one.
bool isShownFrontWindow(const QWidget* window)
{
    return window->isVisible() && !window->parentWidget() &&
           platform::panels::FrontWindow::isOrdinaryWindow(window);
}

void styleToggle(QCheckBox* box)
{
    QFont font = box->font();
    font.setPixelSize(12);
    font.setWeight(QFont::Medium);
    box->setFont(font);
    box->setStyleSheet(
        QStringLiteral("QCheckBox { color: white; } QCheckBox:disabled { color: rgba(255,255,255,90); }"));
}

} // namespace

// MARK: - Frames

PreviewFrameReader::PreviewFrameReader(std::unique_ptr<platform::CameraDeviceClient> client)
    : m_client(std::move(client))
{
}

PreviewFrameReader::~PreviewFrameReader()
{
    // Destroying a std::thread that is still joinable terminates the program, so the thread is
    // joined here even if its loop has already ended.
    stop();
}

bool PreviewFrameReader::start(QString* error)
{
    // A stream that ended by itself clears m_running but leaves the thread joinable, so stop()
    // must come before another start(): assigning over a joinable thread terminates the program.
    if (m_running || !m_client)
        return false;
    if (!m_client->startStream(error))
        return false;
    // Set before the thread exists, since its loop would otherwise see false and end at once.
    m_running = true;
    m_thread = std::thread([this] {
        while (m_running.load()) {
            // The limited wait lets the loop look at m_running again even when no frames come. No
            // frame while still connected is just a quiet moment, and the loop goes on.
            auto frame = m_client->nextFrame(std::chrono::milliseconds(100));
            if (frame && !frame->image.isNull())
                emit frameArrived(frame->image);
            else if (!m_client->isConnected())
                break; // the camera went away: the stream ends by itself
        }
        // Tells the GUI thread of an end nobody asked for: isCapturing() turns false, and the next
        // timer tick acts on it.
        m_running = false;
    });
    return true;
}

void PreviewFrameReader::stop()
{
    // The order matters: clear the flag, wait for the loop to finish its current nextFrame, and
    // only then stop the stream, so the two threads don't use the client at once. A second call
    // finds nothing to join and, once disconnected, nothing to stop.
    m_running = false;
    if (m_thread.joinable())
        m_thread.join();
    if (m_client && m_client->isConnected()) {
        m_client->stopStream();
        m_client->disconnect();
    }
}

void PreviewVideoView::setFrame(const QImage& image)
{
    // QImage shares its pixels, so this copies no picture data. A null image clears the view to
    // black.
    m_frame = image;
    update();
}

void PreviewVideoView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (m_frame.isNull())
        return;
    // A 1280x720 frame in a 720x412 view becomes 720x405 with 3.5 units of black above and below.
    // For 16:9 frames this is the same rectangle as the overlay's videoRectFor, which is what
    // makes the outlines line up with the picture.
    const QSizeF fitted = QSizeF(m_frame.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, m_frame);
}

// MARK: - Controller

PreviewWindowController::Environment PreviewWindowController::standardEnvironment()
{
    // The clock is left null here, and showAndActivate then takes the system clock.
    Environment environment;
    environment.devices = [] {
        return platform::CameraDeviceClient::devices({}, std::chrono::milliseconds(1500));
    };
    environment.connect = [](const QString& socketPath, QString* error) {
        return platform::CameraDeviceClient::connect(socketPath, error);
    };
    environment.updateLayout = [](const QString& id, double x, double y, double w, double h) {
        WidgetUpdateClient::shared().updateLayout(id, x, y, w, h);
    };
    return environment;
}

std::optional<platform::CameraDeviceClient::DeviceInfo> PreviewWindowController::findKestrelonVirtualCamera(
    const std::vector<platform::CameraDeviceClient::DeviceInfo>& devices)
{
    for (const auto& device : devices)
        if (device.name.contains(QLatin1String("kestrelon"), Qt::CaseInsensitive))
            return device;
    return std::nullopt;
}

std::optional<platform::CameraDeviceClient::DeviceInfo>
PreviewWindowController::findKestrelonVirtualCamera() const
{
    // Asks for the device list anew on each call, so a camera that appears later is found by a
    // later timer tick.
    return m_environment.devices ? findKestrelonVirtualCamera(m_environment.devices()) : std::nullopt;
}

PreviewWindowController::PreviewWindowController(Environment environment)
    : m_environment(std::move(environment)),
      m_window(new QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint))
{
    m_window->setWindowTitle(QStringLiteral("Preview Your Widgets"));
    m_window->resize(720, 470);
    m_window->setMinimumSize(560, 360);
    m_window->installEventFilter(this);
    // Half of 720x470, which centres the window on the screen's free area.
    if (QScreen* screen = m_window->screen())
        m_window->move(screen->availableGeometry().center() - QPoint(360, 235));
    buildUI();
    // The overlay belongs to the window, not to this object, so its callback holds a guarded
    // pointer and does nothing once the controller is gone.
    QPointer<PreviewWindowController> self(this);
    m_overlayView->onCommit = [self](const QString& id, double x, double y, double w, double h) {
        if (self && self->m_environment.updateLayout)
            self->m_environment.updateLayout(id, x, y, w, h);
    };
}

PreviewWindowController::~PreviewWindowController()
{
    // Must come before the window is deleted: it clears the picture in m_videoContainer, which is
    // a child of that window.
    stopCapture();
    m_meetingStateObserver.reset();
    m_widgetsObserver.reset();
    if (m_window)
        m_window->removeEventFilter(this);
    delete m_window.data();
}

void PreviewWindowController::buildUI()
{
    m_window->setAutoFillBackground(true);
    QPalette palette = m_window->palette();
    palette.setColor(QPalette::Window, Qt::black);
    m_window->setPalette(palette);

    m_toolbarView = new QWidget;
    m_toolbarView->setFixedHeight(36);
    m_toolbarView->setAutoFillBackground(true);
    QPalette toolbar = m_toolbarView->palette();
    toolbar.setColor(QPalette::Window, QColor(0, 0, 0, int(0.65 * 255)));
    m_toolbarView->setPalette(toolbar);
    auto* bar = new QHBoxLayout(m_toolbarView);
    bar->setContentsMargins(12, 0, 12, 0);
    bar->setSpacing(18);
    m_liveEditToggle = new QCheckBox(QStringLiteral("Live edit"));
    m_showGuidesToggle = new QCheckBox(QStringLiteral("Show guides"));
    styleToggle(m_liveEditToggle);
    styleToggle(m_showGuidesToggle);
    // Guides are drawn by the overlay, which is hidden until live edit is on.
    m_showGuidesToggle->setEnabled(false);
    connect(m_liveEditToggle, &QCheckBox::toggled, this, &PreviewWindowController::toggleLiveEdit);
    connect(m_showGuidesToggle, &QCheckBox::toggled, this, &PreviewWindowController::toggleShowGuides);
    bar->addWidget(m_liveEditToggle);
    bar->addWidget(m_showGuidesToggle);
    bar->addStretch(1);

    m_videoContainer = new PreviewVideoView;
    // A child of the video view that fills it without margins, so both have the same size and the
    // mouse reaches the overlay first while it is visible.
    m_overlayView = new PreviewWidgetOverlayView(m_videoContainer);
    m_overlayView->hide();
    auto* videoLayout = new QVBoxLayout(m_videoContainer);
    videoLayout->setContentsMargins(0, 0, 0, 0);
    videoLayout->addWidget(m_overlayView);

    m_statusLabel = new QLabel;
    m_statusLabel->setTextFormat(Qt::PlainText); // may carry the camera's own error text
    m_statusLabel->setFixedHeight(22);
    m_statusLabel->setAlignment(Qt::AlignCenter);
    m_statusLabel->setAutoFillBackground(true);
    QFont statusFont = m_statusLabel->font();
    statusFont.setPixelSize(11);
    m_statusLabel->setFont(statusFont);
    QPalette status = m_statusLabel->palette();
    status.setColor(QPalette::Window, QColor(0, 0, 0, int(0.6 * 255)));
    status.setColor(QPalette::WindowText, QColor(0x8B, 0x94, 0x9E));
    m_statusLabel->setPalette(status);

    auto* layout = new QVBoxLayout(m_window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_toolbarView);
    // The only row that stretches: at the initial height of 470, the toolbar's 36 and the status
    // line's 22 leave 412 for the video.
    layout->addWidget(m_videoContainer, 1);
    layout->addWidget(m_statusLabel);
}

void PreviewWindowController::setStatus(const QString& text, const QColor& color)
{
    m_statusLabel->setText(text);
    QPalette palette = m_statusLabel->palette();
    palette.setColor(QPalette::WindowText, color);
    m_statusLabel->setPalette(palette);
}

void PreviewWindowController::showAndActivate()
{
    if (!m_window)
        return;
    // Already open: bring it forward only, without moving it from where the user put it or
    // starting anything twice.
    if (m_window->isVisible()) {
        platform::panels::FrontWindow::present(m_window);
        return;
    }
    // Beside our other windows where there is room; where there is none it stands above the
    // window it was opened from, as every window the user opens does.
    placeBesideVisibleWindows();
    platform::panels::FrontWindow::present(m_window);
    // Watches the whole application for windows being shown; windowWillClose takes it off again.
    qApp->installEventFilter(this);
    startCapture();
    wireMeetingStateAutoClose();
    wireWidgetsObserver();
    // The timer runs as long as the window is open, not just after a loss, so it also covers a
    // camera that was missing at the start. Closing cancels it, and the next opening schedules a
    // new one.
    if (!m_reconnectTimer.isValid() || m_reconnectTimer.isCancelled()) {
        platform::Clock& clock = m_environment.clock ? *m_environment.clock : platform::Clock::system();
        m_reconnectTimer = clock.scheduleRepeating(reconnectInterval, this, [this] { reconnectIfNeeded(); });
    }
}

void PreviewWindowController::reconnectIfNeeded()
{
    // With a stream running a tick ends here, so the device list is asked for only while there is
    // none.
    if (!m_window || !m_window->isVisible() || isCapturing())
        return;
    // A loss takes two ticks: the first clears the dead reader, the picture and the status, and
    // the next, a second later, starts looking. The consumer count is left alone, as the window is
    // still open.
    if (m_reader) {
        // The stream ended by itself: the camera stopped. The last frame would look frozen.
        m_reader->stop();
        m_reader.reset();
        m_videoContainer->setFrame(QImage());
        setStatus(reconnectingText, QColor(0xFF, 0x95, 0x00));
        logger.notice(QStringLiteral("preview lost the camera; looking for it again"));
        return;
    }
    startCapture();
}

void PreviewWindowController::placeBesideVisibleWindows()
{
    const QScreen* screen = m_window->screen();
    if (!screen)
        return;
    // The free area leaves out panels and docks, so a chosen place isn't hidden behind them.
    const QRect area = screen->availableGeometry();
    std::vector<QRect> others;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window != m_window && isShownFrontWindow(window))
            others.push_back(ScreenFit::frameGeometry(window));
    const QRect frame = ScreenFit::frameGeometry(m_window);
    const QSize size = frame.size();
    const auto free = [&](const QRect& place) {
        if (!area.contains(place))
            return false;
        for (const QRect& other : others)
            if (other.intersects(place))
                return false;
        return true;
    };
    // If the present place already fits, the window isn't moved.
    if (free(frame))
        return;
    // Takes the first place, in the order right, left, below, above of each window in turn, that
    // is clear of all the collected windows. If none is, the window stays where it is.
    for (const QRect& other : others)
        for (const QRect& place : placesBeside(other, size, area))
            if (free(place)) {
                ScreenFit::moveFrameTo(m_window, place.topLeft());
                return;
            }
}

void PreviewWindowController::keepClear(QWidget* opened)
{
    // Show events reach a window before the window manager maps it: moved now, it appears there.
    const QRect preview = ScreenFit::frameGeometry(m_window);
    // Also ends the second, queued call early when the first move was enough.
    if (!preview.intersects(ScreenFit::frameGeometry(opened)))
        return;
    const QSize size = ScreenFit::frameGeometry(opened).size();
    const QScreen* screen = m_window->screen();
    // Without a screen the area is a null rectangle, which contains nothing, so the window isn't
    // moved.
    const QRect area = screen ? screen->availableGeometry() : QRect();
    // Checks the screen's area only: the opened window may still cover windows other than the
    // preview.
    for (const QRect& place : placesBeside(preview, size, area))
        if (area.contains(place)) {
            ScreenFit::moveFrameTo(opened, place.topLeft());
            return;
        }
    // No room beside it: the window stays where it is, in front of the preview as every window
    // opened later is.
}

void PreviewWindowController::startCapture()
{
    if (isCapturing())
        return;
    const auto camera = findKestrelonVirtualCamera();
    if (!camera) {
        setStatus(missingCameraText, QColor(0xFF, 0x95, 0x00));
        return;
    }
    QString error;
    // A missing connect function counts as a failed connection: error stays empty and the status
    // says "no connection".
    std::unique_ptr<platform::CameraDeviceClient> client =
        m_environment.connect ? m_environment.connect(camera->socketPath, &error) : nullptr;
    auto reader = client ? std::make_unique<PreviewFrameReader>(std::move(client)) : nullptr;
    // A reader that fails to start is dropped here, and its destructor disconnects the client.
    // m_reader stays empty, so the next tick tries again.
    if (!reader || !reader->start(&error)) {
        setStatus(QStringLiteral("Couldn't open preview — ") +
                      (error.isEmpty() ? QStringLiteral("no connection") : error),
                  QColor(0xFF, 0x3B, 0x30));
        return;
    }
    // The signal is emitted on the reader's thread, and widgets may be touched only on the GUI
    // thread, so the call has to be queued.
    connect(reader.get(), &PreviewFrameReader::frameArrived, m_videoContainer, &PreviewVideoView::setFrame,
            Qt::QueuedConnection);
    m_reader = std::move(reader);
    m_overlayView->updateVideoRect();
    // Counted once per opening: when the camera stops and comes back, the flag is still set and
    // the count isn't raised again. Without an increment function the flag stays false, and
    // nothing is given back later.
    if (!m_countedAsConsumer && HUDOpeners::shared().incrementSelfStreamConsumer) {
        HUDOpeners::shared().incrementSelfStreamConsumer();
        m_countedAsConsumer = true;
    }
    setStatus(runningText, QColor(0x8B, 0x94, 0x9E));
    logger.notice(QStringLiteral("preview capture started"));
}

void PreviewWindowController::stopCapture()
{
    if (m_reader) {
        m_reader->stop();
        m_reader.reset();
    }
    // Also when the stream had already ended by itself, so the count never stays raised.
    if (m_countedAsConsumer) {
        // Cleared before the callback, so a nested stopCapture can't give the count back twice.
        m_countedAsConsumer = false;
        if (HUDOpeners::shared().decrementSelfStreamConsumer)
            HUDOpeners::shared().decrementSelfStreamConsumer();
    }
    if (m_videoContainer)
        m_videoContainer->setFrame(QImage());
}

void PreviewWindowController::wireMeetingStateAutoClose()
{
    if (m_meetingStateObserver.isActive())
        return;
    // The callback holds a bare this, so the token must be reset before the controller goes;
    // closing and the destructor both do that. A notification with no phase, or one that isn't a
    // string, is ignored.
    m_meetingStateObserver = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonMeetingStateChanged, [this](const platform::Notification& notification) {
            const QVariant phase = notification.userInfo.value(QStringLiteral("phase"));
            if (phase.typeId() == QMetaType::QString && phase.toString() == QLatin1String("foreground"))
                close();
        });
}

void PreviewWindowController::wireWidgetsObserver()
{
    if (m_widgetsObserver.isActive())
        return;
    m_widgetsObserver = platform::NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(kestrelonPublicWidgetsChanged),
        [this](const platform::Notification& notification) {
            const QVariant list = notification.userInfo.value(QStringLiteral("publicWidgets"));
            // The type has to match exactly; anything else leaves the present list as it is
            // instead of emptying it.
            if (list.metaType() != QMetaType::fromType<std::vector<WidgetInfo>>())
                return;
            // Replaces the whole list, even during a drag: the overlay goes on painting its live
            // rectangle and finds the widget by ID at the release.
            m_overlayView->widgets = list.value<std::vector<WidgetInfo>>();
            m_overlayView->update();
        });
}

void PreviewWindowController::close()
{
    if (m_window && m_window->isVisible())
        m_window->close(); // runs windowWillClose through the close event
}

bool PreviewWindowController::eventFilter(QObject* watched, QEvent* event)
{
    // This filter sits on both the window and the application, so one close can arrive here twice.
    // The steps in windowWillClose must therefore stay harmless when repeated.
    if (watched == m_window && event->type() == QEvent::Close)
        windowWillClose();
    // The application filter gets events for plain objects too, so isWidgetType() has to come
    // before the cast.
    if (event->type() == QEvent::Show && watched != m_window && watched->isWidgetType() && m_window &&
        m_window->isVisible()) {
        auto* opened = static_cast<QWidget*>(watched);
        if (opened->isWindow() && isShownFrontWindow(opened)) {
            keepClear(opened);
            // Some openers place their window right after showing it: look again once they did.
            QPointer<QWidget> later(opened);
            QPointer<PreviewWindowController> self(this);
            QMetaObject::invokeMethod(
                this,
                [self, later] {
                    if (self && later && self->m_window && self->m_window->isVisible() &&
                        isShownFrontWindow(later))
                        self->keepClear(later);
                },
                Qt::QueuedConnection);
        }
    }
    // The base class returns false, so the filter only watches and the events still reach their
    // targets.
    return QObject::eventFilter(watched, event);
}

void PreviewWindowController::windowWillClose()
{
    qApp->removeEventFilter(this);
    m_reconnectTimer.cancel();
    stopCapture();
    m_meetingStateObserver.reset();
    m_widgetsObserver.reset();
    // Unchecking would otherwise run toggleLiveEdit, which writes the running text to a window
    // that is closing. With the signals blocked, the overlay has to be hidden and its guides
    // turned off by hand below.
    const QSignalBlocker liveBlock(m_liveEditToggle);
    const QSignalBlocker guidesBlock(m_showGuidesToggle);
    m_liveEditToggle->setChecked(false);
    m_showGuidesToggle->setChecked(false);
    m_showGuidesToggle->setEnabled(false);
    m_overlayView->hide();
    m_overlayView->showGuides = false;
    m_overlayView->update();
}

void PreviewWindowController::toggleLiveEdit(bool on)
{
    m_overlayView->setVisible(on);
    // Only the checkbox is disabled: its tick and the overlay's showGuides stay, so the guides
    // return when live edit is turned on again.
    m_showGuidesToggle->setEnabled(on);
    if (on) {
        // Showing the overlay need not bring a resize event, so the picture rectangle is worked
        // out here before the first paint and press.
        m_overlayView->updateVideoRect();
        m_overlayView->update();
        m_statusLabel->setText(liveEditText);
    } else {
        m_statusLabel->setText(runningText);
    }
}

void PreviewWindowController::toggleShowGuides(bool on)
{
    m_overlayView->showGuides = on;
    m_overlayView->update();
}
