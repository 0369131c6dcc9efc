// The Video section's live preview against a camera device published in this process: it
// shows the camera's frames, runs only while the section is shown and the window is open, and
// leaves the device's consumer count and the meeting monitor's self-consumer count balanced.
#include "SettingsTestSupport.h"
#include "camera-device/CameraDeviceClient.h"
#include "camera-device/CameraExtensionDevice.h"
#include "camera-device/CameraExtensionProvider.h"
#include "camera-device/CameraExtensionStream.h"
#include "keychain/InMemoryKeychainBackend.h"
#include "keychain/Keychain.h"

#include <QApplication>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>

using namespace platform;
using Section = SettingsWindowController::Section;

namespace {

// The least a device source can be: it offers no properties and ignores writes, because the
// preview test needs only the stream that hangs from the device.
class Device : public CameraDeviceSource
{
public:
    QStringList availableProperties() const override { return {}; }
    PropertyMap deviceProperties(const QStringList&) override { return {}; }
    void setDeviceProperties(const PropertyMap&) override {}
};

// Offers a single 640 by 360 BGRA format, matching the picture that initTestCase() sends, and
// reports format index 0 as active. It makes no frames itself: the test's timer pushes them, and
// startStream() and stopStream() only count.
class Stream : public CameraStreamSource
{
public:
    std::vector<StreamFormat> formats() const override { return {{kPixelFormat32BGRA, 640, 360, 1, 30}}; }
    QStringList availableProperties() const override { return {kStreamActiveFormatIndex}; }
    PropertyMap streamProperties(const QStringList&) override { return {{kStreamActiveFormatIndex, 0.0}}; }
    void setStreamProperties(const PropertyMap&) override {}
    // Accepts whichever peer connects, so the preview's client is not turned away for its
    // credentials.
    bool authorizedToStartStream(const PeerCredentials&) override { return true; }
    void startStream() override { ++starts; }
    void stopStream() override { ++stops; }
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

} // namespace

// Publishes one camera device for the whole run and gives each test its own settings controller,
// pointed either at that device or at a folder without one. The consumer count is watched from two
// sides: the stream reports who is connected, and the two self-consumer callbacks report what the
// controller told the meeting monitor. Both must return to zero however the preview ends: by a
// change of section, a closed window, a foreground meeting or the controller's destruction.
class SettingsLivePreviewTest : public QObject
{
    Q_OBJECT

    PrivateHome m_home;
    QTemporaryDir m_devices;
    Device m_deviceSource;
    // The sources are declared ahead of the device and stream built on them, so they are destroyed
    // later than those objects.
    Stream m_streamSource;
    std::unique_ptr<CameraExtensionProvider> m_provider;
    std::unique_ptr<CameraExtensionDevice> m_device;
    std::unique_ptr<CameraExtensionStream> m_stream;
    QTimer m_frames;
    int m_selfConsumers = 0;
    // Counts calls in both directions. The balance alone reads 0 both for one up and one down and
    // for no call at all; this tells the two apart.
    int m_selfConsumerCalls = 0;
    HeldWork m_work;

    // The callbacks capture this, so a controller may still call them while it is being destroyed,
    // as long as the test object lives.
    std::unique_ptr<SettingsWindowController> make(const QString& deviceDirectory)
    {
        SettingsWindowController::Services services;
        services.runInBackground = m_work.runner();
        services.audioInputs = [] { return std::vector<std::pair<QString, QString>>{}; };
        services.presentAlert = [](const SettingsAlert&) { return 0; };
        services.systemCalendarProblem = [] { return QString(); };
        services.cameraDeviceDirectory = deviceDirectory;
        services.incrementSelfStreamConsumer = [this] {
            ++m_selfConsumers;
            ++m_selfConsumerCalls;
        };
        services.decrementSelfStreamConsumer = [this] {
            --m_selfConsumers;
            ++m_selfConsumerCalls;
        };
        return std::make_unique<SettingsWindowController>(services);
    }

