// Warm-up of the model processes by meeting phase and after a wake, against the fake processes.
#include "../../shell/PrivateHome.h"
#include "LocalModelWarmUp.h"
#include "MLSupervisor.h"
#include "MeetingPreference.h"
#include "core/Clock.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <future>
#include <mutex>

using Phase = LocalModelWarmUp::Phase;

// Each test sets the switches, drives a warm-up from makeWarmUp(), calls settle(), and then
// compares what the fakes logged with what was counted. The supervisors live for the entire run
// while init() resets the state of the single test, so a process or a downloaded model can carry
// over to the next test.
class LocalModelWarmUpTest : public QObject
{
    Q_OBJECT

    PrivateHome m_home;
    QString m_log;
    QString m_bin;
    QString m_container;
    std::unique_ptr<MLSupervisor> m_whisper;
    std::unique_ptr<MLSupervisor> m_llama;
    // Guards m_counters, as countUsage may be called from the background threads started below.
    std::mutex m_mutex;
    QStringList m_counters;
    std::vector<std::future<void>> m_work;
    // Its time moves just when a test moves it, so a meeting start computed from now() keeps its
    // exact distance.
    platform::ManualClock m_clock;
    Phase m_phase = Phase::idle;
    std::optional<QDateTime> m_meetingStart;

    std::unique_ptr<LocalModelWarmUp> makeWarmUp()
    {
        LocalModelWarmUp::Services services;
        services.whisper = m_whisper.get();
        services.llama = m_llama.get();
        services.currentPhase = [this] { return m_phase; };
        services.relevantMeetingStart = [this] { return m_meetingStart; };
        services.countUsage = [this](const QString& counter) {
            std::lock_guard lock(m_mutex);
            m_counters << counter;
        };
        services.runInBackground = [this](std::function<void()> work) {
            // The future is kept because the destructor of one from std::async blocks until the
            // work ends, which would make the hook synchronous. m_work has no lock: the hook has
            // to be called on the thread that calls settle().
            m_work.push_back(std::async(std::launch::async, std::move(work)));
        };
        services.clock = &m_clock;
        return std::make_unique<LocalModelWarmUp>(services);
    }

    void settle()
    {
        // get() instead of wait() passes on an exception from the work. It can be called once per
        // future, so the list is cleared before a second settle() in the same test.
        for (auto& work : m_work)
            work.get();
        m_work.clear();
    }

    // Request kinds the fake processes received, in order, and which process got them.
    QStringList requests()
    {
        // A log that does not exist yet reads as no requests. Lines beginning with "start " are
        // left out, and of the others the first word is kept.
        QFile file(m_log);
        QStringList kinds;
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (!line.isEmpty() && !line.startsWith("start "))
                    kinds << QString::fromUtf8(line.split(' ').first());
        return kinds;
    }

