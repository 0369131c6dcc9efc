/*
 * Checks the two model choices, language and speech, against fixed tables of ids, file names,
 * sizes and paths, and against the stored defaults, the notification center and real files under a
 * private home directory. The `_data` functions supply rows to the test of the same name, which
 * casts the row's integer back to the enum and compares the results one by one. The tests share
 * the defaults store and that home directory: the store is cleared before every test run, while
 * files stay until a test removes them.
 */
#include "../../shell/PrivateHome.h"
#include "LocalAIModelPreference.h"
#include "WhisperModelPreference.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTest>
#include <clocale>

// The home directory is a member, so it exists before the first test runs and lasts until the test
// object goes; the expected paths are built from its path.
class LocalModelChoicesTest : public QObject
{
    Q_OBJECT

    PrivateHome m_home;

    // Creates a file of exactly size bytes, with its parent folders. A failed QVERIFY in here
    // returns from this helper only, so the calling test carries on with the failure recorded.
    static void writeFile(const QString& path, qint64 size)
    {
        // QFile does not create missing directories when it opens a file, so the folders have to
        // come first.
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Real bytes are written, and the file is closed and flushed when it goes out of scope, so
        // the size is on disk by the time the caller measures it.
        file.write(QByteArray(size, 'x'));
    }

private slots:
    // Qt Test calls this before every test function and every data row, so a choice stored by one
    // test cannot change the default that another expects.
    void init() { PrivateHome::clearDefaults(); }

    void languageModels_data()
    {
        // The case travels as an int, so the enum itself need not be known to Qt's meta-type
        // system.
        QTest::addColumn<int>("c");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("tagline");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("label");
        QTest::addColumn<qint64>("required");
        // Values must follow the order and exact types of the columns above, hence the qint64
        // casts. The required space is the download plus 200,000,000 bytes: 2104932768 becomes
        // 2304932768.
        QTest::newRow("small") << int(LocalAIModelPreference::small3B) << "qwen-2.5-3b-instruct-q4_k_m"
                               << "qwen2.5-3b-instruct-q4_k_m.gguf"
                               << "Small (Qwen 2.5 3B)"
                               << "Fast • lower quality on action items + question detection"
                               << qint64(2104932768) << "2.10 GB" << qint64(2304932768);
        QTest::newRow("medium") << int(LocalAIModelPreference::medium7B) << "qwen-2.5-7b-instruct-q4_k_m"
                                << "Qwen2.5-7B-Instruct-Q4_K_M.gguf"
                                << "Medium (Qwen 2.5 7B)"
                                << "Balanced • closer to cloud quality" << qint64(4683074240) << "4.68 GB"
                                << qint64(4883074240);
        // Sizes are in decimal units and rounded, not cut off: 8988110976 bytes is 8.988 GB and
        // reads "8.99 GB".
        QTest::newRow("large") << int(LocalAIModelPreference::large14B) << "qwen-2.5-14b-instruct-q4_k_m"
                               << "Qwen2.5-14B-Instruct-Q4_K_M.gguf"
                               << "Large (Qwen 2.5 14B)"
                               << "Best quality • slower • needs more RAM" << qint64(8988110976) << "8.99 GB"
                               << qint64(9188110976);
    }

    void languageModels()
    {
        QFETCH(int, c);
        QFETCH(QString, id);
        QFETCH(QString, file);
        QFETCH(QString, name);
        QFETCH(QString, tagline);
        QFETCH(qint64, bytes);
        QFETCH(QString, label);
        QFETCH(qint64, required);
        const auto m = LocalAIModelPreference::Case(c);
        QCOMPARE(LocalAIModelPreference::rawValue(m), id);
        // The id has to lead back to the same case, since the id is what the defaults store. The
        // expected value is wrapped in an optional so that both sides of the comparison have one
        // type.
        QCOMPARE(LocalAIModelPreference::fromRawValue(id), std::optional(m));
        QCOMPARE(LocalAIModelPreference::modelFile(m), file);
        QCOMPARE(LocalAIModelPreference::displayName(m), name);
        QCOMPARE(LocalAIModelPreference::tagline(m), tagline);
        QCOMPARE(LocalAIModelPreference::downloadBytes(m), bytes);
        QCOMPARE(LocalAIModelPreference::sizeLabel(m), label);
        QCOMPARE(LocalAIModelPreference::requiredDiskBytes(m), required);
        // The model file sits in a folder named after its id, which keeps the files of one model
        // apart from those of another.
        QCOMPARE(LocalAIModelPreference::expectedPath(m).value(),
                 m_home.path() + QStringLiteral("/.local/share/kestrelon/models/") + id + u'/' + file);
    }

