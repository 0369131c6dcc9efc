// The Privacy section's two model blocks against the fake model processes: status, download
// with progress, delete, late replies, and what the buttons ask for.
#include "FontScales.h"
#include "LocalAIModelPreference.h"
#include "LocalModelStops.h"
#include "MLSupervisor.h"
#include "MeetingPreference.h"
#include "SettingsTestSupport.h"
#include "WhisperModelPreference.h"
#include "core/Clock.h"
#include "keychain/InMemoryKeychainBackend.h"
#include "keychain/Keychain.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QTest>

using Section = SettingsWindowController::Section;

namespace {

// A speech and a language supervisor that share one container folder and one request log. The log
// is how a test learns what the buttons really asked for, as opposed to what the window shows.
struct FakeModels
{
    QString container;
    QString log;
    std::unique_ptr<MLSupervisor> whisper;
    std::unique_ptr<MLSupervisor> llama;

    // Gives the first word of each logged request in log order, skipping blank lines and the
    // "start " lines. A line beginning "model_status " yields "model_status". Both processes write
    // to the same log, so the list mixes speech and language requests. A log that cannot be
    // opened, such as one just removed by init(), gives an empty list.
    QStringList requests() const
    {
        QFile file(log);
        QStringList kinds;
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (!line.isEmpty() && !line.startsWith("start "))
                    kinds << QString::fromUtf8(line.split(' ').first());
        return kinds;
    }
};

} // namespace

// Runs the settings window against two long-lived pairs of fake model processes, one that answers
// normally and one that fails its requests. A click only queues work in m_work, so a test can look
// at the window while a request is outstanding, then call settle() to run the jobs and deliver
// their replies. Free disk space, installed memory, time and alert answers are supplied by the
// fixture, which makes the size warnings, progress polls and questions repeatable. init() resets
// the choices, model files and logs between tests, but the processes keep running.
class SettingsModelBlocksTest : public QObject
{
    Q_OBJECT

    PrivateHome m_home;
    QString m_bin;
    FakeModels m_models;
    FakeModels m_failing; // processes that answer every request with an error
    HeldWork m_work;
    // Time stands still until a test advances it, so a progress poll happens only when the test
    // asks for one.
    platform::ManualClock m_clock;
    // An empty value means that the free space could not be determined.
    std::optional<qint64> m_freeDisk;
    // Button indexes for coming alerts, used from the front. When none is left the answer is 0,
    // which for the delete question means go ahead.
    std::deque<int> m_answers;
    std::vector<SettingsAlert> m_alerts;

