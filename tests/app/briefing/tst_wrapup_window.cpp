#include "AIClient.h"
#include "APIKeyStore.h"
#include "ActionItemSender.h"
#include "ActionItemStore.h"
#include "BriefingPreference.h"
#include "CloseKeys.h"
#include "CloudPeer.h"
#include "FakeDesktopOpener.h"
#include "FeatureCounterStore.h"
#include "LocalAIModelPreference.h"
#include "LocalModelStops.h"
#include "MLSupervisor.h"
#include "MeetingHistoryStore.h"
#include "MeetingPreference.h"
#include "PreferenceNotifications.h"
#include "PrivateHome.h"
#include "SentimentStore.h"
#include "ShownText.h"
#include "TranscriptStore.h"
#include "WrapUpWindowController.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "keychain/InMemoryKeychainBackend.h"
#include "keychain/Keychain.h"
#include "panels/Panel.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <thread>

namespace {

const QString polishReply = QStringLiteral("Hi all,\n\nThe deck goes out Friday.\n\nBest,\n[Your name]");

ActionItem item(const QString& text, ActionItemSource source, const QString& meeting, bool done = false)
{
    ActionItem i;
    i.id = QUuid::createUuid();
    i.text = text;
    i.source = source;
    i.meetingID = meeting;
    i.done = done;
    return i;
}

CalendarEvent meeting(const QString& id, const QString& title)
{
    CalendarEvent e;
    e.id = id;
    e.title = title;
    e.startsAt = QDateTime(QDate(2025, 3, 4), QTime(10, 0), Qt::UTC);
    e.endsAt = e.startsAt.addSecs(1800);
    e.attendees = {Attendee{QStringLiteral("Bo"), QStringLiteral("bo@example.com")},
                   Attendee{QStringLiteral("Eve"), QStringLiteral("x,y@evil.example")},
                   Attendee{QStringLiteral("Dee"), QStringLiteral(" dee@example.com ")}};
    return e;
}

void saveShot(QWidget* widget, const QString& name)
{
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    widget->grab().save(QStringLiteral(SCREENSHOT_DIR "/") + name);
}

QJsonArray historyEntries(const QString& title)
{
    QFile f(MeetingHistoryStore::filePath(title));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object().value("entries").toArray();
}

} // namespace

class TestWrapUpWindow : public QObject
{
    Q_OBJECT

    PrivateHome m_home;
    std::shared_ptr<platform::InMemoryKeychainBackend> m_keychain;
    std::unique_ptr<ActionItemStore> m_items;
    platform::ManualClock m_clock;
    std::unique_ptr<TranscriptStore> m_transcript;
    SentimentTimelineStore m_sentiment;
    std::optional<QString> m_refining;
    std::unique_ptr<WrapUpWindowController> m_controller;
    std::unique_ptr<CloudPeer> m_peer;
    QList<QUrl> m_opened;
    int m_active = 0;
    platform::ObserverToken m_activeObserver;

    WrapUpWindowController::Services services(MLSupervisor* llama = nullptr)
    {
        WrapUpWindowController::Services s;
        s.transcript = m_transcript.get();
        s.actionItems = m_items.get();
        s.sentiment = &m_sentiment;
        s.clock = &m_clock;
        s.llama = llama;
        s.refinementInFlightEventID = [this] { return m_refining; };
        s.history.runInBackground = [](std::function<void()> work) { work(); };
        s.history.topicSummary = [](const QString&) { return std::optional<QString>("Topics"); };
        return s;
    }
    WrapUpWindow* win() { return m_controller->window(); }

    // The meeting of the scripted scenario has just ended: items captured, transcript final.
    void endMeeting()
    {
        m_items->save({item("Send the deck", ActionItemSource::manual, "evt-1"),
                       item("Old task", ActionItemSource::manual, "evt-1", true),
                       item("Other meeting's task", ActionItemSource::manual, "evt-2"),
                       item("Book the room", ActionItemSource::autoDetected, "evt-1")});
        m_transcript->appendFinal(QStringLiteral("We agreed the deck goes out Friday."), m_clock.now());
        m_transcript->appendFinal(QStringLiteral("Bo books the room."), m_clock.now());
    }
    void useCloud(const QString& variant, const QByteArray& reply = {})
    {
        qputenv("KESTRELON_FAKE_CLOUD_REPLY", reply);
        m_peer = std::make_unique<CloudPeer>();
        QVERIFY(m_peer->start());
        AIClientFactory::setEndpointForTesting("anthropic",
                                               QUrl(m_peer->base() + "/" + variant + "/v1/messages"));
        QVERIFY(APIKeyStore::set(QStringLiteral("sk-test"), QStringLiteral("anthropic")));
    }

