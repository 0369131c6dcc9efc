/*
 * Checks that a widget's chat history comes back from disk as it was saved, in private files, and
 * that chat turns are laid out as an exact ChatML prompt. The store is called without an instance
 * and finds its folder through XDG_DATA_HOME, so initTestCase has to set that variable before a
 * test touches the store. Log messages are captured in m_log, which is emptied before each test,
 * and several tests check them alongside the files. The restart test runs this same program as a
 * child process that reads the parent's folder.
 */
#include "AIPromptStore.h"
#include "LocalChatPromptComposer.h"
#include "core/Logger.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

// Declaring the element type also lets std::vector<AIMessage> serve as a test data column.
Q_DECLARE_METATYPE(AIMessage)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {
// The struct starts zeroed, so a path that cannot be examined gives 0, which matches neither 0600
// nor 0700 and fails the comparison.
mode_t modeOf(const QString& path)
{
    struct stat st
    {
    };
    ::stat(QFile::encodeName(path).constData(), &st);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    return st.st_mode & 0777;
}
} // namespace

class TstAIPromptStore : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    QStringList m_log;

private slots:
    void initTestCase()
    {
        // A restarted copy of this program reads the data folder its parent used.
        if (qEnvironmentVariableIsEmpty("KESTRELON_TEST_DATA_HOME"))
            qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path()));
        else
            qputenv("XDG_DATA_HOME", qgetenv("KESTRELON_TEST_DATA_HOME"));
        platform::Logger::setTestSink([this](const platform::LogEntry& e) { m_log << e.message; });
    }
    // Qt Test calls this before each data row too, so a row never sees the messages of the row
    // before it.
    void init() { m_log.clear(); }

    void roundTripIsPrivateAndCompact()
    {
        const std::vector<AIMessage> turns{{QStringLiteral("user"), QStringLiteral("What did we decide?"),
                                            QStringLiteral("❓ Drafting"), std::nullopt},
                                           {QStringLiteral("assistant"), QStringLiteral("**Ship** it"),
                                            std::nullopt, QStringLiteral("local")}};
        AIPromptStore::save(QStringLiteral("a/b c"), turns);
        const QString path = *AIPromptStore::fileURL(QStringLiteral("a/b c"));
        // The slash and the space both become underscores in the file name, while the JSON keeps
        // the id as given.
        QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("a_b_c.json"));
        QCOMPARE(modeOf(path), mode_t(0600));
        QCOMPARE(modeOf(QFileInfo(path).path()), mode_t(0700));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        QVERIFY(!bytes.contains('\n'));
        QVERIFY(bytes.contains("\"widget_id\":\"a/b c\""));
        // A missing header is left out, not written as null. Only the first of the two turns has
        // one, so the key appears exactly once.
        QVERIFY(!bytes.contains("display_header\":null") && bytes.count("display_header") == 1);
        const std::vector<AIMessage> loaded = AIPromptStore::load(QStringLiteral("a/b c"));
        QCOMPARE(loaded.size(), std::size_t(2));
        QCOMPARE(loaded[0].displayHeader, std::optional<QString>(QStringLiteral("❓ Drafting")));
        QCOMPARE(loaded[1].engineSource, std::optional<QString>(QStringLiteral("local")));
        QCOMPARE(loaded[1].text, QStringLiteral("**Ship** it"));
        // Conversations hold meeting text: none of it reaches the log.
        for (const QString& line : std::as_const(m_log))
            QVERIFY2(!line.contains(QStringLiteral("decide")) && !line.contains(QStringLiteral("Ship")),
                     qPrintable(line));
        AIPromptStore::clear(QStringLiteral("a/b c"));
        QVERIFY(!QFileInfo::exists(path));
    }

    void tolerantLoad_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("turns");
        QTest::addColumn<bool>("logsFailure");
        QTest::newRow("null header")
            << QByteArray(
                   R"({"version":1,"widget_id":"w","messages":[{"role":"user","text":"hi","display_header":null,"engine_source":null}]})")
            << 1 << false;
        // Neither a different version, a foreign widget id, an unknown role nor an extra key stops
        // the turn from loading.
        QTest::newRow("other version and widget")
            << QByteArray(
                   R"({"version":7,"widget_id":"other","messages":[{"role":"x","text":"t","extra":3}]})")
            << 1 << false;
        // An empty message list would also give 0 turns, so only the logged failure shows that the
        // missing id was rejected.
        QTest::newRow("no widget_id") << QByteArray(R"({"version":1,"messages":[]})") << 0 << true;
        QTest::newRow("header of wrong type")
            << QByteArray(
                   R"({"version":1,"widget_id":"w","messages":[{"role":"user","text":"hi","display_header":5}]})")
            << 0 << true;
        QTest::newRow("text missing")
            << QByteArray(R"({"version":1,"widget_id":"w","messages":[{"role":"user"}]})") << 0 << true;
        QTest::newRow("not json") << QByteArray("{\"version\":1,") << 0 << true;
    }
    // Writes the row's bytes where the store looks for this widget, then follows the file through
    // a load and a save. A good file stays in place; an unreadable one is moved aside.
    void tolerantLoad()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, turns);
        QFETCH(bool, logsFailure);
        const QString path = *AIPromptStore::fileURL(QStringLiteral("tolerant"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(file);
        // Closing flushes the bytes, so the load below sees the whole file.
        f.close();
        m_log.clear();
        QCOMPARE(int(AIPromptStore::load(QStringLiteral("tolerant")).size()), turns);
        QCOMPARE(m_log.join('\n').contains(QStringLiteral("Load failed for tolerant")), logsFailure);
        // A file that could not be read is kept aside whole; the next save starts a new one.
        const QString aside = QFileInfo(path).path() + QStringLiteral("/tolerant.unreadable.json");
        QCOMPARE(QFileInfo::exists(aside), logsFailure);
        QCOMPARE(QFileInfo::exists(path), !logsFailure);
        AIPromptStore::save(QStringLiteral("tolerant"),
                            {{QStringLiteral("user"), QStringLiteral("x"), {}, {}}});
        if (logsFailure) {
            QFile kept(aside);
            QVERIFY(kept.open(QIODevice::ReadOnly));
            // Compared after the save, which shows that the new history did not overwrite the kept
            // bytes.
            QCOMPARE(kept.readAll(), file);
            QVERIFY(m_log.join('\n').contains(QStringLiteral("Kept the unreadable history of tolerant as ")));
            // The rows share one widget id, so a kept file left here would still be present for
            // the next row's checks.
            QVERIFY(QFile::remove(aside));
        }
        // One turn even when the file had already loaded one: saving replaces the history and does
        // not append to it.
        QCOMPARE(AIPromptStore::load(QStringLiteral("tolerant")).size(), std::size_t(1));
    }

    void missingFileAndClear()
    {
        QVERIFY(AIPromptStore::load(QStringLiteral("never-saved")).empty());
        // A history that was never saved is a normal empty result, so loading it logs nothing
        // about the widget. Clearing it is still logged.
        QVERIFY(m_log.filter(QStringLiteral("never-saved")).isEmpty());
        AIPromptStore::clear(QStringLiteral("never-saved"));
        QVERIFY(m_log.contains(QStringLiteral("Cleared history for widget never-saved")));
    }

    void withoutContainerNothingHappens()
    {
        const QByteArray saved = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", "/");
        AIPromptStore::save(QStringLiteral("w"), {{QStringLiteral("user"), QStringLiteral("x"), {}, {}}});
        QVERIFY(AIPromptStore::load(QStringLiteral("w")).empty());
        QVERIFY(m_log.contains(QStringLiteral("Group container not found — entitlement issue?")));
        // The environment belongs to the whole process, and survivesRestart, which runs next,
        // needs the temporary folder again.
        qputenv("XDG_DATA_HOME", saved);
    }

    // A conversation saved by one process is there for the next one.
    void survivesRestart()
    {
        // The variable is set only in the child, which checks the saved turns and returns. Without
        // this branch each child would start another.
        if (!qEnvironmentVariableIsEmpty("KESTRELON_TEST_DATA_HOME")) {
            const auto loaded = AIPromptStore::load(QStringLiteral("restart-widget"));
            QCOMPARE(loaded.size(), std::size_t(2));
            QCOMPARE(loaded[1].text, QStringLiteral("answer before restart"));
            return;
        }
        AIPromptStore::save(QStringLiteral("restart-widget"),
                            {{QStringLiteral("user"), QStringLiteral("question"), {}, {}},
                             {QStringLiteral("assistant"),
                              QStringLiteral("answer before restart"),
                              {},
                              QStringLiteral("anthropic")}});
        QProcess child;
        // The environment given to a QProcess replaces the inherited one, so it starts as a full
        // copy with one variable added.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTRELON_TEST_DATA_HOME"), m_home.path());
        child.setProcessEnvironment(env);
        // Naming the function limits the child to this one test; its initTestCase still runs first
        // and selects the parent's folder.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("survivesRestart")});
        QVERIFY(child.waitForFinished(60000));
        // A Qt Test program exits with its number of failures, so 0 means the child's checks
        // passed. Otherwise its output becomes the failure message.
        QVERIFY2(child.exitCode() == 0, child.readAllStandardOutput().constData());
    }

    void chatMLPrompt_data()
    {
        QTest::addColumn<std::vector<AIMessage>>("messages");
        QTest::addColumn<std::optional<QString>>("system");
        QTest::addColumn<QString>("expected");
        const QString d = LocalChatPromptComposer::defaultSystemPrompt();
        const auto turn = [](const char* role, const char* text) {
            return AIMessage{QString::fromLatin1(role), QString::fromLatin1(text), {}, {}};
        };
        // The prompt ends with an opened assistant turn and no end marker, so the model's reply
        // continues from there.
        QTest::newRow("example") << std::vector<AIMessage>{turn("user", "Hi")} << std::optional<QString>("S")
                                 << QStringLiteral("<|im_start|>system\nS\n<|im_end|>\n<|im_start|>"
                                                   "user\nHi\n<|im_end|>\n<|im_start|>assistant\n");
        QTest::newRow("no system prompt")
            << std::vector<AIMessage>{} << std::optional<QString>()
            << "<|im_start|>system\n" + d + "\n<|im_end|>\n<|im_start|>assistant\n";
        // A system prompt of only whitespace counts as none and gives the default.
        QTest::newRow("blank system prompt")
            << std::vector<AIMessage>{} << std::optional<QString>(" \n ")
            << "<|im_start|>system\n" + d + "\n<|im_end|>\n<|im_start|>assistant\n";
        // The system text "\n S " keeps its own newline after the template's, hence two in a row.
        // "  a \n" shrinks to "a", the whitespace-only assistant turn disappears, and the role
        // "tool" passes through unchanged.
        QTest::newRow("system kept untrimmed, texts trimmed, blank turns dropped")
            << std::vector<AIMessage>{turn("user", "  a \n"), turn("assistant", " \n "), turn("tool", "b")}
            << std::optional<QString>("\n S ")
            << QStringLiteral("<|im_start|>system\n\n S "
                              "\n<|im_end|>\n<|im_start|>user\na\n<|im_end|>\n<|im_start|>tool\nb\n<|im_end|>"
                              "\n<|im_start|>assistant\n");
    }
    void chatMLPrompt()
    {
        QFETCH(std::vector<AIMessage>, messages);
        QFETCH(std::optional<QString>, system);
        QFETCH(QString, expected);
        QCOMPARE(LocalChatPromptComposer::compose(messages, system), expected);
    }

    void defaultSystemPromptIsExact()
    {
        const QByteArray utf8 = LocalChatPromptComposer::defaultSystemPrompt().toUtf8();
        // Six paragraphs, one empty line between them; 1,597 bytes as written out word for word.
        QCOMPARE(utf8.size(), 1597);
        // Overlapping matches count, so three newlines in a row would add two and the total would
        // no longer be 5.
        QCOMPARE(utf8.count("\n\n"), 5);
        QVERIFY(utf8.startsWith("You are the user's inner voice"));
        QVERIFY(utf8.endsWith("gives you a rollback.\""));
    }
};

// No display is needed, but an application object is: the restart test asks it for the program's
// own path.
QTEST_GUILESS_MAIN(TstAIPromptStore)
#include "tst_ai_prompt_store.moc"
