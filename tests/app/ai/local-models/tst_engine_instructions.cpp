// The engine libraries as built hold no AMX tile instruction: ggml's AMX kernels end the model
// processes with SIGILL on processors that have AMX. The libraries show it on such a processor;
// the AMX source compiled under ggml-cpu's flags for an AMX processor shows it on any other.
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

class EngineInstructionsTest : public QObject
{
    Q_OBJECT

    // The AMX instructions found in a file's disassembly ("tileloadd", ...), at most a few.
    static QStringList amxInstructions(const QString& file)
    {
        QProcess objdump;
        objdump.start(QStringLiteral("objdump"),
                      {QStringLiteral("-d"), QStringLiteral("--no-show-raw-insn"), file});
        if (!objdump.waitForFinished(120000) || objdump.exitCode() != 0)
            return {QStringLiteral("objdump failed: ") +
                    QString::fromLocal8Bit(objdump.readAllStandardError())};
        static const QRegularExpression amx(
            QStringLiteral("\\s(ldtilecfg|sttilecfg|tileloadd|tileloaddt1|tilestored|tilerelease|tilezero|"
                           "tdp[a-z0-9]+)\\s"));
        QStringList found;
        const QString text = QString::fromLatin1(objdump.readAllStandardOutput());
        for (auto it = amx.globalMatch(text); it.hasNext() && found.size() < 5;)
            found << it.next().captured(1);
        return found;
    }

private slots:
    void noAMXTileInstructions_data()
    {
        QTest::addColumn<QString>("file");
        const QDir libexec(QStringLiteral(STAGE_LIBEXEC));
        // The files themselves, not the version links to them.
        const QStringList libraries =
            libexec.entryList({QStringLiteral("lib*.so*")}, QDir::Files | QDir::NoSymLinks);
        QVERIFY(!libraries.filter(QStringLiteral("libggml-cpu.so")).isEmpty());
        for (const QString& name : libraries)
            QTest::newRow(qPrintable(name)) << libexec.absoluteFilePath(name);
#ifdef AMX_PROBE
        for (const QString& object : QStringLiteral(AMX_PROBE).split(u';'))
            QTest::newRow("ggml's AMX source built for an AMX processor") << object;
#endif
    }

    void noAMXTileInstructions()
    {
        QFETCH(QString, file);
        QVERIFY2(QFileInfo::exists(file), qPrintable(file));
        const QStringList found = amxInstructions(file);
        QVERIFY2(found.isEmpty(), qPrintable(file + QStringLiteral(": ") + found.join(u' ')));
    }
};

QTEST_GUILESS_MAIN(EngineInstructionsTest)
#include "tst_engine_instructions.moc"
