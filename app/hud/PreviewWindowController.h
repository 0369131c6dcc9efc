#pragma once

#include "PreviewWidgetOverlayView.h"
#include "camera-device/CameraDeviceClient.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

class QCheckBox;
class QLabel;

// Reads our virtual camera's frames on a thread of its own and hands each to the main thread.
class PreviewFrameReader : public QObject
{
    Q_OBJECT
public:
    explicit PreviewFrameReader(std::unique_ptr<platform::CameraDeviceClient> client);
    ~PreviewFrameReader() override;
    bool start(QString* error);
    void stop();
    bool isRunning() const { return m_running.load(); }

signals:
    void frameArrived(const QImage& image);

private:
    std::unique_ptr<platform::CameraDeviceClient> m_client;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};

// Shows the latest frame aspect-fit on black.
class PreviewVideoView : public QWidget
{
    Q_OBJECT
public:
    using QWidget::QWidget;
    void setFrame(const QImage& image);
    const QImage& frame() const { return m_frame; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_frame;
};

// "Preview Your Widgets": our virtual camera as call participants see it, with a live-edit layer
// that moves and resizes the public widgets and sends each finished gesture to the backend.
// While it shows the camera it counts as one of our own camera consumers, and it closes when a
// meeting comes to the foreground.
class PreviewWindowController : public QObject
{
    Q_OBJECT
public:
    struct Environment
    {
        std::function<std::vector<platform::CameraDeviceClient::DeviceInfo>()> devices;
        std::function<std::unique_ptr<platform::CameraDeviceClient>(const QString& socketPath,
                                                                    QString* error)>
            connect;
        std::function<void(const QString& widgetID, double x, double y, double w, double h)> updateLayout;
        platform::Clock* clock = nullptr; // Clock::system()
    };
    static Environment standardEnvironment();

    static inline const QString runningText = QStringLiteral(
        "Camera is on — this is what other call participants see. Closing this window turns it off "
        "unless a meeting is using it.");
    static inline const QString liveEditText =
        QStringLiteral("Live edit on — drag any widget rect to move; corner handle to resize. Changes sync "
                       "to the dashboard.");
    static inline const QString reconnectingText =
        QStringLiteral("kestrelon Virtual Camera stopped — reconnecting when it is back…");
    // While shown without a stream, the window looks for the camera this often.
    static constexpr std::chrono::milliseconds reconnectInterval{1000};
    static inline const QString missingCameraText =
        QStringLiteral("kestrelon Virtual Camera not found — make sure the kestrelon camera extension is "
                       "installed and running.");

    // The first device whose name contains "kestrelon", in any case.
    static std::optional<platform::CameraDeviceClient::DeviceInfo>
    findKestrelonVirtualCamera(const std::vector<platform::CameraDeviceClient::DeviceInfo>& devices);
    std::optional<platform::CameraDeviceClient::DeviceInfo> findKestrelonVirtualCamera() const;

    explicit PreviewWindowController(Environment environment = standardEnvironment());
    ~PreviewWindowController() override;

    void showAndActivate();
    void toggleLiveEdit(bool on);
    void toggleShowGuides(bool on);
    void close();

    QWidget* window() const { return m_window; }
    QLabel* statusLabel() const { return m_statusLabel; }
    QCheckBox* liveEditToggle() const { return m_liveEditToggle; }
    QCheckBox* showGuidesToggle() const { return m_showGuidesToggle; }
    PreviewWidgetOverlayView* overlayView() const { return m_overlayView; }
    PreviewVideoView* videoView() const { return m_videoContainer; }
    bool isCapturing() const { return m_reader && m_reader->isRunning(); }
    bool countedAsConsumer() const { return m_countedAsConsumer; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildUI();
    void startCapture();
    void stopCapture();
    // Picks the camera up again after it stopped or when it appears after the window opened.
    void reconnectIfNeeded();
    // Keeps the window clear of the application's other windows, and theirs clear of it: it
    // floats above them.
    void placeBesideVisibleWindows();
    void keepClear(QWidget* opened);
    void wireMeetingStateAutoClose();
    void wireWidgetsObserver();
    void windowWillClose();
    void setStatus(const QString& text, const QColor& color);

    Environment m_environment;
    QPointer<QWidget> m_window;
    QLabel* m_statusLabel = nullptr;
    QWidget* m_toolbarView = nullptr;
    QCheckBox* m_liveEditToggle = nullptr;
    QCheckBox* m_showGuidesToggle = nullptr;
    PreviewWidgetOverlayView* m_overlayView = nullptr;
    PreviewVideoView* m_videoContainer = nullptr;
    std::unique_ptr<PreviewFrameReader> m_reader;
    platform::ObserverToken m_meetingStateObserver;
    platform::ObserverToken m_widgetsObserver;
    platform::TimerHandle m_reconnectTimer;
    // Counted once per capture start, and given back at close whether or not the stream still runs.
    bool m_countedAsConsumer = false;
};
