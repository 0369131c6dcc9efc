// The captions strip: where it stands (under the meeting window, else at the bottom of the
// screen, always on a screen), what it says, how it shows per phase and after the user closes it,
// and that it follows a moving window. Screens and the window list are scripted here; the desktop
// test runs the same against the X server.
#include "BrandPalette.h"
#include "HUDWidgetVisibility.h"
#include "LiveCaptionsStripController.h"
#include "TranscriptStore.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <QAbstractButton>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(MeetingWindowDetectionResult)

namespace {

const QRectF laptop(0, 40, 1440, 860); // visible frame, bottom-left, a 40 high dock below

MeetingWindowDetectionResult window(const QRectF& bounds)
{
    MeetingWindowDetectionResult r;
    r.available = true;
    r.present = true;
    r.bounds = bounds;
    return r;
}

WidgetInfo captions(const QString& id)
{
    WidgetInfo w;
    w.id = id;
    w.kind = "live_captions";
    return w;
}

QString saveScreenshot(const QImage& image, const QString& name)
{
    const QString dir = QCoreApplication::applicationDirPath() + "/screenshots";
    QDir().mkpath(dir);
    const QString path = dir + '/' + name + ".png";
    return image.save(path) ? path : QString();
}

} // namespace

class LiveCaptionsStripTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<platform::ManualClock> m_clock;
    std::unique_ptr<TranscriptStore> m_store;
    std::unique_ptr<HUDWidgetVisibility> m_visibility;
    std::unique_ptr<platform::UserDefaults> m_defaults;
    MeetingWindowDetectionResult m_detection;
    CaptionScreens m_screens;
    LiveTranscriptionDriver::Problem m_problem = LiveTranscriptionDriver::Problem::none;

    LiveCaptionsStripPanel::Services services()
    {
        LiveCaptionsStripPanel::Services s;
        s.store = m_store.get();
        s.visibility = m_visibility.get();
        s.defaults = m_defaults.get();
        s.clock = m_clock.get();
        s.detect = [this] { return m_detection; };
        s.screens = [this] { return m_screens; };
        s.transcriptionProblem = [this] { return m_problem; };
        return s;
    }

