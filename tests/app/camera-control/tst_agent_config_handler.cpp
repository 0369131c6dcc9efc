/*
 * Tests when AgentConfigHandler publishes a widget document to the camera and what it passes to
 * the HUD and the other service callbacks. Each test wires a Camera and sometimes a RecordingHUD
 * into the handler through servicesFor, feeds it a document, then moves a ManualClock forward, so
 * retry and repeat periods pass without real waiting. Camera.attempts is the main measure: it
 * counts accepted and refused publishes alike. Reading lastPublishOK comes before the count after
 * a document or a change, because it waits for pending handling.
 */
#include "AgentConfigHandler.h"
#include "CalendarPeekState.h"
#include "CalloutState.h"
#include "PrivateWidgetRouting.h"
#include "core/NotificationCenter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <atomic>
#include <mutex>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Builds an enabled widget with the id doubling as its name; target decides whether it counts as
// public or private.
QJsonObject widget(const QString& id, const QString& kind, const QString& target = QStringLiteral("public"))
{
    return {{"id", id},
            {"kind", kind},
            {"name", id},
            {"enabled", true},
            {"position", QJsonObject{{"x", 0.1}, {"y", 0.1}}},
            {"size", QJsonObject{{"width", 0.2}, {"height", 0.1}}},
            {"render_target", target}};
}

class RecordingHUD : public PrivateWidgetRouting
{
public:
    void update(const std::vector<WidgetInfo>& privateWidgets, HudLayout) override
    {
        // Keeps the whole list of every update, so the size of calls is the number of updates and
        // its last entry is the newest list.
        calls.push_back(privateWidgets);
    }
    std::vector<std::vector<WidgetInfo>> calls;
};

// The camera side: counts writes, answers as told.
struct Camera
{
    // Atomic because tests read the count and flip accepts without taking the mutex, which guards
    // last.
    std::atomic<int> attempts{0};
    std::atomic<bool> accepts{true};
    std::mutex mutex;
    QByteArray last;

    // The returned function holds a pointer to this Camera, so the Camera has to outlive the
    // handler. The tests get this by declaring it first, since locals are destroyed in reverse
    // order.
    std::function<bool(const QByteArray&)> publisher()
    {
        return [this](const QByteArray& data) {
            std::lock_guard lock(mutex);
            // Stored before the answer is given, so a refused document is kept too.
            last = data;
            ++attempts;
            return accepts.load();
        };
    }
    QJsonObject lastDocument()
    {
        std::lock_guard lock(mutex);
        return QJsonDocument::fromJson(last).object();
    }
};

// Fills in only the publisher and the optional HUD; a test that needs other callbacks sets them on
// the result before constructing its handler.
AgentConfigHandler::Services servicesFor(Camera& camera, RecordingHUD* hud = nullptr)
{
    AgentConfigHandler::Services services;
    services.publish = camera.publisher();
    services.hud = hud;
    return services;
}

} // namespace

class AgentConfigHandlerTest : public QObject
{
    Q_OBJECT

    const QJsonObject m_document{
        {"widgets", QJsonArray{widget("card", "name_card"), widget("callout-1", "callout"),
                               widget("timer", "pomodoro", "private")}}};

private slots:
    // Qt Test runs this before each test function. Both states are shared by the whole process, so
    // a callout or event left by one test would otherwise carry over into the next.
    void init()
    {
        CalloutState::shared().clearAll();
        CalendarPeekState::shared().setNext({}, std::nullopt);
    }

    void failedPublishIsRetriedEveryFiveSeconds()
    {
        ManualClock clock;
        Camera camera;
        camera.accepts = false;
        RecordingHUD hud;
        AgentConfigHandler handler(servicesFor(camera, &hud), clock);
        handler.handleConfig(m_document);
        QVERIFY(!handler.lastPublishOK()); // also waits until the document has been handled
        QCOMPARE(camera.attempts, 1);

        // One millisecond short of the period proves the retry is not early; the next millisecond
        // reaches exactly 5 s and brings attempt 2.
        clock.advance(4999ms);
        QCOMPARE(camera.attempts, 1);
        clock.advance(1ms);
        QCOMPARE(camera.attempts, 2);
        clock.advance(5s);
        QCOMPARE(camera.attempts, 3);

        // The camera appears: the next retry succeeds and retrying stops.
        camera.accepts = true;
        clock.advance(5s);
        QCOMPARE(camera.attempts, 4);
        QVERIFY(handler.lastPublishOK());
        // Covers six more retry periods, yet stays below the 60 s repeat that follows a success,
        // so the count must remain 4.
        clock.advance(30s);
        QCOMPARE(camera.attempts, 4);
        // The HUD was updated every time, refused or not, with the private widgets only.
        QTRY_COMPARE(hud.calls.size(), size_t(4));
        QCOMPARE(hud.calls.back().size(), size_t(1));
        QCOMPARE(hud.calls.back().front().id, QStringLiteral("timer"));
    }

    void anySuccessCancelsThePendingRetry()
    {
        ManualClock clock;
        Camera camera;
        camera.accepts = false;
        bool highRes = false;
        auto services = servicesFor(camera);
        // Captured by reference so that the handler sees the later change to true; highRes is
        // declared before the handler and therefore outlives it.
        services.preferHighRes = [&] { return highRes; };
        AgentConfigHandler handler(services, clock);

        // Before the first document a change publishes nothing.
        NotificationCenter::defaultCenter().post(QStringLiteral("kestrelonPreferHighResChanged"));
        QVERIFY(!handler.lastConfigJSON());
        QCOMPARE(camera.attempts, 0);

        handler.handleConfig(m_document);
        QVERIFY(!handler.lastPublishOK());
        camera.accepts = true;
        highRes = true;
        // The change itself triggers attempt 2, with no clock movement, and this time the camera
        // accepts it.
        NotificationCenter::defaultCenter().post(QStringLiteral("kestrelonPreferHighResChanged"));
        QVERIFY(handler.lastPublishOK());
        QCOMPARE(camera.attempts, 2);
        QCOMPARE(camera.lastDocument().value("prefer_high_res"), QJsonValue(true));
        // The refused first attempt would have been retried at 5 s; 20 s without a third attempt
        // shows that the success cancelled it.
        clock.advance(20s);
        QCOMPARE(camera.attempts, 2);
    }

