#include "AgentConfigHandling.h"
#include "PrivateWidgetRouting.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QTimeZone>

using namespace AgentConfigHandling;
using namespace platform;

namespace {

QJsonObject widget(const QString& id, const QString& kind,
                   const std::optional<QString>& target = std::nullopt, bool enabled = true,
                   const QJsonObject& config = {})
{
    QJsonObject w{{"id", id},
                  {"kind", kind},
                  {"name", id.toUpper()},
                  {"enabled", enabled},
                  {"position", QJsonObject{{"x", 0.1}, {"y", 0.2}}},
                  {"size", QJsonObject{{"width", 0.3}, {"height", 0.1}}}};
    if (!config.isEmpty())
        w.insert("config", config);
    if (target)
        w.insert("render_target", *target);
    return w;
}

QJsonObject loadout(const QString& name, const QString& pattern, const QStringList& ids)
{
    return {{"id", name + "-id"},
            {"user_id", "u1"},
            {"name", name},
            {"match_pattern", pattern},
            {"widget_ids", QJsonArray::fromStringList(ids)}};
}

QStringList ids(const std::vector<WidgetInfo>& widgets)
{
    QStringList result;
    for (const auto& w : widgets)
        result << w.id;
    return result;
}

QJsonObject settingsOf(const QJsonObject& config, int index)
{
    return config.value("widgets").toArray().at(index).toObject().value("config").toObject();
}

class RecordingHUD : public PrivateWidgetRouting
{
public:
    void update(const std::vector<WidgetInfo>& privateWidgets, HudLayout layout) override
    {
        calls.push_back({privateWidgets, layout});
    }
    std::vector<std::pair<std::vector<WidgetInfo>, HudLayout>> calls;
};

} // namespace

class AgentConfigHandlingTest : public QObject
{
    Q_OBJECT

private slots:
    void loadoutNarrowing_data()
    {
        QTest::addColumn<QJsonArray>("loadouts"); // empty array: key absent
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<int>("outcome");
        const QStringList all{"a", "b", "c", "d"};
        const int matched = int(LoadoutOutcome::Matched), noMatch = int(LoadoutOutcome::NoMatch),
                  bypass = int(LoadoutOutcome::Bypass), none = int(LoadoutOutcome::NotApplied);
        const QJsonArray sales{loadout("Sales", "sales", {"c", "a"})};

        QTest::newRow("substring ignoring case, document order")
            << sales << "Weekly Sales Sync" << false << QStringList{"a", "c"} << matched;
        QTest::newRow("asterisk is literal") << QJsonArray{loadout("Sales", "sales*", {"a"})}
                                             << "Weekly Sales Sync" << false << all << noMatch;
        QTest::newRow("first match wins")
            << QJsonArray{loadout("Weekly", "weekly", {"b"}), loadout("Sales", "sales", {"c"})}
            << "Weekly Sales Sync" << false << QStringList{"b"} << matched;
        QTest::newRow("empty pattern never matches")
            << QJsonArray{loadout("Any", "", {"a"})} << "Weekly Sales Sync" << false << all << noMatch;
        QTest::newRow("unknown ids keep nothing") << QJsonArray{loadout("Ghost", "sync", {"zz"})}
                                                  << "Weekly Sales Sync" << false << QStringList{} << matched;
        QTest::newRow("paused with a title") << sales << "Weekly Sales Sync" << true << all << bypass;
        QTest::newRow("paused without a title") << sales << "" << true << all << none;
        QTest::newRow("no title") << sales << "" << false << all << none;
        QTest::newRow("no loadouts") << QJsonArray{} << "Weekly Sales Sync" << false << all << none;
    }
    void loadoutNarrowing()
    {
        QFETCH(QJsonArray, loadouts);
        QFETCH(QString, title);
        QFETCH(bool, paused);
        QFETCH(QStringList, kept);
        QFETCH(int, outcome);
        QJsonObject document{
            {"widgets", QJsonArray{widget("a", "name_card"), widget("b", "time"), widget("c", "qr_code"),
                                   widget("d", "clock", "private")}}};
        if (!loadouts.isEmpty())
            document.insert("loadouts", loadouts);
        const auto file = WidgetJSON::decodeWidgetConfigFile(QJsonValue(document));
        QVERIFY(file);
        const LoadoutNarrowing result = narrowByLoadout(*file, title, paused);
        QCOMPARE(ids(result.widgets), kept);
        QCOMPARE(int(result.outcome), outcome);
        QCOMPARE(counterName(result.outcome).isEmpty(), outcome == int(LoadoutOutcome::NotApplied));
    }