    // The fake local model process; the 7B model file exists when asked.
    std::unique_ptr<MLSupervisor> fakeLlama(const QTemporaryDir& dir, bool modelPresent)
    {
        const QString bin = dir.path() + "/bin", container = dir.path() + "/group",
                      models = dir.path() + "/models";
        QDir().mkpath(bin);
        QDir().mkpath(container);
        QFile::setPermissions(container, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::link(QStringLiteral(FAKE_ML), bin + "/kestrelon-ml-llama");
        if (modelPresent) {
            QDir().mkpath(models + "/qwen-2.5-7b-instruct-q4_k_m");
            QFile model(models + "/qwen-2.5-7b-instruct-q4_k_m/Qwen2.5-7B-Instruct-Q4_K_M.gguf");
            model.open(QIODevice::WriteOnly);
        }
        qputenv("KESTRELON_FAKE_ML_SOCKET_DIR", QFile::encodeName(container));
        qputenv("KESTRELON_FAKE_ML_MODEL_ROOT", QFile::encodeName(models));
        qputenv("KESTRELON_FAKE_ML_LOG", QFile::encodeName(dir.path() + "/requests.log"));
        qputenv("KESTRELON_FAKE_ML_GENERATE_TEXT", "  Hi all,\n\nDeck Friday.\n\n");
        MLSupervisor::Options options;
        options.executableDirectory = bin;
        options.container = [container] { return std::optional<QString>(container); };
        return std::make_unique<MLSupervisor>(MLSupervisor::Binary::llama, options);
    }

private slots:
    void initTestCase()
    {
        platform::panels::Panel::setAnimationsEnabled(false);
        ActionItemSender::setURLOpenerForTesting([this](const QUrl& url) {
            m_opened << url;
            return true;
        });
        ActionItemSender::setOwnAddressSourceForTesting(
            [] { return std::optional<QString>("DEE@example.com"); });
    }

    void init()
    {
        PrivateHome::clearDefaults();
        MeetingPreference::setTranscriptionEnabled(true);
        MeetingPreference::setMeetingHistoryEnabled(true);
        QDir(MeetingHistoryStore::storageDir()).removeRecursively();
        m_keychain = std::make_shared<platform::InMemoryKeychainBackend>();
        platform::Keychain::setBackendForTesting(m_keychain);
        m_items =
            std::make_unique<ActionItemStore>(m_home.path() + QStringLiteral("/support/action-items.json"));
        m_items->save({});
        m_transcript = std::make_unique<TranscriptStore>(m_clock);
        m_sentiment.reset();
        m_refining.reset();
        m_opened.clear();
        m_controller = std::make_unique<WrapUpWindowController>(services());
        FeatureCounterStore::shared().snapshotAndReset();
        m_active = 0;
        m_activeObserver = platform::NotificationCenter::defaultCenter().addObserver(
            kestrelonWrapUpCompanionActive, [this](const platform::Notification&) { ++m_active; });
        PendingMeetingHistoryRecord::inFlight().reset();
    }

    void cleanup()
    {
        m_controller.reset();
        if (m_peer)
            m_peer->stop();
        m_peer.reset();
        AIClientFactory::setEndpointForTesting("anthropic", QUrl());
    }

    void opensSeededWithTheMeeting()
    {
        MeetingPreference::setLocalAIEnabled(true); // an engine for the AI buttons
        endMeeting();
        m_controller->showWrapUp(meeting("evt-1", "Weekly Sync"));
        QCOMPARE(win()->notes(), QStringLiteral("- Send the deck"));
        QCOMPARE(win()->aiSuggestedItems.size(), size_t(1));
        QCOMPARE(win()->aiSuggestedItems[0].text, QStringLiteral("Book the room"));
        QCOMPARE(win()->titleField->text(), QStringLiteral("Weekly Sync · 30 min"));
        QCOMPARE(win()->attendeesField->text(), QStringLiteral("3 attendees"));
        QVERIFY(win()->polishButton->isEnabled() && win()->sendButton->isEnabled());
        QVERIFY(!win()->draftButton->isHidden() && win()->draftButton->isEnabled());
        QVERIFY(win()->revertButton->isHidden());

        // Without an engine the AI buttons are off and say how to get one; Send stays.
        MeetingPreference::setLocalAIEnabled(false);
        QVERIFY(!win()->polishButton->isEnabled() && !win()->draftButton->isEnabled());
        QVERIFY(win()->sendButton->isEnabled());
        QCOMPARE(win()->polishButton->toolTip(), WrapUpWindow::noEngineHint);
        QCOMPARE(win()->draftButton->toolTip(), WrapUpWindow::noEngineHint);
        saveShot(win()->panel, QStringLiteral("wrapup-no-engine.png"));
        MeetingPreference::setLocalAIEnabled(true);
        QVERIFY(win()->polishButton->isEnabled() && win()->draftButton->isEnabled());
        QVERIFY(win()->panel->isVisible());
        QCOMPARE(m_active, 2); // opened, then seeded
        QCOMPARE(FeatureCounterStore::shared().snapshotAndReset()->value("wrap_up_opened"), 1);

        // The same meeting again changes nothing.
        win()->setNotes(QStringLiteral("edited"));
        m_controller->showWrapUp(meeting("evt-1", "Weekly Sync"));
        QCOMPARE(win()->notes(), QStringLiteral("edited"));
        win()->setNotes(QStringLiteral("- Send the deck"));
        saveShot(win()->panel, QStringLiteral("wrapup-seeded.png"));

        // Promoting the suggestion appends it and removes its row; the stored item stays.
        QVERIFY(win()->aiItemsEmptyLabel->isHidden());
        win()->addAISuggestedClicked(win()->aiSuggestedItems[0].id.toString(QUuid::WithoutBraces).toUpper());
        QCOMPARE(win()->notes(), QStringLiteral("- Send the deck\n- Book the room"));
        QVERIFY(win()->aiSuggestedItems.empty());
        QVERIFY(!win()->aiItemsEmptyLabel->isHidden());
        QCOMPARE(m_items->load().size(), size_t(4));
    }

    // Polish streams from the fake cloud; "Undo AI Write" and Revert both bring the notes back.
    void polishThroughTheCloudWithUndoAndRevert()
    {
        endMeeting();
        useCloud("scripted", polishReply.toUtf8());
        m_controller->showWrapUp(meeting("evt-1", "Weekly Sync"));
        win()->polishClicked();
        QCOMPARE(win()->polishButton->text(), QStringLiteral("Polishing…"));
        QVERIFY(win()->actionItemsView->isReadOnly());
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isRequestRunning(), 20000);
        QCOMPARE(win()->notes(), polishReply);
        QCOMPARE(win()->statusField->text(),
                 QStringLiteral("Polished — review and send when ready. Revert to restore your notes."));
        QCOMPARE(win()->polishButton->text(), QStringLiteral("Polish with AI →"));
        QVERIFY(!win()->actionItemsView->isReadOnly());
        QVERIFY(!win()->revertButton->isHidden());
        const auto counts = FeatureCounterStore::shared().snapshotAndReset().value();
        QCOMPARE(counts.value("wrap_up_polish"), 1);
        QCOMPARE(counts.value("ai_cloud_provider_anthropic"), 1);
        const QJsonObject body =
            QJsonDocument::fromJson(m_peer->requests()[0].toObject()["body"].toString().toUtf8()).object();
        QCOMPARE(body["model"].toString(), QStringLiteral("claude-haiku-4-5"));
        QVERIFY(QJsonDocument(body).toJson().contains("**My rough notes:**\\n- Send the deck"));
        saveShot(win()->panel, QStringLiteral("wrapup-polished.png"));

        // Ctrl+Z in the notes reaches the step "AI Write": no user edit, so Revert and the status stay.
        QCOMPARE(win()->undoAction->text(), QStringLiteral("Undo AI Write"));
        QTest::keyClick(win()->actionItemsView, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(win()->notes(), QStringLiteral("- Send the deck"));
        QVERIFY(!win()->revertButton->isHidden()); // the undo is no user edit
        QVERIFY(!win()->statusField->isHidden());
        win()->revertClicked();
        QCOMPARE(win()->notes(), QStringLiteral("- Send the deck"));
        QVERIFY(win()->revertButton->isHidden());

        // A second polish, then Revert straight away.
        win()->polishClicked();
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isRequestRunning(), 20000);
        QCOMPARE(win()->notes(), polishReply);
        win()->revertClicked();
        QCOMPARE(win()->notes(), QStringLiteral("- Send the deck"));
        QVERIFY(win()->revertButton->isHidden());

        // Typing after an AI write keeps it and hides Revert.
        win()->polishClicked();
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isRequestRunning(), 20000);
        QTest::keyClick(win()->actionItemsView, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(win()->actionItemsView, QStringLiteral("!"));
        QVERIFY(win()->revertButton->isHidden());
        QVERIFY(win()->statusField->isHidden());
        QCOMPARE(win()->notes(), polishReply + "!");
    }

