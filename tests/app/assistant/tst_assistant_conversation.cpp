#include "AIEngineBadge.h"
#include "AIPromptCanvasView.h"
#include "AIPromptStore.h"
#include "APIKeyStore.h"
#include "ChipFlowView.h"
#include "CloudPeer.h"
#include "FeatureCounterStore.h"
#include "LocalAIModelPreference.h"
#include "LocalModelStops.h"
#include "MLSupervisor.h"
#include "MeetingPreference.h"
#include "TranscriptStore.h"
#include "core/DetachedWork.h"
#include "keychain/InMemoryKeychainBackend.h"
#include "keychain/Keychain.h"
#include "text/TextView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

using InFlight = AIPromptCanvasView::InFlight;

namespace {

WidgetInfo assistantWidget(const QString& id, const QString& provider = {})
{
    WidgetInfo w;
    w.id = id;
    w.kind = QStringLiteral("ai_prompt");
    w.enabled = true;
    w.size = {1, 1};
    if (!provider.isEmpty())
        w.config = WidgetConfig{{QStringLiteral("provider"), JSONValue::string(provider)}};
    return w;
}

QString screenshotDir()
{
    const QString dir = QDir::currentPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir;
}

qint64 counted(const QString& name)
{
    return FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>()).value(name);
}

} // namespace

// A local model process of tests/peers/fake-ml behind its own supervisor and container.
struct FakeLlama
{
    QTemporaryDir dir;
    std::unique_ptr<MLSupervisor> supervisor;
    QString log;

    void start(const QByteArray& mode)
    {
        const QString bin = dir.path() + QStringLiteral("/bin");
        const QString container = dir.path() + QStringLiteral("/container");
        const QString models = dir.path() + QStringLiteral("/models");
        QDir().mkpath(bin);
        QDir().mkpath(container);
        QFile::setPermissions(container,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile::link(QStringLiteral(FAKE_ML), bin + QStringLiteral("/kestrelon-ml-llama"));
        const auto c = LocalAIModelPreference::current();
        const QString modelDir = models + QLatin1Char('/') + LocalAIModelPreference::rawValue(c);
        QDir().mkpath(modelDir);
        QFile model(modelDir + QLatin1Char('/') + LocalAIModelPreference::modelFile(c));
        model.open(QIODevice::WriteOnly);
        model.write("gguf");
        log = dir.path() + QStringLiteral("/requests.log");
        qputenv("KESTRELON_FAKE_ML_SOCKET_DIR", QFile::encodeName(container));
        qputenv("KESTRELON_FAKE_ML_LOG", QFile::encodeName(log));
        qputenv("KESTRELON_FAKE_ML_MODEL_ROOT", QFile::encodeName(models));
        qputenv("KESTRELON_FAKE_ML_MODE", mode);
        MLSupervisor::Options options;
        options.executableDirectory = bin;
        options.container = [container]() -> std::optional<QString> { return container; };
        supervisor = std::make_unique<MLSupervisor>(MLSupervisor::Binary::llama, options);
        AIPromptCanvasView::setLocalModelForTesting(supervisor.get());
    }
    ~FakeLlama() { AIPromptCanvasView::setLocalModelForTesting(nullptr); }

    // The payloads of the generate requests it received.
    QList<QJsonObject> generates() const
    {
        QList<QJsonObject> out;
        QFile f(log);
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (!line.startsWith("generate "))
                continue;
            // "<kind> <payload JSON> <envelope JSON>": the envelope carries the payload in base64.
            const QJsonObject envelope =
                QJsonDocument::fromJson(line.mid(line.lastIndexOf(" {") + 1)).object();
            const QByteArray payload =
                QByteArray::fromBase64(envelope.value("payload").toString().toLatin1());
            out << QJsonDocument::fromJson(payload).object();
        }
        return out;
    }
};

class TstAssistantConversation : public QObject
{
    Q_OBJECT

    CloudPeer m_peer;
    QTemporaryDir m_home;
    std::shared_ptr<platform::InMemoryKeychainBackend> m_keychain;

