// The camera property writers against the real camera extension process.
#include "AgentConfigHandler.h"
#include "PrivateWidgetRouting.h"
#include "ExtensionProcess.h"
#include "WidgetConfigPublisher.h"
#include "camera-device/CameraDeviceClient.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/Paths.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <mutex>

using namespace platform;
using namespace std::chrono_literals;

namespace {


// Opens a new connection for each read, so the value comes from the camera process and not from
// anything the publisher keeps. The bracketed texts are not valid JSON and show in a failed
// comparison whether the device or the data was missing. An empty array is a real value, distinct
// from both.
QByteArray cameraProperty(const char* selector)
{
    auto client = CameraDeviceClient::connectToDevice(QStringLiteral("kestrelon"));
    if (!client)
        return "<no device>";
    const auto value = client->property({QString::fromLatin1(selector)});
    return value && std::holds_alternative<QByteArray>(*value) ? std::get<QByteArray>(*value) : "<not data>";
}

// The caller varies the id and the render target; the target decides whether the widget may reach
// the camera.
QJsonObject widget(const QString& id, const QString& target)
{
    return {{"id", id},
            {"kind", "test_card"},
            {"name", id},
            {"enabled", true},
            {"position", QJsonObject{{"x", 0.1}, {"y", 0.1}}},
            {"size", QJsonObject{{"width", 0.2}, {"height", 0.1}}},
            {"render_target", target}};
}

// Fills the handler's HUD service with an object that ignores its updates, since these tests look
// only at what is published.
class NullHUD : public PrivateWidgetRouting
{
public:
    void update(const std::vector<WidgetInfo>&, HudLayout) override {}
};

} // namespace

class WidgetConfigPublisherTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_runtime;
    // Guards m_lines, which the log sink appends to and count() reads, possibly on different
    // threads.
    std::mutex m_mutex;
    // Grows over the whole run and is never cleared. A test therefore compares with an earlier
    // count or looks for messages that no earlier test caused.
    QStringList m_lines;

    // Counts lines that contain the text, so a short text covers several writers: "device not
    // found" matches the messages of all five.
    int count(const QString& text)
    {
        std::lock_guard lock(m_mutex);
        return int(std::count_if(m_lines.begin(), m_lines.end(),
                                 [&](const QString& l) { return l.contains(text); }));
    }