    void splitByExactPrivateTarget()
    {
        const auto file = WidgetJSON::decodeWidgetConfigFile(QJsonValue(QJsonObject{
            {"widgets", QJsonArray{widget("1", "name_card"), widget("2", "pomodoro", "private"),
                                   widget("3", "time", "Private"), widget("4", "qr_code", "public"),
                                   widget("5", "ai_prompt", "private", false)}}}));
        QVERIFY(file);
        const SplitWidgets split = splitByRenderTarget(file->widgets);
        QCOMPARE(ids(split.publicWidgets), (QStringList{"1", "3", "4"}));
        QCOMPARE(ids(split.privateWidgets), (QStringList{"2", "5"}));
    }

    void liveContentReplacesWhatTheAgentSent()
    {
        const QJsonObject agent{
            {"widgets",
             QJsonArray{widget("callout-1", "callout", std::nullopt, true,
                               {{"text", "agent text"}, {"max_lines", "2"}}),
                        widget("callout-2", "callout", std::nullopt, true, {{"text", "agent text"}}),
                        widget("callout-3", "callout"),
                        widget("peek", "calendar_peek", std::nullopt, true,
                               {{"calendar_event_title", "Agent's meeting"},
                                {"calendar_event_starts_at", "2020-01-01T00:00:00Z"}})}},
            {"extra", "kept"}};
        const std::map<QString, CalloutState::Content> contents{
            {"callout-1", CalloutState::Content::makeText("Live now")},
            {"callout-3", CalloutState::Content::makeImage(QByteArray(100, '\xAB'))}};

        const QJsonObject withCallouts = injectCalloutState(agent, contents);
        QCOMPARE(withCallouts.value("extra").toString(), QStringLiteral("kept"));
        QCOMPARE(settingsOf(withCallouts, 0), (QJsonObject{{"text", "Live now"}, {"max_lines", "2"}}));
        QCOMPARE(settingsOf(withCallouts, 1), QJsonObject{}); // empty slot: nothing of the agent's
        QCOMPARE(settingsOf(withCallouts, 2),
                 (QJsonObject{{"image_b64", QString::fromLatin1(QByteArray(100, '\xAB').toBase64())}}));
        QVERIFY(!settingsOf(withCallouts, 2).value("image_b64").toString().contains('\n'));

        const QDateTime start(QDate(2026, 3, 2), QTime(15, 30, 0, 250), QTimeZone(3600));
        const QJsonObject withPeek = injectCalendarPeekState(withCallouts, "Design review", start);
        QCOMPARE(settingsOf(withPeek, 3),
                 (QJsonObject{{"calendar_event_title", "Design review"},
                              {"calendar_event_starts_at", "2026-03-02T14:30:00Z"}}));
        const QJsonObject noMeeting = injectCalendarPeekState(withCallouts, "", std::nullopt);
        QCOMPARE(settingsOf(noMeeting, 3), QJsonObject{});

        // A document without a "widgets" array of objects passes unchanged.
        const QJsonObject odd{{"widgets", QJsonArray{1, "two"}}};
        QCOMPARE(injectCalloutState(odd, contents), odd);
        QCOMPARE(injectCalendarPeekState(odd, "x", start), odd);
    }

    void publicDocumentHoldsOnlyPublicWidgets()
    {
        const QJsonObject agent{
            {"widgets", QJsonArray{widget("card", "name_card", "public", true, {{"name", "Ada"}}),
                                   widget("timer", "pomodoro", "private"),
                                   widget("callout-1", "callout", std::nullopt, true, {{"text", "agent"}}),
                                   widget("stock", "stock_quote", std::nullopt, false),
                                   widget("ai", "ai_prompt", "private", true,
                                          {{"provider", "openai"}, {"model", "gpt"}}),
                                   widget("ai2", "ai_prompt", "private", true, {{"provider", "other"}})}},
            {"hud_layout", "movable"},
            {"prefer_high_res", false},
            {"user_id", "u-7"},
            {"user_email", "ada@example.com"},
            {"loadouts", QJsonArray{loadout("None", "zzz", {})}}};
        LiveContent live;
        live.calloutSlots = {{"callout-1", CalloutState::Content::makeText("From the app")}};
        live.meetingTitle = "Standup";
        live.preferHighRes = true;

        const auto publication = preparePublication(agent, live);
        QVERIFY(publication);
        QCOMPARE(ids(publication->privateWidgets), (QStringList{"timer", "ai", "ai2"}));
        QCOMPARE(ids(publication->publicWidgets), (QStringList{"card", "callout-1", "stock"}));
        QCOMPARE(publication->layout, HudLayout{HudLayout::movable});
        QCOMPARE(int(publication->loadoutOutcome), int(LoadoutOutcome::NoMatch));
        QVERIFY(publication->briefing);
        QCOMPARE(publication->briefing->provider, QStringLiteral("openai"));
        QCOMPARE(publication->briefing->model, QStringLiteral("gpt"));
        QCOMPARE(publication->userID, QStringLiteral("u-7"));
        QCOMPARE(publication->userEmail, QStringLiteral("ada@example.com"));
        QCOMPARE(publication->enabledKinds,
                 (QStringList{"name_card", "pomodoro", "callout", "ai_prompt", "ai_prompt"}));

        const QJsonObject sent = QJsonDocument::fromJson(publication->publicDocument).object();
        QCOMPARE(QStringList(sent.keys()), (QStringList{"prefer_high_res", "widgets"}));
        QCOMPARE(sent.value("prefer_high_res"), QJsonValue(true));
        const QJsonArray sentWidgets = sent.value("widgets").toArray();
        QCOMPARE(sentWidgets.size(), 3);
        QCOMPARE(settingsOf(sent, 1).value("text").toString(), QStringLiteral("From the app"));
        QVERIFY(!publication->publicDocument.contains("timer"));
        QVERIFY(!publication->publicDocument.contains("openai"));
    }