    QStringList counters()
    {
        std::lock_guard lock(m_mutex);
        return m_counters;
    }

private slots:
    void initTestCase()
    {
        m_bin = m_home.path() + QStringLiteral("/libexec");
        m_container = m_home.path() + QStringLiteral("/group");
        m_log = m_home.path() + QStringLiteral("/requests.log");
        QDir().mkpath(m_bin);
        QDir().mkpath(m_container);
        QFile::setPermissions(m_container, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(QFile::link(QStringLiteral(FAKE_ML), m_bin + QStringLiteral("/kestrelon-ml")));
        QVERIFY(QFile::link(QStringLiteral(FAKE_ML), m_bin + QStringLiteral("/kestrelon-ml-llama")));
        // A child gets its environment when it starts, so these are set before the supervisors
        // exist.
        qputenv("KESTRELON_FAKE_ML_SOCKET_DIR", QFile::encodeName(m_container));
        qputenv("KESTRELON_FAKE_ML_LOG", QFile::encodeName(m_log));
        qputenv("KESTRELON_FAKE_ML_MODEL_ROOT", QFile::encodeName(m_home.path() + QStringLiteral("/models")));
        MLSupervisor::Options options;
        options.executableDirectory = m_bin;
        const QString container = m_container;
        options.container = [container] { return std::optional<QString>(container); };
        m_whisper = std::make_unique<MLSupervisor>(MLSupervisor::Binary::whisper, options);
        m_llama = std::make_unique<MLSupervisor>(MLSupervisor::Binary::llama, options);
    }

    void init()
    {
        PrivateHome::clearDefaults();
        QFile::remove(m_log);
        m_counters.clear();
        m_phase = Phase::idle;
        m_meetingStart.reset();
    }

    void oneWarmEnginePerMeetingCycle()
    {
        MeetingPreference::setTranscriptionEnabled(true);
        auto warmUp = makeWarmUp();
        // No settle() between the phases: a second warm-up has to be held back even while the
        // first may still be running. The final idle ends the cycle.
        for (Phase phase :
             {Phase::idle, Phase::preMeeting, Phase::foreground, Phase::postMeeting, Phase::idle})
            warmUp->applyWhisperWarmForPhase(phase);
        settle();
        // The chosen model was missing: its status, its download, then one warm-up.
        QCOMPARE(requests(), (QStringList{"model_status", "model_download", "warm_engine"}));
        QCOMPARE(counters(), QStringList{"whisper_warm_fired"});

        // The next meeting warms again, now with the model in place.
        warmUp->applyWhisperWarmForPhase(Phase::preMeeting);
        settle();
        // mid(3) drops the three requests of the first cycle. The download is gone because the
        // model is now in place, which is also why this test has to come before others that warm
        // the same model.
        QCOMPARE(requests().mid(3), (QStringList{"model_status", "warm_engine"}));
        QFile log(m_log);
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("ggml-small.en-q5_1.bin"));
    }

    void noSecondWarmWithoutIdle()
    {
        MeetingPreference::setTranscriptionEnabled(true);
        auto warmUp = makeWarmUp();
        for (Phase phase : {Phase::background, Phase::foreground, Phase::background})
            warmUp->applyWhisperWarmForPhase(phase);
        settle();
        // Just warm_engine is counted, since a download depends on what earlier tests left in the
        // model root.
        QCOMPARE(requests().count(QStringLiteral("warm_engine")), 1);
        QVERIFY(warmUp->whisperWarmedThisSession());
    }

    void transcriptionOffSkipsEveryActivePhase()
    {
        MeetingPreference::setTranscriptionEnabled(false);
        auto warmUp = makeWarmUp();
        for (Phase phase :
             {Phase::preMeeting, Phase::background, Phase::foreground, Phase::postMeeting, Phase::idle})
            warmUp->applyWhisperWarmForPhase(phase);
        settle();
        QCOMPARE(counters(),
                 (QStringList{"whisper_warm_skipped", "whisper_warm_skipped", "whisper_warm_skipped"}));
        QVERIFY(requests().isEmpty());
    }