private slots:
    void initTestCase()
    {
        // Set before anything looks for the camera, so that the runtime directory is a temporary
        // one and not that of the user's session.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        Logger::setTestSink([this](const LogEntry& entry) {
            std::lock_guard lock(m_mutex);
            m_lines << entry.message;
        });
    }
    // The sink captures this object, so it has to be removed before the object goes away.
    void cleanupTestCase() { Logger::setTestSink(nullptr); }

    // Has to stay the first test: Qt Test runs the slots in order of declaration, no extension has
    // been started yet, and the exact counts of one rely on an empty log.
    void withoutTheCameraEveryWriterFails()
    {
        QVERIFY(!WidgetConfigPublisher::publish("{\"widgets\":[]}"));
        QVERIFY(!WidgetConfigPublisher::publishPiP(true, 640, 360, 20, QStringLiteral("topLeft"), 0, 0));
        QVERIFY(!WidgetConfigPublisher::publishSpotlight(false, 0, 0, 0, false, QStringLiteral("bottomRight"),
                                                         QStringLiteral("medium")));
        QVERIFY(!WidgetConfigPublisher::publishBackgroundConfig(std::nullopt));
        QVERIFY(!WidgetConfigPublisher::publishCrashReports(true));
        QCOMPARE(count(QStringLiteral("publish: kestrelon Virtual Camera device not found")), 1);
        QCOMPARE(count(QStringLiteral("publishPiP: device not found")), 1);
        // publishSpotlight() logs under the name publishDeskMode.
        QCOMPARE(count(QStringLiteral("publishDeskMode: device not found")), 1);
        QCOMPARE(count(QStringLiteral("publishBackgroundConfig: device not found")), 1);
        QCOMPARE(count(QStringLiteral("publishCrashReports: device not found")), 1);
    }

    void aRefusedPublishIsRetriedEveryFiveSecondsUntilTheCameraRuns()
    {
        // Time moves only through advance(), so the retry interval is tested to the millisecond
        // without waiting.
        ManualClock clock;
        NullHUD hud;
        AgentConfigHandler::Services services;
        // Calls the real publisher, so the refusal and the later success come from the actual
        // device lookup.
        services.publish = [](const QByteArray& json) { return WidgetConfigPublisher::publish(json); };
        services.hud = &hud;
        AgentConfigHandler handler(std::move(services), clock);
        // One widget for each target, so that the published document can show which of them was
        // held back.
        handler.handleConfig(
            {{"widgets", QJsonArray{widget("shown", "public"), widget("own-screen", "private")}}});
        QVERIFY(!handler.lastPublishOK());
        // The baseline includes the refusals of the previous test and the first attempt made by
        // handleConfig().
        const int refusals = count(QStringLiteral("device not found"));

        // One millisecond short of the interval nothing may happen; the next step reaches 4999 + 1
        // = 5000 ms and triggers the first retry.
        clock.advance(4999ms);
        QVERIFY(!handler.lastPublishOK());
        QCOMPARE(count(QStringLiteral("Retrying publish")), 0);
        clock.advance(1ms);
        QVERIFY(!handler.lastPublishOK());
        QCOMPARE(count(QStringLiteral("Retrying publish")), 1);
        // A retry makes exactly one attempt, so it adds one refusal.
        QCOMPARE(count(QStringLiteral("device not found")), refusals + 1);

        // Started only after the refusals. The handler is not told about it and finds the device
        // at its next retry.
        ExtensionProcess extension(QStringLiteral("none"));
        QVERIFY(extension.waitForDevice());
        // The failed retry armed another one, so this second interval of five seconds brings the
        // success.
        clock.advance(5s);
        QVERIFY(handler.lastPublishOK());
        const QJsonObject published = QJsonDocument::fromJson(cameraProperty("vwcf")).object();
        const QJsonArray widgets = published.value("widgets").toArray();
        // The widget with the private target is left out of what the camera receives.
        QCOMPARE(widgets.size(), 1);
        QCOMPARE(widgets.first().toObject().value("id").toString(), QStringLiteral("shown"));

        // Twenty seconds would hold four more intervals, so a retry still armed after the success
        // would push the count past 2.
        clock.advance(20s); // nothing more to retry
        QCOMPARE(count(QStringLiteral("Retrying publish")), 2);
    }

    void eachWriterFillsItsProperty()
    {
        // A separate process for this test; it ends with the scope, so its properties do not come
        // from the test before.
        ExtensionProcess extension(QStringLiteral("none"));
        QVERIFY(extension.waitForDevice());

        const QByteArray config = QJsonDocument(QJsonObject{{"widgets", QJsonArray{widget("a", "public")}}})
                                      .toJson(QJsonDocument::Compact);
        QVERIFY(WidgetConfigPublisher::publish(config));
        // Compared byte for byte: the camera hands back the document as it was sent, without
        // parsing and writing it anew.
        QCOMPARE(cameraProperty("vwcf"), config);
        // An empty document is accepted and empties the property; it is not treated as a failure.
        QVERIFY(WidgetConfigPublisher::publish({}));
        QCOMPARE(cameraProperty("vwcf"), QByteArray());

        QVERIFY(WidgetConfigPublisher::publishCrashReports(false));
        // The flag travels as one byte, so "off" is a single zero byte and not an empty value.
        QCOMPARE(cameraProperty("crep"), QByteArray(1, '\0'));
        QVERIFY(WidgetConfigPublisher::publishCrashReports(true));
        QCOMPARE(cameraProperty("crep"), QByteArray(1, '\1'));

        QVERIFY(WidgetConfigPublisher::publishBackgroundConfig(std::nullopt));
        // Having no background config is published as an explicit mode, so the camera gets a value
        // to act on.
        QCOMPARE(QJsonDocument::fromJson(cameraProperty("bgcf")).object(), (QJsonObject{{"mode", "none"}}));
        QVERIFY(count(QStringLiteral("publishBackgroundConfig: published")) >= 1);

        // Stopping desk mode: exactly these seven values.
        QVERIFY(WidgetConfigPublisher::publishSpotlight(false, 0, 0, 0, false, QStringLiteral("bottomRight"),
                                                        QStringLiteral("medium")));
        const QByteArray desk = cameraProperty("splt");
        // None of the values contains a space, so a space could only come from indented JSON; the
        // directive has to be compact.
        QVERIFY(!desk.contains(' '));
        QCOMPARE(QJsonDocument::fromJson(desk).object(), (QJsonObject{{"enabled", false},
                                                                      {"surface_id", 0},
                                                                      {"width", 0},
                                                                      {"height", 0},
                                                                      {"face_overlay", false},
                                                                      {"face_corner", "bottomRight"},
                                                                      {"face_size", "medium"}}));
        // The camera's bytes also have to pass the decoder, which ties the writer's key names to
        // the reader's.
        const auto deskBack = DeskModeDirective::decode(desk);
        QVERIFY(deskBack);
        QCOMPARE(deskBack->face_size, QStringLiteral("medium"));

        QVERIFY(WidgetConfigPublisher::publishPiP(true, 640, 360, 25, QStringLiteral("custom"), 0.5, 0.25));
        const QByteArray pip = cameraProperty("pipc");
        const auto pipBack = PiPDirective::decode(pip);
        QVERIFY(pipBack);
        QCOMPARE(pipBack->sizePercent, 25);
        QCOMPARE(pipBack->corner, QStringLiteral("custom"));
        QCOMPARE(pipBack->xFraction, 0.5);
        QCOMPARE(pipBack->yFraction, 0.25);
        // Four fields are compared above; the count of seven also catches a key that was added or
        // dropped.
        QCOMPARE(QJsonDocument::fromJson(pip).object().size(), 7);

        // A fraction that is not a number is never encoded; the last directive stays.
        QVERIFY(!WidgetConfigPublisher::publishPiP(true, 640, 360, 25, QStringLiteral("custom"), std::nan(""),
                                                   0));
        // JSON has no form for infinity either, and here it is the second fraction that is
        // refused.
        QVERIFY(
            !WidgetConfigPublisher::publishPiP(true, 640, 360, 25, QStringLiteral("custom"), 0, INFINITY));
        // One line for each of the two refused calls.
        QCOMPARE(count(QStringLiteral("publishPiP: encode failed")), 2);
        // The bytes read before the refused calls are still there, so a failed encode sends
        // nothing to the camera.
        QCOMPARE(cameraProperty("pipc"), pip);

        // The settings' directive reaches the camera through the sink the preferences publish to.
        PiPDirective fromSettings;
        // Only three fields are set. The others keep their defaults, which must survive the trip
        // as well, since whole directives are compared below.
        fromSettings.enabled = true;
        fromSettings.sizePercent = 30;
        fromSettings.corner = QStringLiteral("topLeft");
        CameraPiPDirectiveSink sink;
        QVERIFY(sink.publishPiP(*fromSettings.encoded()));
        QCOMPARE(PiPDirective::decode(cameraProperty("pipc")), std::optional(fromSettings));
        // The sink takes raw bytes but refuses a directive that lacks fields, so an incomplete one
        // is reported to the caller as a failure.
        QVERIFY(!sink.publishPiP("{\"enabled\":true}"));
    }

    // The pip column chooses the decoder: true for the inset directive, false for desk mode.
    void directivesReadBackOnlyWhenComplete_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("pip");
        QTest::addColumn<bool>("decodes");
        // Unknown keys are ignored, so a directive with additional fields still decodes.
        QTest::newRow("pip with an extra key")
            << QByteArray(R"({"enabled":true,"width":640,"height":360,"size_percent":20,"corner":"topLeft",)"
                          R"("x_fraction":0,"y_fraction":0,"extra":1})")
            << true << true;
        QTest::newRow("pip without corner")
            << QByteArray(
                   R"({"enabled":true,"width":640,"height":360,"size_percent":20,"x_fraction":0,"y_fraction":0})")
            << true << false;
        // A width of 6.5 is refused as a whole; it is not rounded to 6 or 7.
        QTest::newRow("pip with a fractional width")
            << QByteArray(R"({"enabled":true,"width":6.5,"height":360,"size_percent":20,"corner":"topLeft",)"
                          R"("x_fraction":0,"y_fraction":0})")
            << true << false;
        QTest::newRow("desk with a negative surface")
            << QByteArray(R"({"enabled":true,"surface_id":-1,"width":1920,"height":1080,"face_overlay":true,)"
                          R"("face_corner":"topLeft","face_size":"small"})")
            << false << false;
        // 4294967295 is the largest unsigned 32-bit value. It has to decode, while the -1 above,
        // which has the same 32 bits, must not.
        QTest::newRow("desk complete")
            << QByteArray(
                   R"({"enabled":true,"surface_id":4294967295,"width":1920,"height":1080,"face_overlay":true,)"
                   R"("face_corner":"topLeft","face_size":"small"})")
            << false << true;
    }
    void directivesReadBackOnlyWhenComplete()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, pip);
        QFETCH(bool, decodes);
        // Reduced to whether a value came back, because the two decoders return different types.
        QCOMPARE(pip ? PiPDirective::decode(json).has_value() : DeskModeDirective::decode(json).has_value(),
                 decodes);
    }
};

QTEST_GUILESS_MAIN(WidgetConfigPublisherTest)
#include "tst_widget_config_publisher.moc"
