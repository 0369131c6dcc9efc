#include "core/Paths.h"
#include "vision/InferenceGraph.h"
#include "vision/ModelFile.h"
#include "vision/SelfieSegmenter.h"

#include <QTemporaryDir>
#include <QtTest>
#include <cstring>
#include <random>

using namespace platform;

namespace {

QString modelPath(const char* name)
{
    return paths::shareDirectory() + QStringLiteral("/models/") + QLatin1String(name);
}

QByteArray stagedModel()
{
    QFile file(modelPath(SelfieSegmenter::kLandscapeModel));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void putU32(QByteArray& bytes, qsizetype pos, uint32_t value)
{
    std::memcpy(bytes.data() + pos, &value, 4);
}

uint32_t getU32(const QByteArray& bytes, qsizetype pos)
{
    uint32_t v;
    std::memcpy(&v, bytes.constData() + pos, 4);
    return v;
}

} // namespace

class TestModelFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void readsBothModels();
    void rejectsMalformedFiles_data();
    void rejectsMalformedFiles();
    void survivesCorruption();
    void missingModelLeavesSegmenterWithoutMask();

private:
    QByteArray m_model;
};

void TestModelFile::initTestCase()
{
    m_model = stagedModel();
    if (m_model.isEmpty())
        QFAIL("the segmentation models are not staged: run scripts/install-deps and configure again");
}

void TestModelFile::readsBothModels()
{
    for (const char* name : {SelfieSegmenter::kSquareModel, SelfieSegmenter::kLandscapeModel}) {
        QString error;
        const auto model = loadModelFile(modelPath(name), &error);
        QVERIFY2(model, qPrintable(error));
        QCOMPARE(model->operators.size(), size_t(246));
        const auto graph = InferenceGraph::create(*model, &error);
        QVERIFY2(graph, qPrintable(error));
        QCOMPARE(graph->inputShape().c, 3);
        QCOMPARE(graph->outputShape().h, graph->inputShape().h);
        QCOMPARE(graph->outputShape().w, 256);
        QCOMPARE(graph->outputShape().c, 1);
    }
}

void TestModelFile::rejectsMalformedFiles_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    const QByteArray& m = m_model;

    QTest::newRow("empty") << QByteArray() << "identifier";
    QTest::newRow("wrong identifier") << QByteArray(m).replace(4, 4, "ONNX") << "identifier";
    QTest::newRow("truncated to the header") << m.left(8) << "outside the file";
    QTest::newRow("truncated in the middle") << m.left(m.size() / 2) << "malformed model file";
    QTest::newRow("truncated by one byte") << m.left(m.size() - 1) << "malformed model file";

    QByteArray rootPastEnd = m;
    putU32(rootPastEnd, 0, uint32_t(m.size()));
    QTest::newRow("root offset past the end") << rootPastEnd << "outside the file";

    QByteArray rootHuge = m;
    putU32(rootHuge, 0, 0xfffffff0u);
    QTest::newRow("root offset wraps") << rootHuge << "outside the file";

    // The root table's signed offset to its field table, pointed before the file's start.
    QByteArray vtableBefore = m;
    putU32(vtableBefore, getU32(m, 0), 0x7ffffff0u);
    QTest::newRow("field table before the start") << vtableBefore << "field table";

    QByteArray vtableAfter = m;
    putU32(vtableAfter, getU32(m, 0), uint32_t(-int32_t(m.size())));
    QTest::newRow("field table after the end") << vtableAfter << "field table";
}

void TestModelFile::rejectsMalformedFiles()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    QString error;
    QVERIFY(!readModelFile(bytes, &error));
    QVERIFY2(error.startsWith(QStringLiteral("malformed model file")), qPrintable(error));
    QVERIFY2(error.contains(message), qPrintable(error));
}

void TestModelFile::survivesCorruption()
{
    // Overwrite words of the file's index part (everything but the large weight buffers is
    // near the start and the end) with random values: each file is either rejected with a
    // message or gives a graph that runs within its tensors (the sanitizer build checks that).
    std::mt19937 random(7);
    int rejected = 0, ran = 0;
    for (int round = 0; round < 400; ++round) {
        QByteArray bytes = m_model;
        const int edits = 1 + int(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const bool head = random() % 2;
            const qsizetype span = std::min<qsizetype>(8192, bytes.size() - 4);
            const qsizetype pos = head ? qsizetype(random() % span) : bytes.size() - 4 - qsizetype(random() % span);
            const uint32_t value = random() % 3 == 0 ? uint32_t(random() % 64) : uint32_t(random());
            putU32(bytes, pos & ~qsizetype(3), value);
        }
        QString error;
        const auto model = readModelFile(bytes, &error);
        std::unique_ptr<InferenceGraph> graph;
        if (model)
            graph = InferenceGraph::create(*model, &error);
        if (!graph) {
            QVERIFY(!error.isEmpty());
            ++rejected;
            continue;
        }
        if (ran < 10) {
            graph->run();
            ++ran;
        }
    }
    qInfo("%d of 400 corrupted files rejected, %d graphs run", rejected, ran);
    QVERIFY(rejected > 0);
}

void TestModelFile::missingModelLeavesSegmenterWithoutMask()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // An empty folder, then a folder with a malformed model.
    SelfieSegmenter missing({SegmentationQuality::Fast, dir.path(), std::chrono::milliseconds(-1)});
    QVERIFY(missing.errorString().contains(QStringLiteral("cannot read model file")));

    QFile bad(dir.filePath(QLatin1String(SelfieSegmenter::kLandscapeModel)));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write(m_model.left(1000));
    bad.close();
    SelfieSegmenter malformed({SegmentationQuality::Fast, dir.path(), std::chrono::milliseconds(-1)});
    QVERIFY2(malformed.errorString().contains(QStringLiteral("malformed model file")),
             qPrintable(malformed.errorString()));

    QImage frame(64, 36, QImage::Format_ARGB32_Premultiplied);
    frame.fill(Qt::gray);
    for (SelfieSegmenter* s : {&missing, &malformed}) {
        QString error;
        QVERIFY(!s->personMask(frame, &error));
        QCOMPARE(error, s->errorString());
        QVERIFY(error.startsWith(QStringLiteral("person segmentation is unavailable: ")));
    }
}

QTEST_GUILESS_MAIN(TestModelFile)
#include "tst_model_file.moc"