    void failedWarmIsCountedAndNotRetriedInTheCycle()
    {
        // A process of its own that answers every request with an error.
        const QString container = m_home.path() + QStringLiteral("/failing");
        QDir().mkpath(container);
        QFile::setPermissions(container, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The separate socket directory keeps this process apart from one m_whisper may already
        // hold. Both variables have to be set before the process starts.
        qputenv("KESTRELON_FAKE_ML_SOCKET_DIR", QFile::encodeName(container));
        qputenv("KESTRELON_FAKE_ML_MODE", "ok_false");
        MLSupervisor::Options options;
        options.executableDirectory = m_bin;
        options.container = [container] { return std::optional<QString>(container); };
        auto failing = std::make_unique<MLSupervisor>(MLSupervisor::Binary::whisper, options);
        // makeWarmUp() takes the raw pointer from m_whisper, so the swap comes first. warmUp is
        // declared after failing and is destroyed before it, which keeps that pointer valid to the
        // end.
        std::swap(failing, m_whisper);
        MeetingPreference::setTranscriptionEnabled(true);
        auto warmUp = makeWarmUp();
        warmUp->applyWhisperWarmForPhase(Phase::preMeeting);
        settle();
        warmUp->applyWhisperWarmForPhase(Phase::foreground);
        settle();
        // Restored ahead of the comparisons, because a failing QCOMPARE returns from the function
        // and would leave later tests with the failing process.
        std::swap(failing, m_whisper);
        qputenv("KESTRELON_FAKE_ML_MODE", "normal");
        qputenv("KESTRELON_FAKE_ML_SOCKET_DIR", QFile::encodeName(m_container));
        // The error to model_status ends the chain: no download and no warm_engine follow, and the
        // foreground phase adds neither a request nor a second count.
        QCOMPARE(counters(), QStringList{"whisper_warm_failed"});
        QCOMPARE(requests(), QStringList{"model_status"});
    }

    void wake_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("meetingInSeconds"); // 0: no meeting
        QTest::addColumn<bool>("transcription");
        QTest::addColumn<bool>("localAI");
        QTest::addColumn<QString>("counter");
        QTest::addColumn<QStringList>("pinged");
        const QStringList both{QStringLiteral("kestrelon-ml"), QStringLiteral("kestrelon-ml-llama")};
        // The idle rows pin the window: a meeting 240 s ahead fires, 360 s ahead does not, and
        // neither does one that began 60 s ago. In the foreground no meeting is needed.
        QTest::newRow("idle, meeting in 4 min")
            << int(Phase::idle) << 240 << true << true << "ml_warm_on_wake_fired" << both;
        QTest::newRow("idle, meeting in 6 min")
            << int(Phase::idle) << 360 << true << true << "ml_warm_on_wake_skipped" << QStringList();
        QTest::newRow("idle, started 1 min ago")
            << int(Phase::idle) << -60 << true << true << "ml_warm_on_wake_skipped" << QStringList();
        QTest::newRow("idle, no meeting")
            << int(Phase::idle) << 0 << true << true << "ml_warm_on_wake_skipped" << QStringList();
        QTest::newRow("foreground, no meeting")
            << int(Phase::foreground) << 0 << true << true << "ml_warm_on_wake_fired" << both;
        QTest::newRow("only transcription")
            << int(Phase::foreground) << 0 << true << false << "ml_warm_on_wake_fired"
            << QStringList{QStringLiteral("kestrelon-ml")};
        // The counter reports the decision to act, not the pings: with both switches off it still
        // says fired while no process is contacted.
        QTest::newRow("both switches off")
            << int(Phase::background) << 0 << false << false << "ml_warm_on_wake_fired" << QStringList();
    }

    void wake()
    {
        QFETCH(int, phase);
        QFETCH(int, meetingInSeconds);
        QFETCH(bool, transcription);
        QFETCH(bool, localAI);
        QFETCH(QString, counter);
        QFETCH(QStringList, pinged);
        MeetingPreference::setTranscriptionEnabled(transcription);
        MeetingPreference::setLocalAIEnabled(localAI);
        m_phase = Phase(phase);
        if (meetingInSeconds != 0)
            m_meetingStart = m_clock.now().addSecs(meetingInSeconds);
        auto warmUp = makeWarmUp();
        warmUp->handleSystemWake();
        settle();
        QCOMPARE(counters(), QStringList{counter});
        // Only pings: the wake path never loads a model.
        QCOMPARE(requests(), QStringList(pinged.size(), QStringLiteral("ping")));
        // The logged kinds do not say who was pinged, so the held process IDs are used. A process
        // may be held since an earlier row, hence the check against pinged; whisper comes first to
        // match the order in the table.
        QStringList answered;
        if (m_whisper->heldProcessID() && pinged.contains(QStringLiteral("kestrelon-ml")))
            answered << QStringLiteral("kestrelon-ml");
        if (m_llama->heldProcessID() && pinged.contains(QStringLiteral("kestrelon-ml-llama")))
            answered << QStringLiteral("kestrelon-ml-llama");
        QCOMPARE(answered, pinged);
    }
};

QTEST_GUILESS_MAIN(LocalModelWarmUpTest)
#include "tst_local_model_warm_up.moc"