    void cloudFailuresKeepTheNotes_data()
    {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("revert");
        QTest::newRow("refused")
            << "status-401" << QByteArray() << "- Send the deck"
            << "Couldn't reach your AI provider. Check your API key in Settings → API Keys and try again."
            << false;
        QTest::newRow("dropped part-way")
            << "error-event" << QByteArray() << "partial"
            << "Connection dropped — partial draft kept. Revert to restore your notes." << true;
        // An empty reply is no draft: the notes stay and nothing counts as a success.
        QTest::newRow("empty reply")
            << "scripted" << QByteArray("   ") << "- Send the deck"
            << "The AI sent back an empty reply — your notes are unchanged. Try again." << false;
    }
    void cloudFailuresKeepTheNotes()
    {
        QFETCH(QString, variant);
        QFETCH(QByteArray, reply);
        QFETCH(QString, notes);
        QFETCH(QString, status);
        QFETCH(bool, revert);
        endMeeting();
        useCloud(variant, reply);
        m_controller->showWrapUp(meeting("evt-1", "Weekly Sync"));
        FeatureCounterStore::shared().snapshotAndReset();
        win()->polishClicked();
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isRequestRunning(), 20000);
        QCOMPARE(win()->notes(), notes);
        QCOMPARE(win()->statusField->text(), status);
        QCOMPARE(!win()->revertButton->isHidden(), revert);
        QVERIFY(win()->polishButton->isEnabled());
        const auto counts =
            FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
        QCOMPARE(counts.value("wrap_up_polish"), 0);
        if (revert) {
            win()->revertClicked();
            QCOMPARE(win()->notes(), QStringLiteral("- Send the deck"));
        }
    }

    // A request of meeting A never lands in B's notes once the panel shows B, nor counts.
    void staleRequestNeverLandsInTheNextMeeting()
    {
        endMeeting();
        useCloud("hold");
        m_controller->showWrapUp(meeting("evt-1", "Weekly Sync"));
        win()->polishClicked();
        QTRY_COMPARE_WITH_TIMEOUT(win()->notes(), QStringLiteral("first"), 20000);
        m_items->mutate([](std::vector<ActionItem>& items) {
            items.push_back(item("B's item", ActionItemSource::manual, "evt-2"));
            return true;
        });
        m_controller->showWrapUp(meeting("evt-2", "Design Review"));
        QCOMPARE(win()->notes(), QStringLiteral("- Other meeting's task\n- B's item"));
        QCOMPARE(win()->polishButton->text(), QStringLiteral("Polish with AI →"));
        QVERIFY(!m_controller->isRequestRunning());
        QTRY_VERIFY_WITH_TIMEOUT(m_peer->disconnects().size() == 1, 20000);
        QTest::qWait(200);
        QCOMPARE(win()->notes(), QStringLiteral("- Other meeting's task\n- B's item"));
        QCOMPARE(FeatureCounterStore::shared().snapshotAndReset()->value("wrap_up_polish"), 0);

        // A's notes, as the user had them, were recorded before the refill, with A's open items only.
        const QJsonArray entries = historyEntries("Weekly Sync");
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries[0].toObject().value("draftText").toString(), QStringLiteral("- Send the deck"));
        QCOMPARE(entries[0].toObject().value("actionItems").toArray(),
                 QJsonArray({"Send the deck", "Book the room"}));
    }

    void localDraftThroughTheFakeModel_data()
    {
        QTest::addColumn<bool>("modelPresent");
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("stopped"); // the model is stopped after crashing the process
        QTest::newRow("drafted")
            << true << "Hi all,\n\nDeck Friday."
            << "AI draft ready — review and send when ready. Revert to restore your notes." << false;
        QTest::newRow("model missing")
            << false << "- Send the deck"
            << "On-device AI isn't ready. Open Settings → Privacy → Local AI to download the model." << false;
        // Trying again cannot help: the status says why and what lifts the stop.
        QTest::newRow("model stopped")
            << true << "- Send the deck"
            << "On-device AI stopped using this model: kestrelon-ml-llama was killed "
               "by SIGILL 3 times in a row on this model. Restart kestrelon, choose "
               "another model in Settings → Privacy → Local AI, or switch providers "
               "in the dashboard."
            << true;
    }
    void localDraftThroughTheFakeModel()
    {
        QFETCH(bool, modelPresent);
        QFETCH(QString, notes);
        QFETCH(QString, status);
        QFETCH(bool, stopped);
        QTemporaryDir dir;
        const std::unique_ptr<MLSupervisor> llama = fakeLlama(dir, modelPresent);
        LocalModelStops::Stop stop;
        stop.program = QStringLiteral("kestrelon-ml-llama");
        stop.modelPath = dir.path() + "/models/qwen-2.5-7b-instruct-q4_k_m/Qwen2.5-7B-Instruct-Q4_K_M.gguf";
        stop.crashes = LocalModelStops::crashLimit;
        stop.signal = QStringLiteral("SIGILL");
        stop.executable = dir.path() + "/bin/kestrelon-ml-llama";
        if (stopped)
            LocalModelStops::shared().stop(stop);
        const auto lift = qScopeGuard([&] { LocalModelStops::shared().lift(stop.modelPath); });
        m_controller = std::make_unique<WrapUpWindowController>(services(llama.get()));
        MeetingPreference::setLocalAIEnabled(true);
        LocalAIModelPreference::setCurrent(LocalAIModelPreference::medium7B);

        endMeeting();
        m_controller->showWrapUp(meeting("evt-1", "Weekly Sync"));
        win()->draftClicked();
        QCOMPARE(win()->draftButton->text(), QStringLiteral("Drafting…"));
        QCOMPARE(win()->statusField->text(), QStringLiteral("Drafting from transcript (local AI)…"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isRequestRunning(), 20000);
        QCOMPARE(win()->notes(), notes);
        QCOMPARE(win()->statusField->text(), status);
        QCOMPARE(win()->draftButton->text(), QStringLiteral("Draft from transcript →"));
        if (stopped)
            saveShot(win()->panel, QStringLiteral("wrapup-local-model-stopped.png"));

        QFile log(dir.path() + "/requests.log");
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray requests = log.readAll();
        QVERIFY(requests.contains("model_status {\"model_id\":\"qwen-2.5-7b-instruct-q4_k_m\"}"));
        QCOMPARE(requests.contains("generate "), modelPresent && !stopped);
        if (modelPresent && !stopped) {
            for (const char* part : {"\"max_tokens\":512", "\"temperature\":0.4", "\"min_p\":0.05",
                                     "\"seed\":0", "\"stop\":[\"<|im_end|>\"]",
                                     "We agreed the deck goes out Friday. Bo books the room.\\n<|im_end|>"})
                QVERIFY2(requests.contains(part), part);
            const auto counts = FeatureCounterStore::shared().snapshotAndReset().value();
            QCOMPARE(counts.value("wrap_up_draft_from_transcript"), 1);
            QCOMPARE(counts.value("wrap_up_draft_local_fires"), 1);
        }
        m_controller.reset();
        qunsetenv("KESTRELON_FAKE_ML_GENERATE_TEXT");
    }

    // A local reply that comes back after the panel was refilled for another meeting is dropped.
    void staleLocalReplyIsDropped()
    {
        QTemporaryDir dir;
        const std::unique_ptr<MLSupervisor> llama = fakeLlama(dir, true);
        m_controller = std::make_unique<WrapUpWindowController>(services(llama.get()));
        MeetingPreference::setLocalAIEnabled(true);
        LocalAIModelPreference::setCurrent(LocalAIModelPreference::medium7B);
        endMeeting();
        m_controller->showWrapUp(meeting("evt-1", "Weekly Sync"));
        win()->polishClicked();
        m_controller->showWrapUp(meeting("evt-2", "Design Review"));
        QCOMPARE(win()->notes(), QStringLiteral("- Other meeting's task"));
        const auto requests = [&] {
            QFile log(dir.path() + "/requests.log");
            return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
        };
        QTRY_VERIFY_WITH_TIMEOUT(requests().contains("generate "), 20000);
        QTest::qWait(300); // the reply reaches the main thread and is dropped there
        QCOMPARE(win()->notes(), QStringLiteral("- Other meeting's task"));
        QVERIFY(win()->statusField->isHidden());
        QCOMPARE(FeatureCounterStore::shared().snapshotAndReset()->value("wrap_up_polish"), 0);
        m_controller.reset();
        qunsetenv("KESTRELON_FAKE_ML_GENERATE_TEXT");
    }

    void sendProducesTheExactHandOff_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<QString>("status");
        // The address with a "," never becomes two recipients; the signed-in user's is left out.
        // "&" and "+" are encoded so no value breaks out of its field or turns into a space.
        QTest::newRow("mailto")
            << "mailto"
            << "mailto:bo@example.com?subject=Follow-up:%20Weekly%20Sync%20&body=%0AHi%20all,%0A"
               "C%2B%2B%20%26%20co?"
            << QString() << "Sent to your mail app — review and send when ready.";
        QTest::newRow("outlook web") << "outlookWeb"
                                     << "https://outlook.office.com/mail/deeplink/"
                                        "compose?to=bo@example.com&subject=Follow-up:%20Weekly%20"
                                        "Sync%20&body=%0AHi%20all,%0AC%2B%2B%20%26%20co?"
                                     << QString()
                                     << "Opened in Outlook on the web — review and send when ready.";
        QTest::newRow("clipboard")
            << "clipboard" << QString()
            << "To: bo@example.com\nSubject: Follow-up: Weekly Sync \n\n\nHi all,\nC++ & co?"
            << "Copied to clipboard — paste into your mail app.";
    }
    void sendProducesTheExactHandOff()
    {
        QFETCH(QString, method);
        QFETCH(QString, opened);
        QFETCH(QString, clipboard);
        QFETCH(QString, status);
        platform::UserDefaults::standard().setValue(QStringLiteral("kestrelonWrapUpComposeMethod"), method);
        QCOMPARE(MeetingPreference::rawValue(MeetingPreference::wrapUpComposeMethod()), method);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        endMeeting();
        m_controller->showWrapUp(meeting("evt-1", "Weekly Sync "));
        FeatureCounterStore::shared().snapshotAndReset();

        win()->setNotes(QStringLiteral(" \n\t"));
        win()->sendClicked();
        QVERIFY(m_opened.isEmpty());
        QVERIFY(win()->statusField->isHidden());
        QVERIFY(!FeatureCounterStore::shared().snapshotAndReset());

        win()->setNotes(QStringLiteral("\nHi all,\nC++ & co?"));
        win()->sendClicked();
        if (opened.isEmpty()) {
            QVERIFY(m_opened.isEmpty());
            QCOMPARE(QGuiApplication::clipboard()->text(), clipboard);
        } else {
            QCOMPARE(m_opened.size(), 1);
            QCOMPARE(QString::fromLatin1(m_opened[0].toEncoded()), opened);
            QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        }
        QCOMPARE(win()->statusField->text(), status);
        QCOMPARE(FeatureCounterStore::shared().snapshotAndReset()->value("wrap_up_sent"), 1);
        QCOMPARE(win()->notes(), QStringLiteral("\nHi all,\nC++ & co?"));
        QCOMPARE(m_items->load().size(), size_t(4)); // nothing removed from the list
    }

    // The desktop's opener takes the draft and finds no program for it a second later: the
    // window says so then, as when it fails at once.
    void aHandOffTheOpenerFailsLaterSaysSo_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("failure");
        QTest::newRow("mailto") << "mailto"
                                << "Couldn't open your mail app. Switch Settings → Calendar → 'Send wrap-ups via' "
                                   "to clipboard if this keeps happening.";
        QTest::newRow("outlook web")
            << "outlookWeb"
            << "Couldn't open Outlook on the web. Switch to clipboard in Settings if this keeps happening.";
    }
    void aHandOffTheOpenerFailsLaterSaysSo()
    {
        QFETCH(QString, method);
        QFETCH(QString, failure);
        const FakeDesktopOpener opener(4);
        QVERIFY(opener.isValid());
        ActionItemSender::setURLOpenerForTesting({});
        const auto restore = qScopeGuard([this] {
            ActionItemSender::setURLOpenerForTesting([this](const QUrl& url) {
                m_opened << url;
                return true;
            });
        });
        platform::UserDefaults::standard().setValue(QStringLiteral("kestrelonWrapUpComposeMethod"), method);
        endMeeting();
        m_controller->showWrapUp(meeting("evt-1", "Weekly Sync"));
        win()->setNotes(QStringLiteral("Hi all"));
        win()->sendClicked();
        QVERIFY2(win()->statusField->text().endsWith(QStringLiteral("review and send when ready.")),
                 qPrintable(win()->statusField->text()));
        QTRY_VERIFY_WITH_TIMEOUT(opener.link().startsWith(method == "mailto" ? QStringLiteral("mailto:")
                                                                             : QStringLiteral("https://")),
                                 10000);
        QTRY_COMPARE_WITH_TIMEOUT(win()->statusField->text(), failure, 10000);
        QVERIFY(opener.hasEnded());
    }

    void transcriptProgressLine()
    {
        MeetingPreference::setLocalAIEnabled(true); // an engine for the Draft button
        m_items->save({item("Send the deck", ActionItemSource::manual, "evt-1")});
        m_transcript->appendFinal(QStringLiteral("live words"), m_clock.now());
        m_refining = QStringLiteral("evt-1");
        m_controller->showWrapUp(meeting("evt-1", "Weekly Sync"));
        QVERIFY(m_controller->whisperInFlight());
        QCOMPARE(m_controller->whisperEtaSeconds(), 450);
        QCOMPARE(win()->statusField->text(),
                 QStringLiteral("Transcribing 30-min meeting — 0% (0s elapsed). Draft from "
                                "transcript will enable when complete."));
        QVERIFY(!win()->draftButton->isEnabled());
        m_clock.advance(std::chrono::seconds(300));
        QCOMPARE(win()->statusField->text(),
                 QStringLiteral("Transcribing 30-min meeting — 67% (5m 0s elapsed). Draft "
                                "from transcript will enable when complete."));
        QCOMPARE(win()->statusProgressBar->value(), 66);
        // The long line wraps inside the panel instead of being cut.
        QLabel* line = win()->statusField;
        QApplication::processEvents();
        QVERIFY(line->wordWrap());
        QVERIFY(line->width() <= win()->panel->width());
        QVERIFY(line->height() >= line->heightForWidth(line->width()));
        saveShot(win()->panel, QStringLiteral("wrapup-transcribing.png"));
        m_clock.advance(std::chrono::seconds(155));
        QCOMPARE(
            win()->statusField->text(),
            QStringLiteral("Transcribing 30-min meeting — 95%, taking longer than expected (7m 35s elapsed). "
                           "Draft from transcript will enable when complete."));

        m_refining.reset();
        platform::NotificationCenter::defaultCenter().post(kestrelonWhisperRefinementStateChanged);
        QCOMPARE(win()->statusField->text(), QStringLiteral("Transcript ready — Draft from transcript →"));
        QVERIFY(win()->draftButton->isEnabled());
        m_clock.advance(std::chrono::milliseconds(3900));
        QVERIFY(!win()->statusField->isHidden());
        m_clock.advance(std::chrono::milliseconds(100));
        QVERIFY(win()->statusField->isHidden());
    }

    // Closing appends one entry; two wrap-ups closed at once append two; clearing works per meeting
    // and for all.
    void closingRecordsHistory()
    {
        endMeeting();
        m_controller->showWrapUp(meeting("evt-1", "Weekly Sync (Weekly)"));
        win()->setNotes(QStringLiteral("my notes"));
        m_controller->userDismiss();
        QVERIFY(!win());
        QJsonArray entries = historyEntries("Weekly Sync");
        QCOMPARE(entries.size(), 1);
        QJsonObject entry = entries[0].toObject();
        QCOMPARE(entry.value("eventTitle").toString(), QStringLiteral("Weekly Sync (Weekly)"));
        QCOMPARE(entry.value("draftText").toString(), QStringLiteral("my notes"));
        QCOMPARE(entry.value("transcript").toString(),
                 QStringLiteral("We agreed the deck goes out Friday. Bo books the room."));
        QCOMPARE(entry.value("topicSummary").toString(), QStringLiteral("Topics"));
        QCOMPARE(FeatureCounterStore::shared().snapshotAndReset()->value("wrap_up_cancelled"), 1);

        // Two panels closed at once, their appends running on threads of their own.
        std::vector<std::unique_ptr<WrapUpWindowController>> controllers;
        for (int i = 0; i < 2; ++i) {
            WrapUpWindowController::Services s = services();
            s.history.runInBackground = {};
            s.history.topicSummary = [](const QString&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return std::optional<QString>("Topics");
            };
            controllers.push_back(std::make_unique<WrapUpWindowController>(s));
            controllers.back()->showWrapUp(meeting(QStringLiteral("evt-%1").arg(i + 3), "Weekly Sync #4"));
        }
        for (auto& controller : controllers)
            controller->forceDismiss();
        QTRY_COMPARE_WITH_TIMEOUT(historyEntries("Weekly Sync").size(), 3, 10000);

        MeetingHistoryStore::appendEntry({QDateTime::currentDateTimeUtc(), "Retro", "", {}, {}, {}, {}});
        QVERIFY(MeetingHistoryStore::clearHistory(QStringLiteral("Weekly Sync - Jan 5")));
        QVERIFY(!MeetingHistoryStore::hasHistory(QStringLiteral("Weekly Sync")));
        QVERIFY(MeetingHistoryStore::hasHistory(QStringLiteral("Retro")));
        QCOMPARE(MeetingHistoryStore::clearAllHistory(), 1);
        QVERIFY(!MeetingHistoryStore::hasHistory(QStringLiteral("Retro")));

        // History off: nothing is recorded.
        MeetingPreference::setMeetingHistoryEnabled(false);
        m_controller->showWrapUp(meeting("evt-1", "Weekly Sync"));
        m_controller->forceDismiss();
        QVERIFY(!PendingMeetingHistoryRecord::inFlight());
        MeetingPreference::setMeetingHistoryEnabled(true);
        QVERIFY(!MeetingHistoryStore::hasHistory(QStringLiteral("Weekly Sync")));
    }

    // Escape and Ctrl+W close it as its × does, the notes kept in the history; also while the
    // notes have the keys.
    void closedByTheKeyboard_data() { addCloseKeyRows(); }
    void closedByTheKeyboard()
    {
        QFETCH(QKeySequence, keys);
        endMeeting();
        m_controller->showWrapUp(meeting("evt-1", "Weekly Sync (Weekly)"));
        win()->setNotes(QStringLiteral("my notes"));
        QWidget* notes = win()->actionItemsView;
        notes->setFocus();
        QTest::keySequence(notes, keys);
        QVERIFY(!win());
        QTRY_COMPARE(historyEntries("Weekly Sync").size(), 1);
        QCOMPARE(historyEntries("Weekly Sync")[0].toObject().value("draftText").toString(),
                 QStringLiteral("my notes"));
    }

    // The invitation's title and a model's suggestion are shown as written, markup and all.
    void outsideTextIsShownAsWritten()
    {
        m_items->save({item(shown::markup, ActionItemSource::autoDetected, "evt-1")});
        m_controller->showWrapUp(meeting("evt-1", shown::markup));
        QCOMPARE(shown::text(win()->titleField), shown::markup + QStringLiteral(" · 30 min"));
        QStringList suggestions;
        for (const QLabel* label : win()->panel->findChildren<QLabel*>())
            if (label->text() == shown::markup)
                suggestions << shown::text(label);
        QCOMPARE(suggestions, QStringList{shown::markup});
    }

    // A recap left open (or a record still waiting) while the next meeting starts never takes that
    // meeting's words: the draft and the history use this meeting's transcript or none.
    void recordAndDraftKeepToTheirOwnMeeting_data()
    {
        QTest::addColumn<bool>("spokeBefore"); // the recap's meeting had final words when it opened
        QTest::newRow("open across the next meeting") << true;
        QTest::newRow("waiting for words that never came") << false;
    }
    void recordAndDraftKeepToTheirOwnMeeting()
    {
        QFETCH(bool, spokeBefore);
        if (spokeBefore)
            endMeeting();
        useCloud("scripted", polishReply.toUtf8());
        m_controller->showWrapUp(meeting("evt-1", "Weekly Sync"));
        win()->setNotes(QStringLiteral("my notes"));
        if (!spokeBefore)
            m_controller->userDismiss(); // the record now waits for a transcript

        // The next meeting starts: the store is emptied and fills with its words.
        m_transcript->clear();
        m_transcript->appendFinal(QStringLiteral("Budget review for the other team."), m_clock.now());
        if (spokeBefore) {
            QVERIFY(!win()->draftButton->isEnabled());
            m_controller->draftFromTranscript();
            QVERIFY(!m_controller->isRequestRunning());
            QVERIFY(m_peer->requests().isEmpty());
            m_controller->userDismiss();
        }
        QTRY_VERIFY(!PendingMeetingHistoryRecord::inFlight());
        const QJsonArray entries = historyEntries("Weekly Sync");
        QCOMPARE(entries.size(), 1);
        const QJsonObject entry = entries[0].toObject();
        QCOMPARE(entry.value("draftText").toString(), QStringLiteral("my notes"));
        QVERIFY(!entry.contains("transcript"));
        QVERIFY(!entry.contains("topicSummary"));
    }
};

QTEST_MAIN(TestWrapUpWindow)
#include "tst_wrapup_window.moc"