    void liveChangesArePublishedAgain()
    {
        ManualClock clock;
        Camera camera;
        AgentConfigHandler handler(servicesFor(camera), clock);
        handler.handleConfig(m_document);
        QVERIFY(handler.lastPublishOK());

        // The second argument must match the id of the callout widget, which is at index 1 in
        // m_document.
        CalloutState::shared().promoteText(QStringLiteral("We are hiring"), QStringLiteral("callout-1"));
        QVERIFY(handler.lastPublishOK());
        QCOMPARE(camera.attempts, 2);
        const QJsonObject callout = camera.lastDocument().value("widgets").toArray().at(1).toObject();
        QCOMPARE(callout.value("config").toObject().value("text").toString(),
                 QStringLiteral("We are hiring"));

        NotificationCenter::defaultCenter().post(QStringLiteral("kestrelonLoadoutsPausedChanged"));
        CalendarPeekState::shared().setNext(QStringLiteral("Standup"), std::nullopt);
        QVERIFY(handler.lastPublishOK());
        // One attempt for the document, one for the callout text, one for the notification and one
        // for the calendar event make 4.
        QCOMPARE(camera.attempts, 4);
    }

    // Timeline: publishes at 0 s and 60 s, a new document at 110 s, nothing at 120 s, and the next
    // repeat at 170 s.
    void everySixtySecondsTheLastDocumentIsPublishedAgain()
    {
        ManualClock clock;
        Camera camera;
        AgentConfigHandler handler(servicesFor(camera), clock);
        handler.handleConfig(m_document);
        QVERIFY(handler.lastPublishOK());
        clock.advance(59999ms);
        QCOMPARE(camera.attempts, 1);
        clock.advance(1ms);
        QCOMPARE(camera.attempts, 2);

        // A new document restarts the period.
        clock.advance(50s);
        QJsonObject second = m_document;
        second.insert("widgets", QJsonArray{widget("qr", "qr_code")});
        handler.handleConfig(second);
        QVERIFY(handler.lastPublishOK());
        QCOMPARE(camera.attempts, 3);
        // Reaches 120 s, when the old period would have ended; a count still at 3 shows that the
        // new document restarted it.
        clock.advance(10s);
        QCOMPARE(camera.attempts, 3);
        clock.advance(50s);
        QCOMPARE(camera.attempts, 4);
        QCOMPARE(camera.lastDocument().value("widgets").toArray().at(0).toObject().value("id").toString(),
                 QStringLiteral("qr"));
    }

    void servicesHearAboutEachPublication()
    {
        ManualClock clock;
        Camera camera;
        QStringList counters, kinds;
        std::optional<AgentConfigHandling::BriefingChoice> briefing;
        QString user;
        // The event title contains "Sales" while the loadout pattern is "sales", so the match
        // expected below has to ignore case.
        CalendarPeekState::shared().setNext(QStringLiteral("Weekly Sales Sync"), std::nullopt);
        auto services = servicesFor(camera);
        services.rememberBriefingChoice = [&](const auto& choice) { briefing = choice; };
        services.setReporterUser = [&](const QString& id, const auto&) { user = id; };
        services.countUsage = [&](const QString& c) { counters << c; };
        services.recordEnabledKind = [&](const QString& k) { kinds << k; };
        AgentConfigHandler handler(services, clock);
        QJsonObject document{
            {"widgets", QJsonArray{widget("card", "name_card"), widget("ai", "ai_prompt", "private")}},
            {"user_id", "u-1"},
            {"loadouts", QJsonArray{QJsonObject{{"id", "l"},
                                                {"user_id", "u-1"},
                                                {"name", "Sales"},
                                                {"match_pattern", "sales"},
                                                {"widget_ids", QJsonArray{"card"}}}}}};
        handler.handleConfig(document);
        QVERIFY(handler.lastPublishOK());
        QCOMPARE(counters, QStringList{"loadout_matched"});
        // Both widgets are enabled, but only the card, the one listed in the loadout, has its kind
        // recorded.
        QCOMPARE(kinds, QStringList{"name_card"});
        // The choice is reported even though the document names no provider.
        QVERIFY(briefing && !briefing->provider);
        QCOMPARE(user, QStringLiteral("u-1"));

        // A document that does not decode reaches neither the camera nor the HUD, and is not retried.
        RecordingHUD hud;
        // Shares the camera and clock with the first handler, so the count starts at 1 and must
        // stay there.
        AgentConfigHandler strict(servicesFor(camera, &hud), clock);
        QJsonObject broken = document;
        broken.insert("widgets", QJsonArray{QJsonObject{{"id", "x"}}});
        strict.handleConfig(broken);
        QVERIFY(!strict.lastPublishOK());
        // Long enough for two retries, but short of the first handler's 60 s repeat, which would
        // also raise the count.
        clock.advance(10s);
        QCOMPARE(camera.attempts, 1);
        // Runs the event loop briefly so that a queued HUD update would have time to arrive before
        // the list is checked for being empty.
        QTest::qWait(20);
        QVERIFY(hud.calls.empty());
    }
};

// Needs no GUI application, as nothing here creates a window. The moc include follows because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(AgentConfigHandlerTest)
#include "tst_agent_config_handler.moc"