    void speechModels_data()
    {
        QTest::addColumn<int>("c");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("tagline");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("label");
        QTest::addColumn<qint64>("required");
        // The speech models follow the same rule for required space: 190098681 plus 200,000,000
        // gives 390098681. Below one GB the label is in whole MB.
        QTest::newRow("small") << int(WhisperModelPreference::small) << "whisper-small-en-q5_1"
                               << "ggml-small.en-q5_1.bin"
                               << "Small"
                               << "Fast • good balance" << qint64(190098681) << "190 MB" << qint64(390098681);
        QTest::newRow("medium") << int(WhisperModelPreference::medium) << "whisper-medium-en-q5_0"
                                << "ggml-medium.en-q5_0.bin"
                                << "Medium"
                                << "Slower • better on accents + technical vocabulary" << qint64(539225533)
                                << "539 MB" << qint64(739225533);
        // Just past 1,000,000,000 bytes the label changes unit and gains two decimals: 1081140203
        // reads "1.08 GB", not "1081 MB".
        QTest::newRow("large") << int(WhisperModelPreference::large) << "whisper-large-v3-q5_0"
                               << "ggml-large-v3-q5_0.bin"
                               << "Large"
                               << "Slowest • best accuracy" << qint64(1081140203) << "1.08 GB"
                               << qint64(1281140203);
    }

    void speechModels()
    {
        QFETCH(int, c);
        QFETCH(QString, id);
        QFETCH(QString, file);
        QFETCH(QString, name);
        QFETCH(QString, tagline);
        QFETCH(qint64, bytes);
        QFETCH(QString, label);
        QFETCH(qint64, required);
        const auto m = WhisperModelPreference::Case(c);
        QCOMPARE(WhisperModelPreference::rawValue(m), id);
        QCOMPARE(WhisperModelPreference::fromRawValue(id), std::optional(m));
        QCOMPARE(WhisperModelPreference::modelFile(m), file);
        QCOMPARE(WhisperModelPreference::displayName(m), name);
        QCOMPARE(WhisperModelPreference::tagline(m), tagline);
        QCOMPARE(WhisperModelPreference::downloadBytes(m), bytes);
        QCOMPARE(WhisperModelPreference::sizeLabel(m), label);
        QCOMPARE(WhisperModelPreference::requiredDiskBytes(m), required);
        // Speech models share the parent folder with the language models, so the ids must differ
        // between the two sets as well.
        QCOMPARE(WhisperModelPreference::expectedPath(m).value(),
                 m_home.path() + QStringLiteral("/.local/share/kestrelon/models/") + id + u'/' + file);
    }

    void labelsIgnoreTheLocale()
    {
        // Both the C library's and Qt's locale use a decimal comma in German.
        std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        QCOMPARE(LocalAIModelPreference::sizeLabel(LocalAIModelPreference::small3B),
                 QStringLiteral("2.10 GB"));
        QCOMPARE(WhisperModelPreference::sizeLabel(WhisperModelPreference::large), QStringLiteral("1.08 GB"));
        // Both locales are settings of the whole process and would otherwise carry over into the
        // tests that run after this one.
        std::setlocale(LC_NUMERIC, "C");
        QLocale::setDefault(QLocale::c());
    }

    void storedChoice()
    {
        auto& defaults = platform::UserDefaults::standard();
        // With nothing stored, both choices fall back to the small model.
        QCOMPARE(LocalAIModelPreference::current(), LocalAIModelPreference::small3B);
        QCOMPARE(WhisperModelPreference::current(), WhisperModelPreference::small);
        // The key is written directly rather than through setCurrent, as a value left by an
        // earlier run would be; current() has to pick up the change on its next call.
        defaults.setValue(LocalAIModelPreference::currentKey, QStringLiteral("qwen-2.5-7b-instruct-q4_k_m"));
        QCOMPARE(LocalAIModelPreference::current(), LocalAIModelPreference::medium7B);
        // Ids are matched with case: the same id in capitals is unknown and gives the small model,
        // not the medium one.
        defaults.setValue(LocalAIModelPreference::currentKey, QStringLiteral("QWEN-2.5-7B-INSTRUCT-Q4_K_M"));
        QCOMPARE(LocalAIModelPreference::current(), LocalAIModelPreference::small3B);
        // A model's file name is not its id, so it falls back too.
        defaults.setValue(LocalAIModelPreference::currentKey,
                          QStringLiteral("Qwen2.5-7B-Instruct-Q4_K_M.gguf"));
        QCOMPARE(LocalAIModelPreference::current(), LocalAIModelPreference::small3B);
        // An unknown value stays stored until the next assignment.
        QCOMPARE(defaults.stringForKey(LocalAIModelPreference::currentKey).value(),
                 QStringLiteral("Qwen2.5-7B-Instruct-Q4_K_M.gguf"));
        defaults.setValue(WhisperModelPreference::currentKey, QStringLiteral("whisper-large-v3-q5_0"));
        QCOMPARE(WhisperModelPreference::current(), WhisperModelPreference::large);
    }

