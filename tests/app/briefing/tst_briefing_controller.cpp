// The briefing controller against the fake cloud provider and the fake local model process,
// with the real meeting-history files.
#include "AIClient.h"
#include "APIKeyStore.h"
#include "BriefingAvailabilityStore.h"
#include "BriefingFixtures.h"
#include "BriefingPreference.h"
#include "BriefingWindow.h"
#include "BriefingWindowController.h"
#include "CloudPeer.h"
#include "CloseKeys.h"
#include "EnterInMessageBox.h"
#include "FeatureCounterStore.h"
#include "LocalAIModelPreference.h"
#include "LocalChatPromptComposer.h"
#include "LocalModelStops.h"
#include "MLSupervisor.h"
#include "MeetingHistoryStore.h"
#include "MeetingPreference.h"
#include "MeetingResourcePlanner.h"
#include "PrivateHome.h"
#include "core/NotificationCenter.h"
#include "keychain/InMemoryKeychainBackend.h"
#include "keychain/Keychain.h"
#include "text/TextView.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace briefingfixtures;

namespace {

const QString kReply =
    QStringLiteral("### What this meeting is about\nRenewal pricing and the SSO rollout.\n\n"
                   "---FOLLOW-UPS---\n- Draft an opening line\n2) Suggest questions for Priya\n"
                   "* Summarize the deck\n- A fourth one");
const QString kReplyBody =
    QStringLiteral("### What this meeting is about\nRenewal pricing and the SSO rollout.");
const QStringList kReplyFollowUps{"Draft an opening line", "Suggest questions for Priya",
                                  "Summarize the deck"};

QString screenshotDir()
{
    const QString dir = QDir::currentPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir;
}

QHash<QString, qint64> counters()
{
    return FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
}

QString bodyText(BriefingWindowController& controller)
{
    return controller.window() ? controller.window()->textView->attributedText().string() : QString();
}

CalendarEvent otherMeeting()
{
    CalendarEvent e;
    e.id = QStringLiteral("evt-design-3");
    e.title = QStringLiteral("Design review");
    e.startsAt = utc("2025-03-10T17:00:00Z");
    e.endsAt = utc("2025-03-10T17:30:00Z");
    return e;
}

// The earlier sessions of the renewal sync, appended in the order they happened.
void writeRenewalHistory()
{
    MeetingHistoryEntry kickoff;
    kickoff.date = utc("2025-02-17T16:00:00Z");
    kickoff.eventTitle = QStringLiteral("Acme renewal sync");
    kickoff.draftText = QStringLiteral("Kick-off.");
    MeetingHistoryEntry blank = kickoff;
    blank.date = utc("2025-02-24T16:00:00Z");
    blank.draftText = QStringLiteral(" ");
    blank.actionItems = {QStringLiteral(" ")};
    MeetingHistoryEntry pricing = kickoff;
    pricing.date = utc("2025-03-03T16:00:00Z");
    pricing.draftText = QStringLiteral("Hi all, thanks for the pricing call.\nNext steps below.");
    pricing.topicSummary = QStringLiteral("  Discussed pricing tiers.\n");
    pricing.actionItems = {QStringLiteral("Send revised quote"), QStringLiteral("  "),
                           QStringLiteral("Confirm SSO date")};
    for (const MeetingHistoryEntry& entry : {kickoff, blank, pricing})
        MeetingHistoryStore::appendEntry(entry);
}

} // namespace

// A local model process of tests/peers/fake-ml behind its own supervisor and container.
struct FakeLlama
{
    QTemporaryDir dir;
    std::unique_ptr<MLSupervisor> supervisor;
    QString log;