    // Builds a pair of supervisors and starts both at once. Their set-up travels through this
    // process's environment, which the next call overwrites, so the processes have to be started
    // before start() returns.
    FakeModels start(const QString& name, const QByteArray& mode)
    {
        FakeModels models;
        models.container = m_home.path() + QLatin1Char('/') + name;
        models.log = m_home.path() + QLatin1Char('/') + name + QStringLiteral(".log");
        QDir().mkpath(models.container);
        // Owner-only access (0700), set before the processes are told to use the folder for their
        // sockets.
        QFile::setPermissions(models.container, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        MLSupervisor::Options options;
        options.executableDirectory = m_bin;
        // Copied for the lambda to hold by value: models is a local that is moved out, while the
        // supervisors can ask for their container later.
        const QString container = models.container;
        options.container = [container] { return std::optional<QString>(container); };
        models.whisper = std::make_unique<MLSupervisor>(MLSupervisor::Binary::whisper, options);
        models.llama = std::make_unique<MLSupervisor>(MLSupervisor::Binary::llama, options);
        // The fake reads its set-up when it starts: start both now, with this set-up.
        qputenv("KESTRELON_FAKE_ML_SOCKET_DIR", QFile::encodeName(models.container));
        qputenv("KESTRELON_FAKE_ML_LOG", QFile::encodeName(models.log));
        qputenv("KESTRELON_FAKE_ML_MODE", mode);
        models.whisper->ensureRunning();
        models.llama->ensureRunning();
        return models;
    }

    // The controller gets plain pointers to the supervisors, so the FakeModels passed in must
    // outlive it; m_models and m_failing do. Controllers made in one test share the job queue, the
    // clock and the list of alerts.
    std::unique_ptr<SettingsWindowController> make(FakeModels& models)
    {
        SettingsWindowController::Services services;
        services.whisper = models.whisper.get();
        services.llama = models.llama.get();
        services.runInBackground = m_work.runner();
        services.clock = &m_clock;
        // 8 GiB, the figure that decides the memory badges in radioTitlesCarryTheBadges().
        services.installedRAMmib = [] { return qint64(8192); };
        // Reads m_freeDisk when asked, not when the controller is built, so a test can set it at
        // any point.
        services.availableDiskBytes = [this] { return m_freeDisk; };
        services.audioInputs = [] { return std::vector<std::pair<QString, QString>>{}; };
        services.presentAlert = [this](const SettingsAlert& alert) {
            // Recorded before the answer is chosen, so a test sees the question even if it queued
            // no answer.
            m_alerts.push_back(alert);
            if (m_answers.empty())
                return 0;
            const int answer = m_answers.front();
            m_answers.pop_front();
            return answer;
        };
        services.systemCalendarProblem = [] { return QString(); };
        services.cameraDeviceDirectory = m_home.path() + QStringLiteral("/no-cameras");
        return std::make_unique<SettingsWindowController>(services);
    }

    // Runs the held jobs, and those their replies start, until none is left.
    void settle()
    {
        m_work.runAll();
        QCoreApplication::processEvents();
    }

    // Each model has a folder named after its id under the storage root. The root is dereferenced
    // without a check here because initTestCase() has already verified that it exists.
    QString modelFolder(const QString& id) const
    {
        return *LocalAIModelPreference::storageRoot() + QLatin1Char('/') + id;
    }

private slots:
    void initTestCase()
    {
        platform::Keychain::setBackendForTesting(std::make_shared<platform::InMemoryKeychainBackend>());
        m_bin = m_home.path() + QStringLiteral("/libexec");
        QDir().mkpath(m_bin);
        // Both program names link to the same fake, so the supervisors find their usual
        // executables in m_bin. The links must exist before start() is called.
        QVERIFY(QFile::link(QStringLiteral(FAKE_ML), m_bin + QStringLiteral("/kestrelon-ml")));
        QVERIFY(QFile::link(QStringLiteral(FAKE_ML), m_bin + QStringLiteral("/kestrelon-ml-llama")));
        QVERIFY(LocalAIModelPreference::storageRoot());
        // Set ahead of both start() calls because the fake reads its set-up only at start; a later
        // change would not reach it.
        qputenv("KESTRELON_FAKE_ML_MODEL_ROOT", QFile::encodeName(*LocalAIModelPreference::storageRoot()));
        m_models = start(QStringLiteral("models"), "normal");
        m_failing = start(QStringLiteral("failing"), "ok_false");
    }

    void cleanupTestCase() { platform::Keychain::setBackendForTesting(nullptr); }

    // Puts back the default model choice, empties the model folder and drops jobs still held from
    // the last test, so that they cannot run in this one. Removing the logs lets requests() count
    // from zero although the processes go on running.
    void init()
    {
        PrivateHome::clearDefaults();
        QDir(*LocalAIModelPreference::storageRoot()).removeRecursively();
        QFile::remove(m_models.log);
        QFile::remove(m_failing.log);
        m_work.drop();
        // 50 GB is room enough for the models used here, so the free-space warning appears only in
        // tests that lower this value.
        m_freeDisk = 50'000'000'000;
        m_alerts.clear();
        m_answers.clear();
    }

    void radioTitlesCarryTheBadges()
    {
        // There is no settle() in this test, so the status queries stay held and the texts come
        // from what the controller knows without asking.
        auto settings = make(m_models);
        // Before the first status reply the button names the chosen model's size.
        QCOMPARE(settings->localAIDownloadBtn->text(), QStringLiteral("Download model (2.10 GB)"));
        LocalAIModelPreference::setCurrent(LocalAIModelPreference::large14B);
        // A second controller, because this check is about the choice found when a window is
        // built, not a change made while one is open.
        QCOMPARE(make(m_models)->localAIDownloadBtn->text(), QStringLiteral("Download model (8.99 GB)"));
        LocalAIModelPreference::setCurrent(LocalAIModelPreference::small3B);
        // With 8 GiB the three language models get three different badges: recommended, tight and
        // not enough memory.
        QCOMPARE(settings->localAIModelRadios[0]->text(),
                 QStringLiteral(
                     "Small (Qwen 2.5 3B) — 2.10 GB  ·  Fast • lower quality on action items + question "
                     "detection  ·  Recommended for this computer"));
        QVERIFY(settings->localAIModelRadios[1]->text().endsWith(
            QStringLiteral("Tight on this computer — may swap")));
        QVERIFY(settings->localAIModelRadios[2]->text().endsWith(
            QStringLiteral("Not enough RAM for this computer")));
        QCOMPARE(settings->whisperModelRadios[2]->text(),
                 QStringLiteral("Large — 1.08 GB  ·  Slowest • best accuracy"));
        QCOMPARE(
            settings->localAIModelMetadataLabels.value(QStringLiteral("qwen-2.5-3b-instruct-q4_k_m"))->text(),
            QStringLiteral("Not downloaded"));
    }

    // Each limit is the download size plus a margin of 200'000'000 bytes. For the language model
    // 2'304'932'768 less the margin is 2'104'932'768, shown as 2.10 GB; for speech 390'098'681
    // less the margin is 190'098'681, shown as 190 MB. Exactly the limit is enough, and one byte
    // less brings the warning.
    void statusTexts_data()
    {
        QTest::addColumn<qint64>("freeDisk");
        QTest::addColumn<QString>("whisperStatus");
        QTest::addColumn<QString>("whisperButton");
        QTest::addColumn<QString>("llamaStatus");
        QTest::addColumn<QString>("llamaButton");
        QTest::newRow("room for both") << qint64(2'304'932'768) << "Small model not downloaded yet."
                                       << "Download (190 MB)"
                                       << "Small (Qwen 2.5 3B) not downloaded yet."
                                       << "Download (2.10 GB)";
        // The need is shown with two decimals in GB and the free space with one, so 2'304'932'767
        // reads as 2.3 GB. Speech still fits easily and keeps its normal text.
        QTest::newRow("one byte short for the language model")
            << qint64(2'304'932'767) << "Small model not downloaded yet."
            << "Download (190 MB)"
            << "Not enough free disk for Small (Qwen 2.5 3B) (2.10 GB needed, only 2.3 GB free)."
            << "Download anyway";
        QTest::newRow("exactly enough for speech") << qint64(390'098'681) << "Small model not downloaded yet."
                                                   << "Download (190 MB)"
                                                   << "Not enough free disk for Small (Qwen 2.5 3B) (2.10 GB "
                                                      "needed, only 0.4 GB free)."
                                                   << "Download anyway";
        // 390'098'680 bytes is also far too little for the language model, so both blocks warn.
        QTest::newRow("one byte short for speech")
            << qint64(390'098'680) << "Not enough free disk for Small (190 MB needed, only 0.4 GB free)."
            << "Download anyway"
            << "Not enough free disk for Small (Qwen 2.5 3B) (2.10 GB needed, only 0.4 GB free)."
            << "Download anyway";
        // -1 stands for an unknown size, since the column holds plain integers. Without a figure
        // the window must not claim that the disk is too full.
        QTest::newRow("free space unknown") << qint64(-1) << "Small model not downloaded yet."
                                            << "Download (190 MB)"
                                            << "Small (Qwen 2.5 3B) not downloaded yet."
                                            << "Download (2.10 GB)";
    }

    // The status the processes report, with the free-space warning at the exact margin.
    void statusTexts()
    {
        QFETCH(qint64, freeDisk);
        QFETCH(QString, whisperStatus);
        QFETCH(QString, whisperButton);
        QFETCH(QString, llamaStatus);
        QFETCH(QString, llamaButton);
        // Any negative number becomes an empty value, which is how the controller is told that the
        // size is unknown.
        m_freeDisk = freeDisk < 0 ? std::nullopt : std::optional<qint64>(freeDisk);
        auto settings = make(m_models);
        settle();
        QCOMPARE(settings->whisperModelStatusLabel->text(), whisperStatus);
        QCOMPARE(settings->whisperModelDownloadBtn->text(), whisperButton);
        QCOMPARE(settings->localAIStatusLabel->text(), llamaStatus);
        QCOMPARE(settings->localAIDownloadBtn->text(), llamaButton);
        // Too little space only warns: the button stays usable as "Download anyway".
        QVERIFY(settings->localAIDownloadBtn->isEnabled());
        // One query to each of the two processes; building the controller asks each of them
        // exactly once.
        QCOMPARE(m_models.requests().count(QStringLiteral("model_status")), 2);
    }

    // A download shows the partial file's progress, then the ready state; the row then shows
    // the model on disk with its Delete button held back while it is the chosen one.
    void downloadWithProgress()
    {
        auto settings = make(m_models);
        settings->showSection(Section::privacy, false);
        settle();
        settings->localAIDownloadBtn->click();
        // The download job is still held at this point, so these checks see the state set by the
        // click itself, before a process has been asked.
        QVERIFY(!settings->localAIDownloadBtn->isEnabled());
        QCOMPARE(settings->localAIStatusLabel->text(),
                 QStringLiteral("Downloading Small (Qwen 2.5 3B) (2.10 GB)…"));
        // isHidden() looks at the widget's own flag, so the check does not depend on the window
        // being on screen as isVisible() would.
        QVERIFY(!settings->localAIDownloadProgressBar->isHidden());
        QCOMPARE(settings->localAIDownloadPercentLabel->text(), QStringLiteral("0%"));

        // Half the file has arrived.
        const QString id = QStringLiteral("qwen-2.5-3b-instruct-q4_k_m");
        // The monitor is expected to look for the final path with ".partial" added, so the test
        // puts its half-finished file there.
        const QString partial = *LocalAIModelPreference::expectedPath(LocalAIModelPreference::small3B) +
                                QStringLiteral(".partial");
        QDir().mkpath(modelFolder(id));
        QFile file(partial);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Setting the length is enough, because progress is judged by file size; no content has to
        // be written.
        QVERIFY(file.resize(LocalAIModelPreference::downloadBytes(LocalAIModelPreference::small3B) / 2));
        file.close();
        QTRY_VERIFY(m_clock.pendingCount() > 0); // the monitor's first poll is armed
        // Lets the first poll fire. The new percentage may arrive through the event loop, so the
        // next check waits for it.
        m_clock.advance(std::chrono::milliseconds(100));
        QTRY_COMPARE(settings->localAIDownloadPercentLabel->text(), QStringLiteral("50%"));
        // The bar counts in thousandths: half the file is 500, next to a label of 50%.
        QCOMPARE(settings->localAIDownloadProgressBar->value(), 500);
        saveSettingsScreenshot(settings->window()->grab().toImage(),
                               QStringLiteral("settings-privacy-downloading"));

        settle(); // the download, then the status it asks for
        QVERIFY(settings->localAIDownloadProgressBar->isHidden());
        QVERIFY(settings->localAIDownloadPercentLabel->isHidden());
        QCOMPARE(settings->localAIStatusLabel->text(),
                 QStringLiteral("Small (Qwen 2.5 3B) is downloaded and ready."));
        QCOMPARE(settings->localAIDownloadBtn->text(), QStringLiteral("Re-check"));
        QVERIFY(settings->localAIDownloadBtn->isEnabled());
        // One size for the model everywhere: the radio, the download and the copy on disk.
        QCOMPARE(settings->localAIModelMetadataLabels.value(id)->text(), QStringLiteral("2.10 GB on disk"));
        QVERIFY(settings->localAIModelRadios[0]->text().contains(QStringLiteral(" — 2.10 GB  ·  ")));
        QPushButton* remove = settings->localAIModelDeleteButtons.value(id);
        // Two separate conditions: the button is shown because the model is on disk, and disabled
        // because it is the chosen model.
        QVERIFY(!remove->isHidden());
        QVERIFY(!remove->isEnabled());
        // The first two are the opening queries to both processes. The download follows, and after
        // it one more status query, which is what moves the window to the ready state.
        QCOMPARE(m_models.requests(),
                 (QStringList{"model_status", "model_status", "model_download", "model_status"}));

        // The speech model the same way.
        settings->whisperModelDownloadBtn->click();
        settle();
        QCOMPARE(settings->whisperModelStatusLabel->text(),
                 QStringLiteral("Small model is downloaded and ready."));
        QVERIFY(settings->whisperDownloadProgressBar->isHidden());
        saveSettingsScreenshot(settings->window()->grab().toImage(),
                               QStringLiteral("settings-privacy-downloaded"));
    }

    // Transcription on with no speech model: General says why nothing will be transcribed and
    // where to get the model, at every font scale; the warning goes once the model is there or
    // transcription is off.
    void generalWarnsOfAMissingSpeechModel()
    {
        atEachFontScale([&](double scale) {
            // The pass before this one ended with the model downloaded, so each scale has to begin
            // by removing it.
            QDir(*LocalAIModelPreference::storageRoot()).removeRecursively();
            MeetingPreference::setTranscriptionEnabled(true);
            auto settings = make(m_models);
            settings->showAndActivate();
            settings->showSection(Section::general, false);
            QWidget* window = settings->window();
            QLabel* warning = settings->transcriptionModelWarning;
            QVERIFY(!warning->isVisibleTo(window)); // nothing known yet
            // The replies to the first status queries tell the window that the speech model is
            // absent; until then it must not warn.
            settle();
            QVERIFY(warning->isVisibleTo(window));
            QVERIFY2(warning->text().contains(QLatin1String("isn't downloaded")) &&
                         warning->text().contains(QStringLiteral("Settings → Privacy → Transcription model")),
                     qPrintable(warning->text()));
            // The label wraps, and at a larger font it needs more lines. A height below
            // heightForWidth() would cut off the last of them.
            QVERIFY(warning->height() >= warning->heightForWidth(warning->width()));
            saveSettingsScreenshot(window->grab().toImage(),
                                   QStringLiteral("settings-general-no-speech-model-x%1").arg(scale));

            // Off hides the warning and on brings it back at once, from the status already known,
            // with no new query run in between.
            settings->transcriptionCheckbox->click();
            QVERIFY(!warning->isVisibleTo(window));
            settings->transcriptionCheckbox->click();
            QVERIFY(warning->isVisibleTo(window));
            settings->whisperModelDownloadBtn->click();
            // Runs the download and the status query that follows it; the second is what lets the
            // warning go.
            settle();
            QCOMPARE(settings->whisperModelStatusLabel->text(),
                     QStringLiteral("Small model is downloaded and ready."));
            QVERIFY(!warning->isVisibleTo(window));
            window->close();
        });
    }

    // "Re-check" and "Retry" ask for the status again: they never start a download.
    void recheckAndRetryOnlyAskAgain()
    {
        // An empty file at the expected path is enough for the fake to report the model as
        // present, which turns the button into "Re-check".
        QDir().mkpath(modelFolder(QStringLiteral("whisper-small-en-q5_1")));
        QFile model(*WhisperModelPreference::expectedPath(WhisperModelPreference::small));
        QVERIFY(model.open(QIODevice::WriteOnly));
        model.close();
        auto settings = make(m_models);
        settle();
        QCOMPARE(settings->whisperModelDownloadBtn->text(), QStringLiteral("Re-check"));
        settings->whisperModelDownloadBtn->click();
        settle();
        // The click above may add a status query, but a download request in the log would mean
        // that "Re-check" fetched the model again.
        QVERIFY(!m_models.requests().contains(QStringLiteral("model_download")));

        // Processes that fail every request: "Retry", and Retry asks for the status once more.
        auto failing = make(m_failing);
        settle();
        QCOMPARE(failing->localAIStatusLabel->text(),
                 QStringLiteral("Model status unknown — check network."));
        QCOMPARE(failing->localAIDownloadBtn->text(), QStringLiteral("Retry"));
        // The log already holds the requests made while the controller was built. Remembering its
        // length lets the check below look only at what the Retry click added.
        const qsizetype before = m_failing.requests().size();
        failing->localAIDownloadBtn->click();
        // Looked at before the held job runs: a Retry wrongly treated as a download would already
        // be showing its progress bar.
        QVERIFY(failing->localAIDownloadProgressBar->isHidden());
        settle();
        QCOMPARE(m_failing.requests().mid(before), QStringList{QStringLiteral("model_status")});
        QCOMPARE(failing->localAIDownloadBtn->text(), QStringLiteral("Retry"));
    }

    // A status reply that arrives after the user chose another model never overwrites the
    // chosen model's status.
    void lateReplyForThePreviousModelIsDropped()
    {
        // Medium is put on disk and Small is not, so their replies differ. If the late Medium
        // reply were accepted, the label would change to a ready text.
        QDir().mkpath(modelFolder(QStringLiteral("whisper-medium-en-q5_0")));
        QFile medium(*WhisperModelPreference::expectedPath(WhisperModelPreference::medium));
        QVERIFY(medium.open(QIODevice::WriteOnly));
        medium.close();
        auto settings = make(m_models);
        settle();
        QCOMPARE(settings->whisperModelStatusLabel->text(),
                 QStringLiteral("Small model not downloaded yet."));

        settings->whisperModelRadios[1]->click(); // Medium: its query is held
        settings->whisperModelRadios[0]->click(); // back to Small: its query is held too
        QCOMPARE(m_work.pending(), std::size_t(2));
        // The argument is the position in the queue. Running the second job first leaves Medium's
        // as the only one, which is why the next call uses 0.
        m_work.run(1); // Small's reply first
        QCOMPARE(settings->whisperModelStatusLabel->text(),
                 QStringLiteral("Small model not downloaded yet."));
        m_work.run(0); // then the late one for Medium
        QCOMPARE(settings->whisperModelStatusLabel->text(),
                 QStringLiteral("Small model not downloaded yet."));
        QCOMPARE(settings->whisperModelDownloadBtn->text(), QStringLiteral("Download (190 MB)"));

        // The same for the language model.
        settings->localAIModelRadios[2]->click();
        settings->localAIModelRadios[1]->click();
        m_work.run(1);
        m_work.run(0);
        QCOMPARE(settings->localAIStatusLabel->text(),
                 QStringLiteral("Medium (Qwen 2.5 7B) not downloaded yet."));
    }

    // Delete asks first, never offers the chosen model, and removes the whole folder.
    void deleteModels()
    {
        const QString small = QStringLiteral("qwen-2.5-3b-instruct-q4_k_m");
        QDir().mkpath(modelFolder(small));
        QFile file(*LocalAIModelPreference::expectedPath(LocalAIModelPreference::small3B));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Deliberately not the 2.10 GB of the real download: the question must name the size found
        // on disk, here 1.50 GB.
        QVERIFY(file.resize(1'500'000'000));
        file.close();
        auto settings = make(m_models);
        settle();

        // Calls the handler directly, because clicking a disabled button does nothing and would
        // not show that the handler itself refuses the chosen model.
        settings->localAIModelDeleteClicked(small); // the chosen one: nothing, no question
        QVERIFY(m_alerts.empty());
        QVERIFY(QFile::exists(file.fileName()));

        // Once Medium is the chosen model, Small may be deleted and its button becomes enabled.
        settings->localAIModelRadios[1]->click();
        settle();
        QVERIFY(settings->localAIModelDeleteButtons.value(small)->isEnabled());
        m_answers = {1}; // Cancel
        settings->localAIModelDeleteButtons.value(small)->click();
        QCOMPARE(m_alerts.size(), std::size_t(1));
        QCOMPARE(m_alerts[0].message, QStringLiteral("Delete Small (Qwen 2.5 3B)?"));
        QCOMPARE(
            m_alerts[0].informativeText,
            QStringLiteral("Frees 1.50 GB of disk space. You can re-download anytime from this picker."));
        QVERIFY(QFile::exists(file.fileName()));

        // The first button confirms, so the same click now goes through.
        m_answers = {0};
        settings->localAIModelDeleteButtons.value(small)->click();
        // Checked before settle(), so the folder has to be gone when the click returns; only the
        // row's text may wait for the queued work.
        QVERIFY(!QDir(modelFolder(small)).exists());
        settle();
        QCOMPARE(settings->localAIModelMetadataLabels.value(small)->text(), QStringLiteral("Not downloaded"));
        QVERIFY(settings->localAIModelDeleteButtons.value(small)->isHidden());
    }

    // The rows cover the wording of each kind of failure, which kind wins when a message fits two,
    // and the cut at 140 characters.
    void classifyDownloadError_data()
    {
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("message");
        QTest::newRow("disk") << "ML server: write: No space left on device"
                              << "Download failed: not enough free disk space.";
        // The text mentions both a full disk and a timeout. The disk must win, as trying again on
        // a faster connection would not help.
        QTest::newRow("disk before timeout") << "ML server: disk full after timeout"
                                             << "Download failed: not enough free disk space.";
        QTest::newRow("verification")
            << "ML server: SHA256 mismatch"
            << "Download failed: file verification failed. Try again — this is usually "
               "transient.";
        QTest::newRow("connection")
            << "ML server: unexpected EOF"
            << "Download failed: connection dropped. The download will retry from where it "
               "left off when you click Download again.";
        // The capitals show that the match ignores case.
        QTest::newRow("deadline") << "ML server: context DEADLINE EXCEEDED"
                                  << "Download failed: timed out. Try again on a faster connection.";
        // An unknown error is passed on in its own words, without the spaces and the line break
        // around it.
        QTest::newRow("other, trimmed") << "  ML server: model exploded \n"
                                        << "Download failed: ML server: model exploded";
        // 140 characters is the longest text kept whole, with no ellipsis added.
        QTest::newRow("140 characters whole")
            << QString(140, QLatin1Char('x'))
            << QStringLiteral("Download failed: ") + QString(140, QLatin1Char('x'));
        // One over the limit: the first 140 characters stay and an ellipsis takes the place of the
        // rest.
        QTest::newRow("141 characters cut")
            << QString(141, QLatin1Char('y'))
            << QStringLiteral("Download failed: ") + QString(140, QLatin1Char('y')) + QStringLiteral("…");
        // A character made of two code points counts once and is never split.
        QTest::newRow("combined characters")
            << QString(139, QLatin1Char('z')) + QStringLiteral("e\u0301e\u0301")
            << QStringLiteral("Download failed: ") + QString(139, QLatin1Char('z')) +
                   QStringLiteral("e\u0301…");
    }

    // The function is static, so no controller is needed. In the combined row 139 letters and two
    // accented ones make 141 characters, though they take 143 UTF-16 units. The result keeps 139
    // letters and one whole accented letter, 140 characters, then the ellipsis. Counting units
    // instead would keep the e and lose its accent.
    void classifyDownloadError()
    {
        QFETCH(QString, description);
        QFETCH(QString, message);
        QCOMPARE(SettingsWindowController::classifyDownloadError(description), message);
    }

    // A model its process kept dying on says so in its row and in the status, for the language and
    // the speech model, until a new model file lifts the stop.
    void aStoppedModelSaysWhyInItsRowAndStatus()
    {
        // Creates the folder if needed and replaces any earlier content. It returns true only when
        // the whole text was accepted, so callers can wrap it in QVERIFY.
        const auto writeModel = [](const QString& path, const QByteArray& bytes) {
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
        };
        const QString language = *LocalAIModelPreference::expectedPath(LocalAIModelPreference::small3B);
        const QString speech = *WhisperModelPreference::expectedPath(WhisperModelPreference::small);
        // The files are written before the stops are recorded, because a stop ends when its model
        // file changes; writing them afterwards could lift it.
        QVERIFY(writeModel(language, "model") && writeModel(speech, "model"));
        // Records the stop directly, as it would stand after three crashes, so no process has to
        // be killed. The program name and the signal come back in the tooltip checked below.
        const auto stop = [&](const QString& program, const QString& path) {
            LocalModelStops::Stop s;
            s.program = program;
            s.modelPath = path;
            s.crashes = 3;
            s.signal = QStringLiteral("SIGILL");
            s.executable = m_bin + u'/' + program;
            LocalModelStops::shared().stop(s);
        };
        stop(QStringLiteral("kestrelon-ml-llama"), language);
        stop(QStringLiteral("kestrelon-ml"), speech);
        // The record of stops is shared by the whole process, and a failed check returns early.
        // The guard lifts both stops on any way out, so that later tests do not inherit them.
        const auto liftAll = qScopeGuard([&] {
            LocalModelStops::shared().lift(language);
            LocalModelStops::shared().lift(speech);
        });

        atEachFontScale([&](double scale) {
            auto settings = make(m_models);
            settings->showSection(Section::privacy, false);
            settle();
            // The file is on disk, yet the stop takes precedence over the ready text.
            QCOMPARE(settings->localAIStatusLabel->text(),
                     QStringLiteral("Small (Qwen 2.5 3B) stopped after 3 crashes."));
            QVERIFY(settings->localAIStatusLabel->toolTip().startsWith(QStringLiteral(
                "kestrelon-ml-llama was killed by SIGILL 3 times in a row on this model; it is not "
                "given this model again until the model file or the program changes")));
            QLabel* row =
                settings->localAIModelMetadataLabels.value(QStringLiteral("qwen-2.5-3b-instruct-q4_k_m"));
            // The reason is added at the end of the row's text, after what it says about the model
            // otherwise.
            QVERIFY2(row->text().endsWith(QStringLiteral("  ·  Stopped: 3 crashes in a row (SIGILL)")),
                     qPrintable(row->text()));
            QCOMPARE(row->toolTip(), settings->localAIStatusLabel->toolTip());
            QCOMPARE(settings->whisperModelStatusLabel->text(),
                     QStringLiteral("Small model stopped after 3 crashes."));
            // The space after the name matters: it keeps the language program, whose name begins
            // the same way, from matching.
            QVERIFY(settings->whisperModelStatusLabel->toolTip().startsWith(
                QStringLiteral("kestrelon-ml was killed")));
            // The row, the status and its button read whole within the window.
            auto* scroll = settings->window()->findChild<QScrollArea*>();
            QVERIFY(scroll);
            // Laid out (a grab does it), then scrolled to the local AI block.
            settings->window()->grab();
            // Scrolling needs final positions, so it comes after the grab that forces the layout.
            scroll->ensureWidgetVisible(settings->localAIStatusLabel);
            saveSettingsScreenshot(settings->window()->grab().toImage(),
                                   QStringLiteral("settings-privacy-model-stopped-x%1").arg(scale));
            // Takes the point where the complete text would end, using sizeHint() because the
            // widget's actual width may be smaller than its text, and compares it with the right
            // edge of the scroll area. Both are converted to window coordinates first, as the
            // widgets have different parents.
            for (QWidget* text :
                 {static_cast<QWidget*>(row), static_cast<QWidget*>(settings->localAIStatusLabel)})
                QVERIFY2(text->mapTo(settings->window(), QPoint(text->sizeHint().width(), 0)).x() <=
                             scroll->viewport()
                                 ->mapTo(settings->window(), QPoint(scroll->viewport()->width(), 0))
                                 .x(),
                         qPrintable(QStringLiteral("%1 at x%2").arg(text->objectName()).arg(scale)));
        });

        // Built and settled while the stop still holds, so the change below has to be noticed by a
        // window that is already open.
        auto settings = make(m_models);
        settle();
        // The new content has another length, 11 bytes instead of 5, so the file really differs
        // from the one that was stopped.
        QVERIFY(writeModel(language, "a new model"));
        QCOMPARE(settings->localAIDownloadBtn->text(), QStringLiteral("Re-check"));
        // Writing the file does not update the window by itself; the status query behind this
        // button is what finds the stop lifted.
        settings->localAIDownloadBtn->click();
        settle();
        QCOMPARE(settings->localAIStatusLabel->text(),
                 QStringLiteral("Small (Qwen 2.5 3B) is downloaded and ready."));
        QVERIFY(!settings->localAIModelMetadataLabels.value(QStringLiteral("qwen-2.5-3b-instruct-q4_k_m"))
                     ->text()
                     .contains(QStringLiteral("Stopped")));
        QVERIFY(settings->localAIStatusLabel->toolTip().isEmpty());
        // Only the language model's file was replaced, so the speech model must still be reported
        // as stopped.
        QVERIFY(settings->whisperModelStatusLabel->text().contains(QStringLiteral(" stopped after ")));
    }
};

QTEST_MAIN(SettingsModelBlocksTest)
#include "tst_settings_model_blocks.moc"