    QString directory() const { return m_devices.path() + QStringLiteral("/devices"); }

private slots:
    void initTestCase()
    {
        // Keys are kept in memory for this run, so building a settings controller does not touch
        // the session's keyring.
        Keychain::setBackendForTesting(std::make_shared<InMemoryKeychainBackend>());
        m_provider = std::make_unique<CameraExtensionProvider>(
            CameraExtensionProvider::Options{directory(), {}, false});
        m_device = std::make_unique<CameraExtensionDevice>(QStringLiteral("kestrelon Virtual Camera"),
                                                           QStringLiteral("dev-1"), m_deviceSource);
        m_stream = std::make_unique<CameraExtensionStream>(QStringLiteral("kestrelon Camera Stream"),
                                                           QStringLiteral("stream-1"), m_streamSource);
        // Device and stream are handed over as plain pointers while the test keeps ownership, so
        // they must stay alive as long as the provider serves them. The stream is attached before
        // the device is published, and the service starts last.
        m_device->addStream(m_stream.get());
        QVERIFY(m_provider->addDevice(m_device.get()));
        QVERIFY(m_provider->startService());
        // A picture a preview cannot get by accident: left half green, right half magenta.
        QImage frame(640, 360, QImage::Format_ARGB32_Premultiplied);
        frame.fill(QColor(0, 200, 0));
        for (int y = 0; y < frame.height(); ++y)
            for (int x = 320; x < frame.width(); ++x)
                frame.setPixel(x, y, qRgb(220, 0, 220));
        // The lambda holds its own copy of the image, since the local one ends with this function.
        // At one frame per 20 ms the stream gets about 50 a second, whether or not somebody is
        // consuming.
        connect(&m_frames, &QTimer::timeout, this, [this, frame] { m_stream->send(frame, 0, 0); });
        m_frames.start(20);
    }

    void cleanupTestCase()
    {
        // The timer's handler uses m_stream, so it has to stop before the stream is reset.
        m_frames.stop();
        // The provider first: it serves the device and its stream until it is gone.
        m_provider.reset();
        m_device.reset();
        m_stream.reset();
        Keychain::setBackendForTesting(nullptr);
    }

    // The self-consumer counters start from zero in each test. The stream's own start and stop
    // counts are not reset and add up over the run.
    void init()
    {
        m_selfConsumers = 0;
        m_selfConsumerCalls = 0;
    }

    void showsOurFramesWhileTheSectionIsShown()
    {
        auto settings = make(directory());
        settings->showAndActivate();
        QVERIFY(QTest::qWaitForWindowExposed(settings->window(), 30000));
        // Opening the window is not enough to start the camera: the section has to be shown first.
        QVERIFY(!settings->livePreviewRunning());
        QCOMPARE(m_stream->consumerCount(), 0);

        settings->showSection(Section::video, true);
        settings->showSection(Section::video, true); // twice: one run, one consumer
        QVERIFY(settings->livePreviewRunning());
        // The connection reaches the stream some time after the call, so its count is waited for,
        // while the self-consumer count is already right when showSection() returns.
        QTRY_COMPARE(m_stream->consumerCount(), 1);
        QCOMPARE(m_selfConsumers, 1);
        QTRY_VERIFY(settings->livePreviewFramesShown() >= 2);
        QCOMPARE(settings->backgroundLivePreviewStatusLabel->text(),
                 QStringLiteral(
                     "Live preview — what call participants see. Camera is on while this tab is open."));

        // The camera's picture, aspect-filled into the container.
        const QImage shown = settings->backgroundLivePreviewContainer->pixmap().toImage();
        // The frame needs a scale of 0.5625 to fill 360 across and about 0.5639 to fill 203 down.
        // Filling takes the larger, which makes the picture about 361 wide and crops roughly one
        // pixel. The colours still meet near x = 180, so x = 40 must be green and x = 320 magenta.
        QCOMPARE(shown.size(), QSize(360, 203));
        QCOMPARE(QColor(shown.pixel(40, 100)), QColor(0, 200, 0));
        QCOMPARE(QColor(shown.pixel(320, 100)), QColor(220, 0, 220));
        saveSettingsScreenshot(settings->window()->grab().toImage(),
                               QStringLiteral("settings-video-live-preview"));

        // Another section stops it: the device has no consumer left, the count is balanced.
        settings->showSection(Section::hud, true);
        QVERIFY(!settings->livePreviewRunning());
        QTRY_COMPARE(m_stream->consumerCount(), 0);
        QCOMPARE(m_selfConsumers, 0);
        QCOMPARE(settings->backgroundLivePreviewStatusLabel->text(), QString());
        settings->showSection(Section::general, true);
        // One increment and one decrement so far: going from one section without a preview to
        // another must not decrement again.
        QCOMPARE(m_selfConsumerCalls, 2);

        // Back to Video, then the window closes.
        settings->showSection(Section::video, true);
        QTRY_COMPARE(m_stream->consumerCount(), 1);
        settings->window()->close();
        QVERIFY(!settings->livePreviewRunning());
        QTRY_COMPARE(m_stream->consumerCount(), 0);
        QCOMPARE(m_selfConsumers, 0);
        // Two runs have ended by now, the first by leaving the section and the second by closing
        // the window, so the source was stopped at least twice.
        QVERIFY(m_streamSource.stops >= 2);
    }