    void briefingChoiceComesFromTheFirstEnabledAIWidget()
    {
        LiveContent live;
        auto publication = preparePublication(
            {{"widgets", QJsonArray{widget("off", "ai_prompt", "private", false, {{"provider", "x"}}),
                                    widget("on", "ai_prompt", "private", true, {{"model", "m"}})}}},
            live);
        QVERIFY(publication && publication->briefing);
        QVERIFY(!publication->briefing->provider); // absent: the stored provider is removed
        QCOMPARE(publication->briefing->model, QStringLiteral("m"));
        QVERIFY(!publication->userID);

        publication = preparePublication(
            {{"widgets", QJsonArray{widget("off", "ai_prompt", "private", false)}}, {"user_id", ""}}, live);
        QVERIFY(publication);
        QVERIFY(!publication->briefing);
        QVERIFY(!publication->userID);
    }

    void undecodableConfigurationIsNotPublished()
    {
        std::vector<LogEntry> errors;
        Logger::setTestSink([&](const LogEntry& e) {
            if (e.level == LogLevel::Error)
                errors.push_back(e);
        });
        // A loadout without user_id fails the whole document.
        QJsonObject broken = loadout("Sales", "sales", {"timer"});
        broken.remove("user_id");
        const QJsonObject agent{{"widgets", QJsonArray{widget("timer", "pomodoro", "private")}},
                                {"loadouts", QJsonArray{broken}}};
        const auto publication = preparePublication(agent, LiveContent());
        Logger::setTestSink(nullptr);
        QVERIFY(!publication);
        QCOMPARE(errors.size(), size_t(1));
        QCOMPARE(errors[0].category, QStringLiteral("AgentConfigListener"));
        QVERIFY(errors[0].message.startsWith("Failed to decode enriched config into WidgetConfigFile"));
    }

    void privateWidgetsReachTheHUDOnly_data()
    {
        QTest::addColumn<bool>("cameraAccepts");
        QTest::newRow("published") << true;
        QTest::newRow("camera absent") << false;
    }
    void privateWidgetsReachTheHUDOnly()
    {
        QFETCH(bool, cameraAccepts);
        const QJsonObject agent{
            {"widgets", QJsonArray{widget("qr", "qr_code", "public", true, {{"url", "https://x"}}),
                                   widget("prompter", "teleprompter", "private"), widget("clock", "time")}},
            {"hud_layout", "freeform"}};
        const auto publication = preparePublication(agent, LiveContent());
        QVERIFY(publication);

        RecordingHUD hud;
        std::vector<QByteArray> written;
        std::vector<WidgetInfo> announced;
        int notifications = 0;
        ObserverToken token = NotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(kestrelonPublicWidgetsChanged), [&](const Notification& n) {
                ++notifications;
                announced = n.userInfo.value("publicWidgets").value<std::vector<WidgetInfo>>();
                QVERIFY(hud.calls.empty()); // the notification comes first
            });
        const bool ok = deliver(
            *publication,
            [&](const QByteArray& data) {
                written.push_back(data);
                return cameraAccepts;
            },
            &hud);
        QCOMPARE(ok, cameraAccepts);
        QCOMPARE(written.size(), size_t(1));
        const auto sent = WidgetJSON::decodeWidgetConfigFile(written[0]);
        QVERIFY(sent);
        QCOMPARE(ids(sent->widgets), (QStringList{"qr", "clock"}));

        QTRY_COMPARE(hud.calls.size(), size_t(1));
        QCOMPARE(ids(hud.calls[0].first), QStringList{"prompter"});
        QCOMPARE(hud.calls[0].second, HudLayout{HudLayout::freeform});
        QCOMPARE(notifications, 1);
        QCOMPARE(ids(announced), (QStringList{"qr", "clock"}));
    }
};

QTEST_GUILESS_MAIN(AgentConfigHandlingTest)
#include "tst_agent_config_handling.moc"