    void useVariant(const QString& variant)
    {
        AIClientFactory::setEndpointForTesting(
            QStringLiteral("anthropic"),
            QUrl(m_peer.base() + u'/' + variant + QStringLiteral("/v1/messages")));
    }

    std::unique_ptr<AIPromptCanvasView> makeCanvas(const QString& id, const QString& provider = {})
    {
        auto canvas = std::make_unique<AIPromptCanvasView>();
        canvas->resize(380, 460);
        canvas->setWidget(assistantWidget(id, provider));
        return canvas;
    }

    static void type(AIPromptCanvasView& canvas, const QString& text)
    {
        canvas.inputBuffer = text;
        canvas.sendPrompt();
    }

private slots:
    void initTestCase()
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/data")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/config")));
        QVERIFY(m_peer.start());
        m_keychain = std::make_shared<platform::InMemoryKeychainBackend>();
        platform::Keychain::setBackendForTesting(m_keychain);
        QVERIFY(APIKeyStore::set(QStringLiteral("sk-ant-test-key"), QStringLiteral("anthropic")));
    }
    void cleanupTestCase()
    {
        m_peer.stop();
        platform::Keychain::setBackendForTesting(nullptr);
    }
    void init()
    {
        MeetingPreference::setLocalAIEnabled(false);
        FeatureCounterStore::shared().snapshotAndReset();
        useVariant(QStringLiteral("ok"));
    }

    // The reply shows delta by delta, then becomes the assistant turn; the history is saved.
    void cloudReplyStreams()
    {
        auto canvas = makeCanvas(QStringLiteral("stream"));
        useVariant(QStringLiteral("hold"));
        type(*canvas, QStringLiteral("  What is the plan?\n"));
        QCOMPARE(canvas->messages.back().text, QStringLiteral("What is the plan?"));
        QCOMPARE(canvas->inFlight, InFlight::sending());
        QVERIFY(canvas->inputBuffer.isEmpty());
        QTRY_COMPARE(canvas->inFlight, InFlight::streaming(QStringLiteral("first")));
        QVERIFY(canvas->textView->attributedText().string().endsWith(QStringLiteral("ASSISTANT\nfirst\n")));
        QVERIFY(canvas->grab().save(screenshotDir() + QStringLiteral("/assistant-streaming.png")));

        // A second question supersedes the first: the held reply's rest never lands.
        useVariant(QStringLiteral("ok"));
        type(*canvas, QStringLiteral("Second question"));
        QTRY_COMPARE(canvas->messages.size(), std::size_t(3));
        QCOMPARE(canvas->messages[0].text, QStringLiteral("What is the plan?"));
        QCOMPARE(canvas->messages[1].text, QStringLiteral("Second question"));
        QCOMPARE(canvas->messages[2].text, QStringLiteral("Hello world"));
        QCOMPARE(canvas->messages[2].engineSource, std::optional<QString>(QStringLiteral("anthropic")));
        QCOMPARE(canvas->inFlight, InFlight::idle());
        QTRY_VERIFY(m_peer.disconnects().toVariantList().contains(QStringLiteral("/hold/v1/messages")));
        QTest::qWait(200);
        QCOMPARE(canvas->messages.size(), std::size_t(3));
        QVERIFY(!canvas->textView->attributedText().string().contains(QStringLiteral("second")));
        QVERIFY(canvas->grab().save(screenshotDir() + QStringLiteral("/assistant-answered.png")));

        // The whole conversation went to the model; the history is on disk.
        const QJsonArray requests = m_peer.requests();
        const QJsonObject last =
            QJsonDocument::fromJson(requests.last().toObject().value("body").toString().toUtf8()).object();
        QCOMPARE(last.value("messages").toArray().size(), 2);
        QCOMPARE(AIPromptStore::load(QStringLiteral("stream")).size(), std::size_t(3));
        const auto counts =
            FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
        QCOMPARE(counts.value(QStringLiteral("ai_assistant_generates")), 1);
        QCOMPARE(counts.value(QStringLiteral("ai_cloud_provider_anthropic")), 1);
    }

    // A fast stream is not rendered again, whole, for every delta.
    void fastStreamIsNotRenderedPerDelta()
    {
        auto canvas = makeCanvas(QStringLiteral("flood"));
        useVariant(QStringLiteral("flood"));
        type(*canvas, QStringLiteral("Talk"));
        const int before = canvas->transcriptRenders;
        const qsizetype deltas = 4000; // of "more " each
        QTRY_VERIFY_WITH_TIMEOUT(canvas->inFlight.text.size() >= 5 * deltas, 60000);
        const int renders = canvas->transcriptRenders - before;
        QVERIFY2(renders * 10 < deltas, qPrintable(QString::number(renders)));
        // The shown reply keeps up with the stream.
        QTRY_VERIFY(canvas->textView->attributedText().string().size() > 5 * deltas);
    }

    void failuresAndEdges()
    {
        auto canvas = makeCanvas(QStringLiteral("edges"), QStringLiteral("mistral"));
        // Blank input sends nothing and keeps the input.
        type(*canvas, QStringLiteral(" \n "));
        QVERIFY(canvas->messages.empty());
        QCOMPARE(canvas->inputBuffer, QStringLiteral(" \n "));
        // An unknown provider: the error, the prompt stays, no turn.
        type(*canvas, QStringLiteral("hello"));
        QCOMPARE(canvas->inFlight,
                 InFlight::error(QStringLiteral(
                     "Provider mistral is not yet supported. Switch to Anthropic in the dashboard.")));
        QCOMPARE(canvas->inputBuffer, QStringLiteral("hello"));
        QVERIFY(canvas->messages.empty());

        // A stream failing after a delta keeps the partial reply and shows the error.
        canvas->setWidget(assistantWidget(QStringLiteral("edges2")));
        useVariant(QStringLiteral("error-event"));
        type(*canvas, QStringLiteral("hello"));
        QTRY_COMPARE(canvas->inFlight.kind, InFlight::Kind::error);
        QCOMPARE(canvas->messages.back().text, QStringLiteral("partial"));

        // A stream that ends without text.
        useVariant(QStringLiteral("status-200"));
        canvas->clearConversation();
        useVariant(QStringLiteral("no-end"));
        type(*canvas, QStringLiteral("again"));
        QTRY_VERIFY(canvas->inFlight.kind != InFlight::Kind::sending &&
                    canvas->inFlight.kind != InFlight::Kind::streaming);
    }

    // Ctrl+K while a reply streams drops the rest and deletes the history.
    void clearWhileStreaming()
    {
        auto canvas = makeCanvas(QStringLiteral("clear"));
        type(*canvas, QStringLiteral("one"));
        QTRY_COMPARE(canvas->messages.size(), std::size_t(2));
        QVERIFY(AIPromptStore::fileURL(QStringLiteral("clear")) &&
                QFileInfo::exists(*AIPromptStore::fileURL(QStringLiteral("clear"))));
        useVariant(QStringLiteral("hold"));
        type(*canvas, QStringLiteral("two"));
        QTRY_COMPARE(canvas->inFlight.kind, InFlight::Kind::streaming);
        QTest::keyClick(canvas.get(), Qt::Key_K, Qt::ControlModifier);
        QVERIFY(canvas->messages.empty());
        QCOMPARE(canvas->inFlight, InFlight::idle());
        QVERIFY(!QFileInfo::exists(*AIPromptStore::fileURL(QStringLiteral("clear"))));
        QTRY_VERIFY(m_peer.disconnects().toVariantList().contains(QStringLiteral("/hold/v1/messages")));
        QTest::qWait(200);
        QVERIFY(canvas->messages.empty());
        QVERIFY(canvas->textView->attributedText().string().startsWith(QStringLiteral("Send a prompt")));
    }

    void keys()
    {
        auto canvas = makeCanvas(QStringLiteral("keys"));
        QTest::keyClicks(canvas.get(), QStringLiteral("ab"));
        QTest::keyClick(canvas.get(), Qt::Key_Tab);
        QTest::keyClick(canvas.get(), Qt::Key_Return, Qt::ShiftModifier);
        const auto typeText = [&](const QString& text) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
            QApplication::sendEvent(canvas.get(), &press);
        };
        typeText(QStringLiteral("é"));
        typeText(QString(QChar(0x200B)) + QChar(0x7F) + QChar(0x07)); // invisible and control characters
        QCOMPARE(canvas->inputBuffer, QStringLiteral("ab\né"));
        QTest::keyClick(canvas.get(), Qt::Key_Backspace);
        QCOMPARE(canvas->inputBuffer, QStringLiteral("ab\n"));
        QTest::keyClick(canvas.get(), Qt::Key_Escape);
        QTest::keyClicks(canvas.get(), QStringLiteral("c"));
        QCOMPARE(canvas->inputBuffer, QStringLiteral("ab\nc"));
        QTest::keyClick(canvas.get(), Qt::Key_Enter);
        QCOMPARE(canvas->messages.size(), std::size_t(1));
        QCOMPARE(canvas->messages[0].text, QStringLiteral("ab\nc"));
        QTRY_COMPARE(canvas->messages.size(), std::size_t(2));
        canvas->inputBuffer.clear();
        QTest::keyClick(canvas.get(), Qt::Key_Backspace);
        QVERIFY(canvas->inputBuffer.isEmpty());

        // Ctrl+Shift+T with nothing transcribed: the notice, nothing sent.
        TranscriptStore::shared().clear();
        QTest::keyClick(canvas.get(), Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(canvas->messages.size(), std::size_t(3));
        QVERIFY(
            canvas->messages.back().text.startsWith(QStringLiteral("(No meeting transcript was captured.")));
    }

    void briefingChips()
    {
        auto canvas = makeCanvas(QStringLiteral("briefing"));
        CalendarEvent event;
        event.title = QStringLiteral("Roadmap review");
        canvas->injectBriefing(
            event, QStringLiteral("**Briefing** text"),
            {QStringLiteral("Who owns Q3?"), QStringLiteral("What changed since last week?")});
        QCOMPARE(canvas->messages.size(), std::size_t(2));
        QCOMPARE(canvas->messages[0].text, QStringLiteral("Brief me on the upcoming meeting."));
        QCOMPARE(canvas->followUpChips.size(), 2);
        QVERIFY(canvas->chipsContainer->isVisible() || !canvas->isVisible());
        QCOMPARE(canvas->chipsContainer->chips().size(), std::size_t(2));
        canvas->chipClicked(5); // a button of an older set
        QCOMPARE(canvas->messages.size(), std::size_t(2));
        auto* second = static_cast<QPushButton*>(canvas->chipsContainer->chips()[1]);
        second->click();
        QCOMPARE(canvas->messages.size(), std::size_t(3));
        QCOMPARE(canvas->messages[2].text, QStringLiteral("What changed since last week?"));
        QVERIFY(canvas->followUpChips.isEmpty());
        QTRY_COMPARE(canvas->messages.size(), std::size_t(4));
        QCOMPARE(counted(QStringLiteral("briefing_ai_assistant_engaged")), 1);
        type(*canvas, QStringLiteral("and then?"));
        QTRY_COMPARE(canvas->messages.size(), std::size_t(6));
        QCOMPARE(counted(QStringLiteral("briefing_ai_assistant_engaged")), 0);
        QCOMPARE(AIPromptStore::load(QStringLiteral("briefing")).size(), std::size_t(6));
    }

    void chipRows()
    {
        struct Chip : QWidget
        {
            QSize sizeHint() const override { return {100, 22}; }
        };
        ChipFlowView row;
        std::vector<QWidget*> chips;
        for (int i = 0; i < 3; ++i)
            chips.push_back(new Chip);
        row.setChips(chips);
        QCOMPARE(row.measureHeight(250), 48.0);
        QCOMPARE(row.measureHeight(0), 0.0);
        QCOMPARE(row.measureHeight(400), 22.0);
        QCOMPARE(row.measureHeight(50), 22.0 * 3 + 8);
        row.setChips({});
        QCOMPARE(row.measureHeight(250), 0.0);
    }

    void snapshotGuard()
    {
        AIPromptCanvasView canvas;
        const AIMessage a{QStringLiteral("user"), QStringLiteral("a"), {}, {}};
        const AIMessage b{QStringLiteral("assistant"), QStringLiteral("b"), QStringLiteral("header"), {}};
        canvas.messages = {a, b};
        QVERIFY(canvas.snapshotMatches({}));
        QVERIFY(canvas.snapshotMatches({a}));
        QVERIFY(canvas.snapshotMatches({a, {b.role, b.text, {}, QStringLiteral("local")}}));
        QVERIFY(!canvas.snapshotMatches({a, b, a}));
        QVERIFY(!canvas.snapshotMatches({{a.role, QStringLiteral("x"), {}, {}}}));
    }

    // With the local switch on no key is needed, so the hint never asks for one.
    void emptyStateHint_data()
    {
        QTest::addColumn<bool>("local");
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("hint");
        QTest::newRow("key stored") << false << ""
                                    << "Send a prompt to start a conversation.";
        QTest::newRow("no openai key") << false << "openai"
                                       << "No OpenAI API key set.";
        QTest::newRow("local switch, no key") << true << "openai"
                                              << "Send a prompt to start a conversation.";
    }
    void emptyStateHint()
    {
        QFETCH(bool, local);
        QFETCH(QString, provider);
        QFETCH(QString, hint);
        MeetingPreference::setLocalAIEnabled(local);
        auto canvas = makeCanvas(QStringLiteral("hint-") + provider, provider);
        canvas->refreshTranscript();
        QVERIFY2(canvas->textView->attributedText().string().startsWith(hint),
                 qPrintable(canvas->textView->attributedText().string()));
    }

    // The local model answers through the ChatML prompt.
    void localModelAnswers()
    {
        FakeLlama llama;
        llama.start("normal");
        MeetingPreference::setLocalAIEnabled(true);
        auto canvas = makeCanvas(QStringLiteral("local"), QStringLiteral("mistral"));
        type(*canvas, QStringLiteral("Summarise the call"));
        QTRY_COMPARE_WITH_TIMEOUT(canvas->messages.size(), std::size_t(2), 20000);
        QCOMPARE(canvas->messages[1].text, QStringLiteral("ok"));
        QCOMPARE(canvas->messages[1].engineSource, std::optional<QString>(QStringLiteral("local")));
        QVERIFY(canvas->textView->attributedText().string().contains(
            QStringLiteral("ASSISTANT · via local AI\n")));
        const QList<QJsonObject> generates = llama.generates();
        QCOMPARE(generates.size(), 1);
        const QString prompt = generates[0].value("prompt").toString();
        QVERIFY(prompt.startsWith(QStringLiteral("<|im_start|>system\nYou are the user's inner voice")));
        QVERIFY(prompt.endsWith(
            QStringLiteral("<|im_start|>user\nSummarise the call\n<|im_end|>\n<|im_start|>assistant\n")));
        QCOMPARE(generates[0].value("max_tokens").toInt(), 512);
        QCOMPARE(generates[0].value("stop").toArray(), QJsonArray{QStringLiteral("<|im_end|>")});
        QCOMPARE(generates[0].value("n_ctx").toInt(), 16384);
        const auto counts =
            FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
        QCOMPARE(counts.value(QStringLiteral("local_ai_generates")), 1);
    }

    // A superseded local request still finishes in the model process, but its reply never lands
    // and never ends the newer request's wait, though its conversation is a prefix of the new one.
    void supersededLocalReplyNeverLands()
    {
        FakeLlama llama;
        llama.start("sleep_past_timeout"); // every reply after 3 s
        MeetingPreference::setLocalAIEnabled(true);
        auto canvas = makeCanvas(QStringLiteral("local-supersede"));
        type(*canvas, QStringLiteral("first"));
        // Superseded while the model generates its reply.
        QTRY_COMPARE_WITH_TIMEOUT(llama.generates().size(), 1, 30000);
        // The blocking call is background work the orderly quit knows, not the global pool's.
        QCOMPARE(platform::runningDetachedWork(), 1);
        QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
        type(*canvas, QStringLiteral("second"));
        QTRY_COMPARE_WITH_TIMEOUT(llama.generates().size(), 2, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(canvas->messages.size(), std::size_t(3), 30000);
        // Once both blocking calls have come back, whatever they replied has been posted here.
        QTRY_COMPARE_WITH_TIMEOUT(platform::runningDetachedWork(), 0, 30000);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(canvas->messages.size(), std::size_t(3));
        QCOMPARE(canvas->messages[1].text, QStringLiteral("second"));
        QCOMPARE(canvas->messages[2].engineSource, std::optional<QString>(QStringLiteral("local")));
        QCOMPARE(canvas->inFlight, InFlight::idle());
    }

    void localModelMissing()
    {
        FakeLlama llama;
        llama.start("normal");
        QDir(qEnvironmentVariable("KESTRELON_FAKE_ML_MODEL_ROOT")).removeRecursively();
        MeetingPreference::setLocalAIEnabled(true);
        auto canvas = makeCanvas(QStringLiteral("local-missing"));
        type(*canvas, QStringLiteral("hi"));
        QTRY_COMPARE_WITH_TIMEOUT(canvas->inFlight.kind, InFlight::Kind::error, 20000);
        QCOMPARE(canvas->inFlight.text,
                 QStringLiteral(
                     "On-device AI isn't ready. Open Settings → Privacy → Local AI to download the model."));
        QCOMPARE(canvas->messages.size(), std::size_t(1));
        QCOMPARE(counted(QStringLiteral("local_ai_model_missing")), 1);
    }

    // A model the process kept dying on is refused without reaching it; trying again cannot help,
    // so the card says why and what lifts the stop instead of "Try again".
    void localModelStoppedSaysWhy()
    {
        FakeLlama llama;
        llama.start("normal");
        const auto c = LocalAIModelPreference::current();
        LocalModelStops::Stop stop;
        stop.program = QStringLiteral("kestrelon-ml-llama");
        stop.modelPath = qEnvironmentVariable("KESTRELON_FAKE_ML_MODEL_ROOT") + u'/' +
                         LocalAIModelPreference::rawValue(c) + u'/' + LocalAIModelPreference::modelFile(c);
        stop.crashes = LocalModelStops::crashLimit;
        stop.signal = QStringLiteral("SIGILL");
        stop.executable = llama.dir.path() + QStringLiteral("/bin/kestrelon-ml-llama");
        LocalModelStops::shared().stop(stop);
        const auto lift = qScopeGuard([&] { LocalModelStops::shared().lift(stop.modelPath); });
        MeetingPreference::setLocalAIEnabled(true);
        auto canvas = makeCanvas(QStringLiteral("local-stopped"));
        type(*canvas, QStringLiteral("hi"));
        QTRY_COMPARE_WITH_TIMEOUT(canvas->inFlight.kind, InFlight::Kind::error, 20000);
        QCOMPARE(
            canvas->inFlight.text,
            QStringLiteral("On-device AI stopped using this model: kestrelon-ml-llama was killed by SIGILL 3 "
                           "times in a row on this model. Restart kestrelon, choose another model in "
                           "Settings → Privacy → Local AI, or switch providers in the dashboard."));
        QVERIFY(llama.generates().isEmpty()); // never reached the process
        QVERIFY(canvas->grab().save(screenshotDir() + QStringLiteral("/assistant-local-model-stopped.png")));
    }
};

QTEST_MAIN(TstAssistantConversation)
#include "tst_assistant_conversation.moc"