    void start(const QByteArray& mode, const QByteArray& text, bool withModel = true,
               const QByteArray& failKinds = {})
    {
        const QString bin = dir.path() + QStringLiteral("/bin");
        const QString container = dir.path() + QStringLiteral("/container");
        const QString models = dir.path() + QStringLiteral("/models");
        QDir().mkpath(bin);
        QDir().mkpath(container);
        QFile::setPermissions(container,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile::link(QStringLiteral(FAKE_ML), bin + QStringLiteral("/kestrelon-ml-llama"));
        if (withModel) {
            const auto c = LocalAIModelPreference::current();
            const QString modelDir = models + QLatin1Char('/') + LocalAIModelPreference::rawValue(c);
            QDir().mkpath(modelDir);
            QFile model(modelDir + QLatin1Char('/') + LocalAIModelPreference::modelFile(c));
            model.open(QIODevice::WriteOnly);
            model.write("gguf");
        }
        log = dir.path() + QStringLiteral("/requests.log");
        qputenv("KESTRELON_FAKE_ML_SOCKET_DIR", QFile::encodeName(container));
        qputenv("KESTRELON_FAKE_ML_LOG", QFile::encodeName(log));
        qputenv("KESTRELON_FAKE_ML_MODEL_ROOT", QFile::encodeName(models));
        qputenv("KESTRELON_FAKE_ML_MODE", mode);
        qputenv("KESTRELON_FAKE_ML_GENERATE_TEXT", text);
        qputenv("KESTRELON_FAKE_ML_FAIL_KINDS", failKinds);
        MLSupervisor::Options options;
        options.executableDirectory = bin;
        options.container = [container]() -> std::optional<QString> { return container; };
        supervisor = std::make_unique<MLSupervisor>(MLSupervisor::Binary::llama, options);
        BriefingWindowController::setLocalModelForTesting(supervisor.get());
    }
    ~FakeLlama() { BriefingWindowController::setLocalModelForTesting(nullptr); }

    // The payloads of the requests of one kind it received.
    QList<QJsonObject> requests(const QByteArray& kind) const
    {
        QList<QJsonObject> out;
        QFile f(log);
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (!line.startsWith(kind + ' '))
                continue;
            const QJsonObject envelope =
                QJsonDocument::fromJson(line.mid(line.lastIndexOf(" {") + 1)).object();
            out << QJsonDocument::fromJson(
                       QByteArray::fromBase64(envelope.value("payload").toString().toLatin1()))
                       .object();
        }
        return out;
    }
};

struct Injection
{
    QString eventID;
    QString body;
    QStringList followUps;
};

class TstBriefingController : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    std::shared_ptr<platform::InMemoryKeychainBackend> m_keychain;
    std::unique_ptr<CloudPeer> m_peer;
    QList<Injection> m_injected;

    // A cloud peer whose "scripted" answer is the text.
    void startPeer(const QString& reply)
    {
        if (m_peer)
            m_peer->stop();
        qputenv("KESTRELON_FAKE_CLOUD_REPLY", reply.toUtf8());
        m_peer = std::make_unique<CloudPeer>();
        QVERIFY(m_peer->start());
        useVariant(QStringLiteral("scripted"));
    }
    void useVariant(const QString& variant)
    {
        AIClientFactory::setEndpointForTesting("anthropic",
                                               QUrl(m_peer->base() + u'/' + variant + "/v1/messages"));
        AIClientFactory::setEndpointForTesting(
            "openai", QUrl(m_peer->base() + u'/' + variant + "/v1/chat/completions"));
    }
    QJsonObject lastRequestBody()
    {
        const QJsonArray requests = m_peer->requests();
        if (requests.isEmpty())
            return {};
        return QJsonDocument::fromJson(requests.last().toObject().value("body").toString().toUtf8()).object();
    }
    std::unique_ptr<BriefingWindowController> makeController(platform::Clock& clock)
    {
        auto controller = std::make_unique<BriefingWindowController>(clock);
        controller->onAskFollowUp = [this](const CalendarEvent& event, const QString& body,
                                           const QStringList& f) {
            m_injected << Injection{event.id, body, f};
        };
        controller->confirmClearHistory = [](const QString&, const QString&) { return false; };
        return controller;
    }