    void everyAssignmentNotifies()
    {
        int language = 0;
        int speech = 0;
        auto& center = platform::NotificationCenter::defaultCenter();
        const auto a = center.addObserver(kestrelonLocalAIModelChanged,
                                          [&](const platform::Notification&) { ++language; });
        const auto b = center.addObserver(kestrelonWhisperModelChanged,
                                          [&](const platform::Notification&) { ++speech; });
        // The same model is assigned twice on purpose: the second call changes nothing in the
        // store but must still notify, which makes the expected count 2.
        LocalAIModelPreference::setCurrent(LocalAIModelPreference::large14B);
        LocalAIModelPreference::setCurrent(LocalAIModelPreference::large14B);
        WhisperModelPreference::setCurrent(WhisperModelPreference::medium);
        // No event loop runs between the assignments and these checks, so the observers must have
        // been called before setCurrent returned. The speech count of 1 also shows that language
        // changes do not reach that observer.
        QCOMPARE(language, 2);
        QCOMPARE(speech, 1);
        // The store holds the id string, not the number of the enum case.
        QCOMPARE(platform::UserDefaults::standard().stringForKey(LocalAIModelPreference::currentKey).value(),
                 QStringLiteral("qwen-2.5-14b-instruct-q4_k_m"));
        QCOMPARE(WhisperModelPreference::current(), WhisperModelPreference::medium);
    }

    void diskUsageSkipsHiddenItemsAndDeleteRemoves()
    {
        const auto m = LocalAIModelPreference::medium7B;
        // A folder that does not exist counts as 0 bytes, not as an error.
        QCOMPARE(LocalAIModelPreference::diskUsageBytes(m), 0);
        QVERIFY(LocalAIModelPreference::deleteFromDisk(m)); // never downloaded
        const QString folder = QFileInfo(*LocalAIModelPreference::expectedPath(m)).path();
        // An unfinished download takes up space as well, so it belongs in the total although the
        // model file itself is absent.
        writeFile(*LocalAIModelPreference::expectedPath(m) + QStringLiteral(".partial"), 100);
        writeFile(folder + QStringLiteral("/.DS_Store"), 50);
        // The file's own name is not hidden, but its folder is, so nothing beneath that folder may
        // be counted.
        writeFile(folder + QStringLiteral("/.cache/blob"), 70);
        writeFile(folder + QStringLiteral("/sub/extra"), 7);
        // 100 for the partial file plus 7 for the one in the subfolder; the hidden 50 and 70 are
        // left out.
        QCOMPARE(LocalAIModelPreference::diskUsageBytes(m), 107);
        QVERIFY(LocalAIModelPreference::deleteFromDisk(m));
        // Deleting takes the whole folder, including the hidden items that the total left out.
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(LocalAIModelPreference::diskUsageBytes(m), 0);
    }

    void recommendationBadges_data()
    {
        QTest::addColumn<qint64>("ram");
        QTest::addColumn<QString>("small");
        QTest::addColumn<QString>("medium");
        QTest::addColumn<QString>("large");
        const QString rec = QStringLiteral("Recommended for this computer");
        const QString no = QStringLiteral("Not enough RAM for this computer");
        const QString tight = QStringLiteral("Tight on this computer — may swap");
        const QString works = QStringLiteral("Works on this computer");
        // Zero or a negative amount gives no badge for any model.
        QTest::newRow("-1") << qint64(-1) << QString() << QString() << QString();
        QTest::newRow("0") << qint64(0) << QString() << QString() << QString();
        QTest::newRow("1") << qint64(1) << rec << no << no;
        // Badges change at 8192, 16384 and 24576. The rows come in pairs, the last value below a
        // limit and the limit itself, so a comparison off by one shows up: medium is refused at
        // 8191 and tight at 8192.
        QTest::newRow("8191") << qint64(8191) << rec << no << no;
        QTest::newRow("8192") << qint64(8192) << rec << tight << no;
        QTest::newRow("16383") << qint64(16383) << rec << tight << no;
        // Here the recommendation moves from small to medium, and at 24576 on to large. In every
        // row with a positive amount exactly one model is recommended.
        QTest::newRow("16384") << qint64(16384) << works << rec << tight;
        QTest::newRow("24575") << qint64(24575) << works << rec << tight;
        QTest::newRow("24576") << qint64(24576) << works << works << rec;
        QTest::newRow("65536") << qint64(65536) << works << works << rec;
    }

    void recommendationBadges()
    {
        QFETCH(qint64, ram);
        QFETCH(QString, small);
        QFETCH(QString, medium);
        QFETCH(QString, large);
        QCOMPARE(LocalAIModelPreference::recommendationBadge(LocalAIModelPreference::small3B, ram), small);
        QCOMPARE(LocalAIModelPreference::recommendationBadge(LocalAIModelPreference::medium7B, ram), medium);
        QCOMPARE(LocalAIModelPreference::recommendationBadge(LocalAIModelPreference::large14B, ram), large);
    }

    void freeSpaceBeforeAnyFolderExists()
    {
        // Earlier tests may have left folders here, so the tree is removed first; the next line
        // checks that it is really gone.
        QDir(m_home.path() + QStringLiteral("/.local/share/kestrelon")).removeRecursively();
        QVERIFY(!QFileInfo::exists(m_home.path() + QStringLiteral("/.local/share/kestrelon")));
        // The query has to work before the first download, when the models folder has yet to be
        // made, and give a positive number rather than an empty optional.
        const auto free = WhisperModelPreference::availableDiskBytes();
        QVERIFY(free.has_value());
        QVERIFY(*free > 0);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(LocalModelChoicesTest)
#include "tst_local_model_choices.moc"
