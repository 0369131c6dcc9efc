// The speech model file's structure check, on targeted damage to a random-weight model: every
// place where the engine's own reader trusts a size or a count.
#include "LineServer.h"
#include "SpeechModelDamage.h"
#include "SpeechModelFile.h"
#include "TestFiles.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

using namespace SpeechModelDamage;
using Damage = std::function<void(QByteArray&)>;
// Lets a function be a test data column, so each row carries the edit it makes to the model's
// bytes.
Q_DECLARE_METATYPE(Damage)

class SpeechModelFileTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The undamaged model, read once in initTestCase(). Rows edit copies of it, so damage does not
    // carry over to the next row.
    QByteArray m_model;

    QString write(const QByteArray& bytes)
    {
        return writeTestFile(m_dir.filePath(QStringLiteral("model.bin")), bytes);
    }

private slots:
    void initTestCase()
    {
        const QString path = m_dir.filePath(QStringLiteral("tiny.bin"));
        // A maker that cannot start, crashes or returns non-zero fails here, and Qt Test then
        // skips the other tests, which need m_model.
        QCOMPARE(QProcess::execute(QStringLiteral(MODEL_MAKER), {QStringLiteral("whisper-tiny"), path}), 0);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        m_model = file.readAll();
    }

    // Nothing catches a RequestError here, so a refusal fails the test. This baseline shows that
    // the complaints below come from the damage and not from the model itself.
    void soundModelPasses() { SpeechModelFile::check(write(m_model)); }

    void damageIsNamed_data()
    {
        QTest::addColumn<Damage>("damage");
        QTest::addColumn<QString>("complaint");
        // 7 * 54 is 378, so dividing 384 by 7 leaves a remainder of 6.
        QTest::newRow("seven attention heads")
            << Damage([](QByteArray& b) { setWord(b, headerWord(audioHeadWord), 7); })
            << QStringLiteral("7 audio attention heads do not divide a state of 384");
        QTest::newRow("unknown weight type")
            << Damage([](QByteArray& b) { setWord(b, headerWord(weightTypeWord), 5); })
            << QStringLiteral("unknown weight type 5");
        // Only the header changes, to 1048576 tokens. The weights keep their shape, so the
        // complaint names a weight and not the header field.
        QTest::newRow("huge vocabulary in the header")
            << Damage([](QByteArray& b) { setWord(b, headerWord(nVocabWord), 1 << 20); })
            << QStringLiteral("sizes do not match the weight decoder.token_embedding.weight");
        QTest::newRow("short audio context") << Damage([](QByteArray& b) { setWord(b, headerWord(2), 100); })
                                             << QStringLiteral("n_audio_ctx is 100");
        QTest::newRow("too few tokens for the special ones")
            << Damage([](QByteArray& b) { setWord(b, headerWord(nVocabWord), 1000); })
            << QStringLiteral("n_vocab is 1000");
        QTest::newRow("huge vocabulary count")
            << Damage([](QByteArray& b) { setWord(b, vocabularyAt(b), 0x7fffffff); })
            << QStringLiteral("its vocabulary holds 2147483647 tokens");
        // The vocabulary starts with its 4-byte count, and the length of token 0 follows.
        // 0x7fffffff is the largest signed 32-bit value, so adding to it in an int would overflow.
        QTest::newRow("huge first token")
            << Damage([](QByteArray& b) { setWord(b, vocabularyAt(b) + 4, 0x7fffffff); })
            << QStringLiteral("token 0 is 2147483647 bytes long");
        // A weight record opens with 4-byte words: the number of dimensions at 0, the name's
        // length at 4, the type at 8, then the dimensions from 12. The next rows rely on these
        // offsets.
        QTest::newRow("absurd first weight name")
            << Damage([](QByteArray& b) { setWord(b, firstWeightAt(b) + 4, 1 << 30); })
            << QStringLiteral("the name of weight 0 is 1073741824 bytes long");
        QTest::newRow("unknown type of a weight")
            << Damage([](QByteArray& b) { setWord(b, firstWeightAt(b) + 8, 99); })
            << QStringLiteral("weight 0 has the unknown type 99");
        QTest::newRow("too many dimensions") << Damage([](QByteArray& b) { setWord(b, firstWeightAt(b), 9); })
                                             << QStringLiteral("weight 0 has 9 dimensions");
        QTest::newRow("three bytes of a dimension") << Damage([](QByteArray& b) {
            const qsizetype at = firstWeightAt(b) + 16; // the second dimension's low bytes
            // The top byte of the dimension is left as it was, so the expected text stops before
            // the number.
            b[at] = '\x7f';
            b[at + 1] = '\x7f';
            b[at + 2] = '\x7f';
        }) << QStringLiteral("weight 0 has the dimension");
        // The count still claims the whole vocabulary, but only 1000 bytes remain from where it
        // starts.
        QTest::newRow("cut inside the vocabulary")
            << Damage([](QByteArray& b) { b.truncate(vocabularyAt(b) + 1000); })
            << QStringLiteral("cut short: its");
        QTest::newRow("cut right after the vocabulary")
            << Damage([](QByteArray& b) { b.truncate(firstWeightAt(b)); })
            << QStringLiteral("end inside the vocabulary");
        QTest::newRow("cut inside the last weight")
            << Damage([](QByteArray& b) { b.chop(3); }) << QStringLiteral("end inside the weights");
    }

    void damageIsNamed()
    {
        QFETCH(Damage, damage);
        QFETCH(QString, complaint);
        QByteArray bytes = m_model;
        damage(bytes);
        try {
            SpeechModelFile::check(write(bytes));
            QFAIL("a damaged model passed");
        } catch (const RequestError& error) {
            // Being refused is not enough: the message has to name this row's damage, so a check
            // that stumbles over something else fails. Only a part has to match, as "cut short:
            // its" shows.
            QVERIFY2(error.message().contains(complaint), qPrintable(error.message()));
        }
    }
};

QTEST_GUILESS_MAIN(SpeechModelFileTest)
#include "tst_speech_model_file.moc"