    // A meeting in the foreground stops the preview; the other phases leave it running.
    void foregroundMeetingStopsThePreview()
    {
        auto settings = make(directory());
        settings->showSection(Section::video, false);
        QVERIFY(settings->livePreviewRunning());
        for (const char* phase : {"background", "postMeeting", "preMeeting"}) {
            NotificationCenter::defaultCenter().post(QStringLiteral("kestrelonMeetingStateChanged"),
                                                     {{QStringLiteral("phase"), QString::fromLatin1(phase)}});
            QVERIFY2(settings->livePreviewRunning(), phase);
        }
        // A notification without a phase must not be taken for a foreground meeting.
        NotificationCenter::defaultCenter().post(QStringLiteral("kestrelonMeetingStateChanged"), {});
        QVERIFY(settings->livePreviewRunning());
        NotificationCenter::defaultCenter().post(QStringLiteral("kestrelonMeetingStateChanged"),
                                                 {{QStringLiteral("phase"), QStringLiteral("foreground")}});
        // Checked without waiting, so the controller has to react inside post(); only the stream's
        // own count may lag behind.
        QVERIFY(!settings->livePreviewRunning());
        QTRY_COMPARE(m_stream->consumerCount(), 0);
        QCOMPARE(m_selfConsumers, 0);
        QCOMPARE(settings->backgroundLivePreviewStatusLabel->text(), QString());
    }

    // Without our camera the section says so and counts no consumer.
    void noCameraNoConsumer()
    {
        // The folder is never created, so there is no device to connect to.
        auto settings = make(m_home.path() + QStringLiteral("/no-devices"));
        settings->showSection(Section::video, false);
        QVERIFY(!settings->livePreviewRunning());
        QVERIFY(settings->backgroundLivePreviewStatusLabel->text().startsWith(
            QStringLiteral("Live preview unavailable — kestrelon Virtual Camera")));
        settings->showSection(Section::general, false);
        // The call count is used because a balance of 0 would also accept an increment that was
        // taken back.
        QCOMPARE(m_selfConsumerCalls, 0);
    }

    // The controller going away while the preview runs leaves nothing consuming.
    void destroyedWhileRunning()
    {
        auto settings = make(directory());
        settings->showSection(Section::video, false);
        // Waits until the preview is really connected, so that the destruction below has a
        // consumer to release.
        QTRY_COMPARE(m_stream->consumerCount(), 1);
        settings.reset();
        QTRY_COMPARE(m_stream->consumerCount(), 0);
        QCOMPARE(m_selfConsumers, 0);
    }
};

QTEST_MAIN(SettingsLivePreviewTest)
#include "tst_settings_live_preview.moc"