private slots:
    void initTestCase() { platform::panels::Panel::setAnimationsEnabled(false); }

    void init()
    {
        m_clock = std::make_unique<platform::ManualClock>();
        m_store = std::make_unique<TranscriptStore>(*m_clock);
        m_visibility = std::make_unique<HUDWidgetVisibility>();
        m_defaults = std::make_unique<platform::UserDefaults>(
            m_dir.filePath(QString(QTest::currentTestFunction()) + QTest::currentDataTag() + ".conf"));
        m_defaults->setValue(LiveCaptionsStripPanel::transcriptionEnabledKey, true);
        m_detection = MeetingWindowDetectionResult::unavailable();
        m_screens = CaptionScreens{{laptop}, 0};
        m_problem = LiveTranscriptionDriver::Problem::none;
    }

    void frames_data()
    {
        QTest::addColumn<MeetingWindowDetectionResult>("detection");
        QTest::addColumn<QList<QRectF>>("screens");
        QTest::addColumn<QRectF>("expected");
        const QList<QRectF> one{laptop};
        MeetingWindowDetectionResult noBounds = window({});
        noBounds.bounds.reset();
        QTest::newRow("no meeting window: bottom centre, visible width less 160, at most 1100")
            << MeetingWindowDetectionResult::unavailable() << one << QRectF(170, 52, 1100, 36);
        QTest::newRow("narrow screen: at least 360")
            << MeetingWindowDetectionResult::unavailable() << QList<QRectF>{{0, 0, 400, 700}}
            << QRectF(20, 12, 360, 36);
        QTest::newRow("window without bounds") << noBounds << one << QRectF(170, 52, 1100, 36);
        QTest::newRow("300 wide window: 360 centred under it")
            << window({500, 400, 300, 200}) << one << QRectF(470, 358, 360, 36);
        QTest::newRow("2000 wide window: 1100, kept on screen")
            << window({0, 300, 2000, 500}) << one << QRectF(340, 258, 1100, 36);
        QTest::newRow("window at the bottom: pushed up over it")
            << window({400, 40, 640, 400}) << one << QRectF(400, 52, 640, 36);
        QTest::newRow("window above the visible area: kept under its top")
            << window({100, 950, 640, 100}) << one << QRectF(100, 864, 640, 36);
        QTest::newRow("window on the second screen")
            << window({2000, 500, 800, 400}) << QList<QRectF>{{0, 0, 1440, 900}, {1440, 0, 1920, 1080}}
            << QRectF(2000, 458, 800, 36);
        QTest::newRow("window off every screen: clamped onto the main one")
            << window({5000, 5000, 400, 300}) << one << QRectF(1040, 864, 400, 36);
        QTest::newRow("no screen at all")
            << MeetingWindowDetectionResult::unavailable() << QList<QRectF>{} << QRectF(0, 12, 360, 36);
    }
    void frames()
    {
        QFETCH(MeetingWindowDetectionResult, detection);
        QFETCH(QList<QRectF>, screens);
        QFETCH(QRectF, expected);
        const CaptionScreens s{std::vector<QRectF>(screens.begin(), screens.end()), 0};
        QCOMPARE(LiveCaptionsStripPanel::computeTargetFrame(detection, s), expected);
    }

    void captionText()
    {
        QString transcript;
        for (int i = 0; transcript.size() < 500; ++i)
            transcript += QStringLiteral("word%1 ").arg(i);
        const QString caption = LiveCaptionsStripPanel::captionFromTranscript(transcript);
        QCOMPARE(caption.size(), 220);
        QVERIFY(transcript.trimmed().endsWith(caption));
        QCOMPARE(LiveCaptionsStripPanel::captionFromTranscript("  one\ntwo \n"), QStringLiteral("one two"));
        QVERIFY(!LiveCaptionsStripPanel::rectApproximatelyEqual({0, 0, 10, 10}, {0.5, 0, 10, 10}));
        QVERIFY(LiveCaptionsStripPanel::rectApproximatelyEqual({0, 0, 10, 10}, {0.49, 0.2, 10.3, 9.6}));
    }

    void showsTheNewestWordsOrWhyThereAreNone()
    {
        LiveCaptionsStripPanel panel(services());
        QCOMPARE(panel.captionText(), LiveCaptionsStripPanel::listeningText);
        // Dimmer than a caption, and still readable on the strip over a white window.
        QColor strip = BrandPalette::brandNavy();
        strip.setAlphaF(float(LiveCaptionsStripPanel::backgroundAlpha));
        const QColor worstBackdrop = BrandPalette::over(strip, Qt::white);
        QVERIFY(panel.captionColor() != BrandPalette::brandWhite());
        QVERIFY(BrandPalette::contrastRatio(panel.captionColor(), worstBackdrop) >=
                BrandPalette::minimumTextContrast);
        m_defaults->setValue(LiveCaptionsStripPanel::transcriptionEnabledKey, false);
        m_clock->advance(std::chrono::seconds(1)); // the 1 s refresh
        QCOMPARE(panel.captionText(), LiveCaptionsStripPanel::transcriptionOffText);
        // Narrowed beside other panels, a status is cut at its end: it keeps what it is about.
        panel.setMeetingPhase(MeetingPhase::foreground);
        panel.resize(int(LiveCaptionsStripPanel::minWidth), panel.height());
        QCoreApplication::processEvents();
        const QString status = panel.shownCaption();
        QVERIFY2(status != LiveCaptionsStripPanel::transcriptionOffText &&
                     status.startsWith(QStringLiteral("Transcription ")) && status.endsWith(QChar(0x2026)),
                 qPrintable(status));
        QVERIFY(!saveScreenshot(panel.grab().toImage(), "live-captions-strip-narrow-status").isEmpty());

        m_store->appendFinal("we ship on Friday", m_clock->now()); // the change notification
        QCOMPARE(panel.captionText(), QStringLiteral("we ship on Friday"));
        QCOMPARE(panel.captionColor(), QColor(0xF0, 0xF6, 0xFC));
        m_store->updatePending("unless the tests fail", m_clock->now());
        QCOMPARE(panel.captionText(), QStringLiteral("we ship on Friday unless the tests fail"));
        m_clock->advance(std::chrono::seconds(16)); // the final is older than 15 s; the pending stays
        QCOMPARE(panel.captionText(), QStringLiteral("unless the tests fail"));

        // Too long for the line: the head goes, the newest words stay.
        QString talk;
        for (int i = 0; i < 40; ++i)
            talk += QStringLiteral("sentence %1 ").arg(i);
        m_store->updatePending(talk, m_clock->now());
        panel.setMeetingPhase(MeetingPhase::foreground);
        const QString shown = panel.shownCaption();
        QVERIFY2(shown.startsWith(QChar(0x2026)) && shown.endsWith("sentence 39"), qPrintable(shown));
        QVERIFY(!saveScreenshot(panel.grab().toImage(), "live-captions-strip").isEmpty());
        m_store->clear();
        QVERIFY(!saveScreenshot(panel.grab().toImage(), "live-captions-strip-listening").isEmpty());
    }

    // Transcription on but nothing can transcribe: the strip says why and what to do instead of
    // "Listening…", keeps the start of that line when it must cut, and listens again once the
    // driver recovers.
    void saysWhyNothingIsTranscribed()
    {
        LiveCaptionsStripPanel panel(services());
        panel.setMeetingPhase(MeetingPhase::foreground);
        QCOMPARE(panel.captionText(), LiveCaptionsStripPanel::listeningText);
        m_problem = LiveTranscriptionDriver::Problem::noSpeechModel;
        platform::NotificationCenter::defaultCenter().post(kestrelonLiveTranscriptionProblemChanged);
        QCOMPARE(panel.captionText(), LiveCaptionsStripPanel::noSpeechModelText);
        QVERIFY(panel.captionText().contains(QStringLiteral("Settings → Privacy")));
        QVERIFY(!saveScreenshot(panel.grab().toImage(), "live-captions-strip-no-model").isEmpty());
        m_screens = CaptionScreens{{QRectF(0, 0, 400, 700)}, 0}; // the narrowest strip
        panel.setMeetingPhase(MeetingPhase::background);
        QVERIFY2(panel.shownCaption().startsWith(QLatin1String("No speech model")),
                 qPrintable(panel.shownCaption()));
        QVERIFY(!saveScreenshot(panel.grab().toImage(), "live-captions-strip-no-model-narrow").isEmpty());

        m_problem = LiveTranscriptionDriver::Problem::noSpeechProcess;
        m_clock->advance(std::chrono::seconds(1));
        QCOMPARE(panel.captionText(), LiveCaptionsStripPanel::noSpeechProcessText);

        // A model that kept crashing the recognizer: why the captions stopped and what lifts it.
        m_problem = LiveTranscriptionDriver::Problem::speechModelStopped;
        m_clock->advance(std::chrono::seconds(1));
        QCOMPARE(panel.captionText(), LiveCaptionsStripPanel::speechModelStoppedText);
        QVERIFY(panel.captionText().contains(QStringLiteral("restart kestrelon")));
        QVERIFY2(panel.shownCaption().startsWith(QLatin1String("Captions stopped")),
                 qPrintable(panel.shownCaption()));
        QCOMPARE(panel.captionToolTip(), LiveCaptionsStripPanel::speechModelStoppedText); // whole on hover
        QVERIFY(!saveScreenshot(panel.grab().toImage(), "live-captions-strip-stopped-narrow").isEmpty());
        m_screens = CaptionScreens{{QRectF(0, 0, 1366, 768)}, 0};
        panel.setMeetingPhase(MeetingPhase::foreground);
        QCOMPARE(panel.shownCaption(), LiveCaptionsStripPanel::speechModelStoppedText); // whole where it fits
        QVERIFY(panel.captionToolTip().isEmpty());
        QVERIFY(!saveScreenshot(panel.grab().toImage(), "live-captions-strip-stopped").isEmpty());
        m_defaults->setValue(LiveCaptionsStripPanel::transcriptionEnabledKey, false);
        m_clock->advance(std::chrono::seconds(1));
        QCOMPARE(panel.captionText(), LiveCaptionsStripPanel::transcriptionOffText);
        m_defaults->setValue(LiveCaptionsStripPanel::transcriptionEnabledKey, true);
        m_problem = LiveTranscriptionDriver::Problem::none;
        m_clock->advance(std::chrono::seconds(1));
        QCOMPARE(panel.captionText(), LiveCaptionsStripPanel::listeningText);
    }

    void followsTheMeetingWindowWhileShown()
    {
        LiveCaptionsStripPanel panel(services());
        m_detection = window({500, 400, 640, 360});
        m_clock->advance(std::chrono::milliseconds(500));
        QCOMPARE(panel.lastAnchorFrame(), QRectF()); // hidden: it does not move
        panel.setMeetingPhase(MeetingPhase::background);
        QCOMPARE(panel.screenFrame(), QRectF(500, 358, 640, 36));

        m_detection = window({300, 500, 640, 360});
        m_clock->advance(std::chrono::milliseconds(500));
        QCOMPARE(panel.screenFrame(), QRectF(300, 458, 640, 36));
        m_detection = window({300.3, 500.2, 640, 360}); // less than half a point: stays
        m_clock->advance(std::chrono::milliseconds(500));
        QCOMPARE(panel.lastAnchorFrame(), QRectF(300, 458, 640, 36));
        m_detection = MeetingWindowDetectionResult::unavailable(); // window gone: bottom of screen
        m_clock->advance(std::chrono::milliseconds(500));
        QCOMPARE(panel.screenFrame(), QRectF(170, 52, 1100, 36));
    }

    // At a larger font scale the caption's type grows with it and the strip with its type, still
    // under the meeting window.
    void followsTheFontScale()
    {
        LiveCaptionsStripController controller(services());
        controller.setMeetingPhase(MeetingPhase::foreground);
        m_detection = window({500, 400, 640, 360});
        WidgetInfo widget = captions("a");
        controller.update({widget});
        LiveCaptionsStripPanel* panel = controller.panel();
        QVERIFY(panel);
        auto* label = panel->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(label);
        const double atOne = label->font().pointSizeF();
        QCOMPARE(panel->screenFrame(), QRectF(500, 358, 640, 36));

        widget.config = WidgetConfig{{QStringLiteral("font_scale"), JSONValue::string(QStringLiteral("2"))}};
        controller.update({widget});
        QCOMPARE(controller.panel(), panel);
        QCOMPARE(label->font().pointSizeF(), 2 * atOne);
        QCOMPARE(panel->screenFrame(), QRectF(500, 322, 640, 72));
        QVERIFY(label->height() >= QFontMetrics(label->font()).height());
    }

    void phasesWidgetsAndDismissal()
    {
        LiveCaptionsStripController controller(services());
        controller.setMeetingPhase(MeetingPhase::foreground);
        QVERIFY(!controller.panel()); // no widget, no strip

        controller.update({captions("a"), captions("b")});
        QVERIFY(controller.panel());
        LiveCaptionsStripPanel* panel = controller.panel();
        QVERIFY(panel->isVisible());
        QCOMPARE(panel->alphaValue(), 1.0);

        const struct
        {
            MeetingPhase phase;
            double alpha;
        } phases[] = {{MeetingPhase::idle, 0},
                      {MeetingPhase::preMeeting, 0},
                      {MeetingPhase::background, 0.55},
                      {MeetingPhase::postMeeting, 0},
                      {MeetingPhase::foreground, 1.0}};
        for (const auto& p : phases) {
            controller.setMeetingPhase(p.phase);
            QCOMPARE(panel->alphaValue(), p.alpha);
            QCOMPARE(panel->isVisible(), p.alpha > 0);
        }

        // Closed by the user: hidden in every phase until restored.
        panel->dismissButton()->click();
        QVERIFY(m_visibility->isDismissed("live_captions"));
        QVERIFY(!panel->isVisible());
        controller.setMeetingPhase(MeetingPhase::background);
        QVERIFY(!panel->isVisible());
        m_visibility->restore("live_captions");
        QVERIFY(panel->isVisible());
        QCOMPARE(panel->alphaValue(), 0.55);

        controller.update({captions("b")}); // one of two removed: the same strip stays
        QCOMPARE(controller.panel(), panel);
        QVERIFY(panel->isVisible());
        controller.update({});
        QVERIFY(!controller.panel());
        controller.update({captions("c")}); // a new widget builds a new strip, at the current phase
        QVERIFY(controller.panel());
        QVERIFY(controller.panel()->isVisible());
        QCOMPARE(controller.panel()->alphaValue(), 0.55);
    }
};

QTEST_MAIN(LiveCaptionsStripTest)
#include "tst_live_captions_strip.moc"