private slots:
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        platform::panels::Panel::setAnimationsEnabled(false);
        m_keychain = std::make_shared<platform::InMemoryKeychainBackend>();
        platform::Keychain::setBackendForTesting(m_keychain);
        BriefingWindow::setURLOpenerForTesting([](const QUrl&) { return true; });
    }
    void cleanupTestCase()
    {
        if (m_peer)
            m_peer->stop();
        platform::Keychain::setBackendForTesting(nullptr);
    }
    void init()
    {
        PrivateHome::clearDefaults();
        MeetingHistoryStore::clearAllHistory();
        QVERIFY(APIKeyStore::set(QStringLiteral("sk-ant-test"), QStringLiteral("anthropic")));
        MeetingPreference::setMeetingHistoryEnabled(true);
        counters();
        m_injected.clear();
    }

    // The renewal sync with its earlier sessions: the golden prompt goes out, the answer streams
    // into the panel, the finished briefing and its follow-ups go to the assistant once.
    void cloudBriefingStreamsWithHistory()
    {
        writeRenewalHistory();
        startPeer(kReply);
        platform::ManualClock clock(renewalNow());
        auto controller = makeController(clock);
        const CalendarEvent event = renewalSync();
        BriefingAvailabilityStore::shared().markAvailable(event);

        controller->showBriefing(event);
        BriefingWindow* window = controller->window();
        QVERIFY(window && window->panel->isVisible());
        QCOMPARE(bodyText(*controller), QStringLiteral("Drafting briefing…"));
        QVERIFY(window->clearHistoryEnabled);
        QVERIFY(!window->recurringHistoryLabel->isHidden());
        QCOMPARE(window->recurringHistoryLabel->text(),
                 QStringLiteral(
                     "Previously discussed (3 sessions):\n"
                     "  Mar 3 — Send revised quote;    + 1 more\n    Hi all, thanks for the pricing call.\n"
                     "  Feb 24 —  \n    (no draft saved)\n"
                     "  Feb 17 — (no open action items)\n    Kick-off."));
        QVERIFY(window->joinButton->isHidden());

        QTRY_COMPARE(m_injected.size(), 1);
        QCOMPARE(m_injected[0].eventID, event.id);
        QCOMPARE(m_injected[0].body, kReplyBody);
        QCOMPARE(m_injected[0].followUps, kReplyFollowUps);
        QCOMPARE(controller->briefingBuffer(), kReply);
        QVERIFY(bodyText(*controller).contains(QStringLiteral("Renewal pricing and the SSO rollout.")));
        QVERIFY(!bodyText(*controller).contains(QStringLiteral("FOLLOW-UPS")));
        QVERIFY(!window->askFollowUpButton->isHidden());
        QTRY_VERIFY(!controller->isStreaming());

        const QJsonObject body = lastRequestBody();
        QCOMPARE(body.value("model").toString(), QStringLiteral("claude-haiku-4-5"));
        QCOMPARE(body.value("system").toArray()[0].toObject().value("text").toString(),
                 BriefingComposer::systemPrompt());
        const QJsonArray messages = body.value("messages").toArray();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].toObject().value("content").toArray()[0].toObject().value("text").toString(),
                 golden(QStringLiteral("briefing_user_message.txt")));

        const auto counts = counters();
        QCOMPARE(counts.value("briefing_fires"), 1);
        QCOMPARE(counts.value("briefing_auto_injected"), 1);
        window->panel->resize(480, 360);
        QVERIFY(window->panel->grab().save(screenshotDir() + QStringLiteral("/briefing-ai-cloud.png")));

        // Ask follow-up after the hand-off only closes the briefing and its availability.
        window->askFollowUpButton->click();
        QCOMPARE(m_injected.size(), 1);
        QVERIFY(!controller->window());
        QVERIFY(!controller->activeEventID());
        QVERIFY(BriefingAvailabilityStore::shared().currentEvents().isEmpty());
    }

    // Meeting A's stream never reaches B's briefing: A's connection closes when B opens, its
    // text and its end stay out of B's panel and hand-off. A's Join still names A.
    void streamOfANeverLandsInB()
    {
        startPeer(kReply);
        useVariant(QStringLiteral("hold"));
        platform::ManualClock clock(renewalNow());
        auto controller = makeController(clock);
        const CalendarEvent a = renewalSync();
        controller->showBriefing(a);
        QTRY_COMPARE(controller->briefingBuffer(), QStringLiteral("first"));
        controller->window()->onJoinClicked();
        QCOMPARE(controller->userJoinedEventID(), std::optional<QString>(a.id));
        platform::NotificationCenter::defaultCenter().post(
            kestrelonMeetingResourceWarning, {{QStringLiteral("message"), QStringLiteral("Low memory")}});
        QVERIFY(!controller->window()->memoryWarningLabel->isHidden());

        useVariant(QStringLiteral("scripted"));
        const CalendarEvent b = otherMeeting();
        BriefingWindow* window = controller->window();
        controller->showBriefing(b);
        QCOMPARE(controller->window(), window);
        QCOMPARE(bodyText(*controller), QStringLiteral("Drafting briefing…"));
        QVERIFY(window->titleField->text().startsWith(QStringLiteral("PRE-MEETING BRIEFING · IN ")));
        QVERIFY(window->memoryWarningLabel->isHidden());
        QTRY_VERIFY(m_peer->disconnects().toVariantList().contains(QStringLiteral("/hold/v1/messages")));
        QTRY_COMPARE(m_injected.size(), 1);
        QCOMPARE(m_injected[0].eventID, b.id);
        QCOMPARE(m_injected[0].body, kReplyBody);
        QVERIFY(!bodyText(*controller).contains(QStringLiteral("first")));
        QCOMPARE(controller->briefingBuffer(), kReply);
        QTest::qWait(200);
        QCOMPARE(m_injected.size(), 1);

        // The Join was A's: B's briefing closes with the next background phase.
        controller->handlePhaseChange(MeetingPhase::background);
        QVERIFY(!controller->window());
    }

    // Opening the same event again changes nothing, also after a failure; only a new opening
    // after closing asks again.
    void sameEventTwiceAfterFailure()
    {
        startPeer(kReply);
        useVariant(QStringLiteral("status-401"));
        platform::ManualClock clock(renewalNow());
        auto controller = makeController(clock);
        controller->showBriefing(renewalSync());
        QTRY_COMPARE(bodyText(*controller),
                     QStringLiteral("Couldn't reach your AI provider. Check your API key in "
                                    "Settings → API Keys and try again."));
        const int asked = m_peer->requests().size();
        controller->showBriefing(renewalSync());
        QTest::qWait(100);
        QCOMPARE(m_peer->requests().size(), asked);
        QVERIFY(bodyText(*controller).startsWith(QStringLiteral("Couldn't reach")));
        QVERIFY(m_injected.isEmpty());
        controller->dismiss();
        controller->showBriefing(renewalSync());
        QTRY_COMPARE(m_peer->requests().size(), asked + 1);
    }

    // Endings that are not a finished briefing: an error after some text keeps the text and
    // hands nothing over by itself; an answer without any text says so instead of drafting on.
    void streamEndsWithoutBriefing_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QString>("shown");
        QTest::newRow("error after text") << kReply << "error-event"
                                          << "partial";
        QTest::newRow("empty answer")
            << ""
            << "scripted"
            << "Your AI provider sent back an empty briefing. Try again in a moment.";
    }
    void streamEndsWithoutBriefing()
    {
        QFETCH(QString, reply);
        QFETCH(QString, variant);
        QFETCH(QString, shown);
        startPeer(reply);
        useVariant(variant);
        platform::ManualClock clock(renewalNow());
        auto controller = makeController(clock);
        controller->showBriefing(renewalSync());
        QTRY_VERIFY(!controller->isStreaming());
        QCOMPARE(bodyText(*controller), shown);
        QVERIFY(m_injected.isEmpty());
        QVERIFY(controller->window()->askFollowUpButton->isHidden());
        QCOMPARE(counters().value("briefing_auto_injected"), 0);
        // Asking hands over what arrived, as the user sees it.
        controller->window()->onAskFollowUp();
        QCOMPARE(m_injected.size(), 1);
        QCOMPARE(m_injected[0].body, reply.isEmpty() ? QString() : QStringLiteral("partial"));
        QVERIFY(!controller->window());
    }

    // The ask button shows once the body is longer than 15 characters.
    void askButtonThreshold_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("shown");
        QTest::newRow("15") << "123456789012345" << false;
        QTest::newRow("16") << "1234567890123456" << true;
        QTest::newRow("15 with emoji") << "12345678901234👩‍💻" << false;
    }
    void askButtonThreshold()
    {
        QFETCH(QString, reply);
        QFETCH(bool, shown);
        startPeer(reply);
        platform::ManualClock clock(renewalNow());
        auto controller = makeController(clock);
        controller->showBriefing(renewalSync());
        QTRY_COMPARE(m_injected.size(), 1);
        QCOMPARE(controller->window()->askFollowUpButton->isHidden(), !shown);
    }

    void providerAndModel_data()
    {
        QTest::addColumn<std::optional<QString>>("provider");
        QTest::addColumn<std::optional<QString>>("model");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("sentModel");
        QTest::addColumn<QString>("placeholder");
        using S = std::optional<QString>;
        QTest::newRow("defaults") << S() << S() << "/scripted/v1/messages"
                                  << "claude-haiku-4-5"
                                  << "";
        QTest::newRow("openai default model") << S("openai") << S("") << "/scripted/v1/chat/completions"
                                              << "gpt-5-mini"
                                              << "";
        QTest::newRow("stored model") << S("anthropic") << S("claude-sonnet-4-6") << "/scripted/v1/messages"
                                      << "claude-sonnet-4-6"
                                      << "";
        QTest::newRow("empty provider") << S("") << S() << ""
                                        << ""
                                        << "Provider  not supported. Switch in dashboard.";
        QTest::newRow("unknown provider") << S("gemini") << S() << ""
                                          << ""
                                          << "Provider gemini not supported. Switch in dashboard.";
    }
    void providerAndModel()
    {
        QFETCH(std::optional<QString>, provider);
        QFETCH(std::optional<QString>, model);
        QFETCH(QString, path);
        QFETCH(QString, sentModel);
        QFETCH(QString, placeholder);
        QVERIFY(APIKeyStore::set(QStringLiteral("sk-openai-test"), QStringLiteral("openai")));
        startPeer(kReply);
        BriefingPreference::setLastKnownProvider(provider);
        BriefingPreference::setLastKnownModel(model);
        platform::ManualClock clock(renewalNow());
        auto controller = makeController(clock);
        controller->showBriefing(renewalSync());
        QCOMPARE(counters().value("briefing_fires"), 1);
        if (!placeholder.isEmpty()) {
            QCOMPARE(bodyText(*controller), placeholder);
            QVERIFY(!controller->isStreaming());
            QTest::qWait(100);
            QVERIFY(m_peer->requests().isEmpty());
            return;
        }
        QTRY_COMPARE(m_injected.size(), 1);
        const QJsonObject request = m_peer->requests().last().toObject();
        QCOMPARE(request.value("path").toString(), path);
        QCOMPARE(QJsonDocument::fromJson(request.value("body").toString().toUtf8())
                     .object()
                     .value("model")
                     .toString(),
                 sentModel);
    }

    // With the local-AI switch on, the local model writes the whole briefing at once.
    void localModelBriefing()
    {
        writeRenewalHistory();
        MeetingPreference::setLocalAIEnabled(true);
        FakeLlama llama;
        llama.start("normal", ("  \n" + kReply + "\n ").toUtf8());
        platform::ManualClock clock(renewalNow());
        auto controller = makeController(clock);
        const CalendarEvent event = renewalSync();
        controller->showBriefing(event);
        QCOMPARE(bodyText(*controller), QStringLiteral("Drafting briefing…"));
        QTRY_COMPARE(m_injected.size(), 1);
        QCOMPARE(m_injected[0].body, kReplyBody);
        QCOMPARE(m_injected[0].followUps, kReplyFollowUps);
        QCOMPARE(controller->briefingBuffer(), kReply);
        QVERIFY(!controller->window()->askFollowUpButton->isHidden());

        const QList<QJsonObject> generates = llama.requests("generate");
        QCOMPARE(generates.size(), 1);
        const QJsonObject g = generates[0];
        const BriefingComposer::Prompt prompt =
            BriefingComposer::compose(event,
                                      {{utc("2025-03-03T16:00:00Z"),
                                        QStringLiteral("  Discussed pricing tiers.\n"),
                                        {"Send revised quote", "  ", "Confirm SSO date"}},
                                       {utc("2025-02-24T16:00:00Z"), QStringLiteral(" "), {" "}},
                                       {utc("2025-02-17T16:00:00Z"), QStringLiteral("Kick-off."), {}}},
                                      renewalNow());
        QCOMPARE(g.value("prompt").toString(),
                 LocalChatPromptComposer::compose(prompt.messages, prompt.systemPrompt));
        QCOMPARE(g.value("max_tokens").toInt(), 1024);
        QCOMPARE(float(g.value("temperature").toDouble()), 0.4f);
        QCOMPARE(float(g.value("min_p").toDouble()), 0.05f);
        QCOMPARE(g.value("seed").toInt(), 0);
        QCOMPARE(g.value("n_ctx").toInt(), 16384);
        QCOMPARE(g.value("stop").toArray(), QJsonArray{"<|im_end|>"});
        QVERIFY(g.value("model_path")
                    .toString()
                    .endsWith(LocalAIModelPreference::modelFile(LocalAIModelPreference::current())));
        const auto counts = counters();
        QCOMPARE(counts.value("briefing_local_fires"), 1);
        QCOMPARE(counts.value("briefing_auto_injected"), 1);
        QVERIFY(controller->window()->panel->grab().save(screenshotDir() +
                                                         QStringLiteral("/briefing-ai-local.png")));
    }

    void localModelFailures_data()
    {
        QTest::addColumn<bool>("withModel");
        QTest::addColumn<QByteArray>("failKinds");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("generates");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("stopped"); // the model is stopped after crashing the process
        const QString notReady =
            QStringLiteral("On-device AI isn't ready yet. Open Settings → Privacy → Local AI to "
                           "download or enable the model.");
        const QString failed =
            QStringLiteral("On-device AI couldn't finish the briefing. Try again in a moment, or "
                           "switch to a cloud provider in the dashboard.");
        QTest::newRow("model not downloaded")
            << false << QByteArray() << QByteArray("x") << 0 << notReady << false;
        QTest::newRow("model status error")
            << true << QByteArray("model_status") << QByteArray("x") << 0 << notReady << false;
        QTest::newRow("generate error")
            << true << QByteArray("generate") << QByteArray("x") << 1 << failed << false;
        QTest::newRow("empty generation")
            << true << QByteArray() << QByteArray(" \n ") << 1 << failed << false;
        // Trying again cannot help: the briefing says why and what lifts the stop.
        QTest::newRow("model stopped")
            << true << QByteArray() << QByteArray("x") << 0
            << QStringLiteral(
                   "On-device AI stopped using this model: kestrelon-ml-llama was killed by SIGILL 3 "
                   "times in a row on this model. Restart kestrelon, choose another model in "
                   "Settings → Privacy → Local AI, or switch providers in the dashboard.")
            << true;
    }
    void localModelFailures()
    {
        QFETCH(bool, withModel);
        QFETCH(QByteArray, failKinds);
        QFETCH(QByteArray, text);
        QFETCH(int, generates);
        QFETCH(QString, shown);
        QFETCH(bool, stopped);
        MeetingPreference::setLocalAIEnabled(true);
        FakeLlama llama;
        llama.start("normal", text, withModel, failKinds);
        LocalModelStops::Stop stop;
        stop.program = QStringLiteral("kestrelon-ml-llama");
        stop.modelPath = llama.dir.path() + QStringLiteral("/models/") +
                         LocalAIModelPreference::rawValue(LocalAIModelPreference::current()) + u'/' +
                         LocalAIModelPreference::modelFile(LocalAIModelPreference::current());
        stop.crashes = LocalModelStops::crashLimit;
        stop.signal = QStringLiteral("SIGILL");
        stop.executable = llama.dir.path() + QStringLiteral("/bin/kestrelon-ml-llama");
        if (stopped)
            LocalModelStops::shared().stop(stop);
        const auto lift = qScopeGuard([&] { LocalModelStops::shared().lift(stop.modelPath); });
        platform::ManualClock clock(renewalNow());
        auto controller = makeController(clock);
        controller->showBriefing(renewalSync());
        QTRY_COMPARE(bodyText(*controller), shown);
        controller->waitForLocalRequests();
        QCOMPARE(llama.requests("generate").size(), generates);
        QVERIFY(m_injected.isEmpty());
        QCOMPARE(counters().value("briefing_local_fires"), 0);
    }

    // Closing while the model is asked for its status spares the generation; nothing lands.
    void localBriefingClosedEarly()
    {
        MeetingPreference::setLocalAIEnabled(true);
        FakeLlama llama;
        llama.start("normal", kReply.toUtf8());
        platform::ManualClock clock(renewalNow());
        auto controller = makeController(clock);
        controller->showBriefing(renewalSync());
        controller->dismiss();
        controller->waitForLocalRequests();
        QCOMPARE(llama.requests("model_status").size(), 1);
        QCOMPARE(llama.requests("generate").size(), 0);
        QTest::qWait(100);
        QVERIFY(!controller->window());
        QVERIFY(m_injected.isEmpty());
    }

    void phaseChanges_data()
    {
        QTest::addColumn<bool>("joined");
        QTest::addColumn<MeetingPhase>("phase");
        QTest::addColumn<bool>("open");
        QTest::newRow("joined, background") << true << MeetingPhase::background << true;
        QTest::newRow("joined, foreground") << true << MeetingPhase::foreground << true;
        QTest::newRow("joined, post-meeting") << true << MeetingPhase::postMeeting << true;
        QTest::newRow("joined, idle") << true << MeetingPhase::idle << false;
        QTest::newRow("not joined, foreground") << false << MeetingPhase::foreground << false;
        QTest::newRow("not joined, pre-meeting") << false << MeetingPhase::preMeeting << false;
    }
    void phaseChanges()
    {
        QFETCH(bool, joined);
        QFETCH(MeetingPhase, phase);
        QFETCH(bool, open);
        platform::ManualClock clock(renewalNow());
        auto controller = makeController(clock);
        controller->showDenseBriefing(BriefingContextBuilder::build(renewalSync(), {}, {}, renewalNow()));
        QVERIFY(!controller->window()->joinButton->isHidden());
        if (joined)
            controller->window()->joinButton->click();
        controller->handlePhaseChange(phase);
        QCOMPARE(bool(controller->window()), open);
        QCOMPARE(controller->userJoinedEventID().has_value(), open);
        if (open) {
            controller->handlePhaseChange(MeetingPhase::idle);
            QVERIFY(!controller->window());
            QVERIFY(!controller->userJoinedEventID());
        }
    }

    // A warning shows on the open panel only; one posted while none is open is not kept.
    void resourceWarning()
    {
        platform::ManualClock clock(renewalNow());
        auto controller = makeController(clock);
        auto& center = platform::NotificationCenter::defaultCenter();
        center.post(kestrelonMeetingResourceWarning,
                    {{QStringLiteral("message"), QStringLiteral("Low memory")}});
        const BriefingContext context = BriefingContextBuilder::build(renewalSync(), {}, {}, renewalNow());
        controller->showDenseBriefing(context);
        QLabel* label = controller->window()->memoryWarningLabel;
        QVERIFY(label->isHidden());
        center.post(kestrelonMeetingResourceWarning,
                    {{QStringLiteral("message"), QStringLiteral("Low memory")}});
        QVERIFY(!label->isHidden());
        QCOMPARE(label->text(), QStringLiteral("Low memory"));
        center.post(kestrelonMeetingResourceWarning, {{QStringLiteral("message"), 42}});
        QVERIFY(label->isHidden());
        const auto counts = counters();
        QCOMPARE(counts.value("briefing_fires_dense"), 1);
        controller->window()->closeButton->click();
        QVERIFY(!controller->window());
        QCOMPARE(counters().value("briefing_window_dismissed"), 1);
    }

    // Escape and Ctrl+W in the panel close it as its × does, also from its text.
    void closedByTheKeyboard_data() { addCloseKeyRows(); }
    void closedByTheKeyboard()
    {
        QFETCH(QKeySequence, keys);
        platform::ManualClock clock(renewalNow());
        auto controller = makeController(clock);
        counters();
        controller->showDenseBriefing(BriefingContextBuilder::build(renewalSync(), {}, {}, renewalNow()));
        QWidget* text = controller->window()->textView;
        text->setFocus();
        QTest::keySequence(text, keys);
        QVERIFY(!controller->window());
        QCOMPARE(counters().value("briefing_window_dismissed"), 1);
    }

    // Clearing asks first; once confirmed the history goes and the briefing starts again
    // without earlier sessions.
    void clearHistoryRestartsBriefing()
    {
        writeRenewalHistory();
        startPeer(kReply);
        platform::ManualClock clock(renewalNow());
        auto controller = makeController(clock);
        QStringList asked;
        bool answer = false;
        controller->confirmClearHistory = [&](const QString& message, const QString& informative) {
            asked << message << informative;
            return answer;
        };
        const CalendarEvent event = renewalSync();
        controller->showBriefing(event);
        QTRY_COMPARE(m_injected.size(), 1);
        std::unique_ptr<QMenu> menu(controller->window()->makeOptionsMenu());
        menu->actions()[0]->trigger();
        QCOMPARE(asked, (QStringList{
                            "Clear history for this recurring meeting?",
                            "Deletes all saved entries (drafts, action items, transcripts, topic summaries) "
                            "for \"Acme renewal sync\". The current briefing will re-stream without "
                            "prior-session context. Cannot be undone."}));
        QVERIFY(MeetingHistoryStore::hasHistory(event.title));
        QCOMPARE(m_peer->requests().size(), 1);
        // Enter in the controller's own alert keeps the history: Cancel is its default.
        {
            BriefingWindowController fresh(clock);
            EnterInMessageBox enter;
            QVERIFY(!fresh.confirmClearHistory(asked[0], asked[1]));
            QCOMPARE(*enter.defaultButton, QStringLiteral("Cancel"));
        }

        answer = true;
        menu.reset(controller->window()->makeOptionsMenu());
        menu->actions()[0]->trigger();
        QVERIFY(!MeetingHistoryStore::hasHistory(event.title));
        QCOMPARE(bodyText(*controller), QStringLiteral("Drafting briefing…"));
        QVERIFY(!controller->window()->clearHistoryEnabled);
        QVERIFY(controller->window()->recurringHistoryLabel->isHidden());
        QTRY_COMPARE(m_injected.size(), 2);
        const QString sent = lastRequestBody()
                                 .value("messages")
                                 .toArray()[0]
                                 .toObject()
                                 .value("content")
                                 .toArray()[0]
                                 .toObject()
                                 .value("text")
                                 .toString();
        QVERIFY(sent.startsWith(QStringLiteral("Meeting starting in ~12 minutes:")));
    }

    // A context briefing for another meeting in the same panel drops the clear-history item
    // and the earlier-sessions line of the meeting shown before.
    void contextBriefingForgetsPreviousMeetingsHistory()
    {
        writeRenewalHistory();
        startPeer(kReply);
        platform::ManualClock clock(renewalNow());
        auto controller = makeController(clock);
        controller->confirmClearHistory = [](const QString&, const QString&) { return true; };
        controller->showBriefing(renewalSync());
        QVERIFY(controller->window()->clearHistoryEnabled);
        controller->showDenseBriefing(BriefingContextBuilder::build(otherMeeting(), {}, {}, renewalNow()));
        BriefingWindow* window = controller->window();
        QVERIFY(!window->clearHistoryEnabled);
        QVERIFY(window->recurringHistoryLabel->isHidden());
        QVERIFY(window->askFollowUpButton->isHidden());
        QVERIFY(!window->onAskFollowUp);
        std::unique_ptr<QMenu> menu(window->makeOptionsMenu());
        menu->actions()[0]->trigger();
        window->clearHistoryEnabled = true; // even forced, no callback of the old meeting is left
        window->clearHistoryClicked();
        QVERIFY(MeetingHistoryStore::hasHistory(renewalSync().title));
        QCOMPARE(controller->activeEventID(), std::optional<QString>(otherMeeting().id));
        QTest::qWait(200);
        QVERIFY(m_injected.isEmpty());
    }

    // History switched off: no earlier sessions in the prompt or the panel, but the file is
    // there to clear.
    void historySwitchedOff()
    {
        writeRenewalHistory();
        MeetingPreference::setMeetingHistoryEnabled(false);
        startPeer(kReply);
        platform::ManualClock clock(renewalNow());
        auto controller = makeController(clock);
        controller->showBriefing(renewalSync());
        QVERIFY(controller->window()->recurringHistoryLabel->isHidden());
        QVERIFY(controller->window()->clearHistoryEnabled);
        QTRY_COMPARE(m_injected.size(), 1);
        const QString sent = lastRequestBody()
                                 .value("messages")
                                 .toArray()[0]
                                 .toObject()
                                 .value("content")
                                 .toArray()[0]
                                 .toObject()
                                 .value("text")
                                 .toString();
        QVERIFY(sent.startsWith(QStringLiteral("Meeting starting in ~12 minutes:")));
    }

    void recurringHistoryText_data()
    {
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QString>("draft");
        QTest::addColumn<QString>("text");
        const QString head = QStringLiteral("Previously discussed (1 session):\n  Mar 3 — ");
        QTest::newRow("one item") << QStringList{"Quote"} << "Thanks all" << head + "Quote\n    Thanks all";
        QTest::newRow("two items") << QStringList{"A", "B"} << "x" << head + "A; B\n    x";
        QTest::newRow("three items") << QStringList{"A", "B", "C"} << "x" << head + "A; B + 1 more\n    x";
        QTest::newRow("first line only")
            << QStringList() << "\n  Line one\nLine two" << head + "(no open action items)\n    Line one";
        QTest::newRow("80 characters kept") << QStringList() << QString(80, u'a')
                                            << head + "(no open action items)\n    " + QString(80, u'a');
        QTest::newRow("81 characters cut") << QStringList() << QString(81, u'a')
                                           << head + "(no open action items)\n    " + QString(77, u'a') + "…";
        QTest::newRow("no draft") << QStringList() << " \n "
                                  << head + "(no open action items)\n    (no draft saved)";
    }
    void recurringHistoryText()
    {
        QFETCH(QStringList, items);
        QFETCH(QString, draft);
        QFETCH(QString, text);
        BriefingHistory::Entry entry{utc("2025-03-03T16:00:00Z"), draft, items, std::nullopt};
        QCOMPARE(BriefingWindowController::recurringHistoryText({entry}), text);
    }
};

QTEST_MAIN(TstBriefingController)
#include "tst_briefing_controller.moc"
