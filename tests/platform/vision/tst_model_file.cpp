/*
 * Tests the loading of segmentation models and the engine that runs them. Bytes are read into a
 * model, from which InferenceGraph::create makes a graph whose input is filled, run and read back;
 * either step may refuse with a message. The inputs are the two staged models, a small one built
 * by transposeModel with a known result, and damaged copies of the landscape model and the small
 * one. initTestCase must load the landscape model first, since later cases cut and edit copies of
 * it. The last case checks what the segmenter reports when it has no usable model.
 */
#include "ModelBuilder.h"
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

// Calling data() detaches a shared QByteArray, so editing a copy leaves m_model as it was. The
// position is not checked: callers keep pos + 4 within the bytes.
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

// A two-operator model: fp16 weights expanded by DEQUANTIZE, then the transposed convolution
// with bias of a [1, 2, 2, 1] input into a [1, outSize, outSize, 1] output.
QByteArray transposeModel(const std::vector<int32_t>& options, int outSize, int32_t customCode = 32,
                          const std::string& customName = "Convolution2DTransposeBias")
{
    using namespace modelbuilder;
    const auto tensor = [](std::vector<int32_t> shape, int8_t type, uint32_t buffer, const char* name) {
        return table({child(0, vec(shape)), scalar<int8_t>(1, type), scalar<uint32_t>(2, buffer),
                      child(3, str(name))});
    };
    // No data gives a table without fields, the form used for buffer 0, which the tensors with no
    // stored values point to.
    const auto buffer = [](QByteArray data) {
        return data.isEmpty() ? table({})
                              : table({child(0, vec(std::vector<char>(data.begin(), data.end())))});
    };
    const std::vector<uint16_t> halfWeights{0x3c00, 0x4000, 0x4200, 0x4400}; // 1, 2, 3, 4
    const float bias = 0.5f;
    QByteArray optionBytes(reinterpret_cast<const char*>(options.data()), qsizetype(options.size() * 4));

    // Tensors are named by position: 0 input, 1 fp16 weights, 2 weights, 3 bias, 4 output. The
    // first operator turns 1 into 2; the second takes 0, 2 and 3 and gives 4, so it depends on the
    // first. Field 0 of an operator picks an entry in the model's operator code list, so
    // reordering either list means renumbering here.
    const NodePtr graph = table({
        child(0, tables({tensor({1, 2, 2, 1}, 0, 0, "input"), tensor({1, 2, 2, 1}, 1, 1, "weights_fp16"),
                         tensor({1, 2, 2, 1}, 0, 0, "weights"), tensor({1}, 0, 2, "bias"),
                         tensor({1, outSize, outSize, 1}, 0, 0, "output")})),
        child(1, vec(std::vector<int32_t>{0})),
        child(2, vec(std::vector<int32_t>{4})),
        child(3, tables({table({scalar<uint32_t>(0, 0), child(1, vec(std::vector<int32_t>{1})),
                                child(2, vec(std::vector<int32_t>{2}))}),
                         table({scalar<uint32_t>(0, 1), child(1, vec(std::vector<int32_t>{0, 2, 3})),
                                child(2, vec(std::vector<int32_t>{4})),
                                child(5, vec(std::vector<char>(optionBytes.begin(), optionBytes.end())))})})),
    });
    // DEQUANTIZE through the old byte field, the custom code through the newer int field.
    const NodePtr model = table({
        scalar<uint32_t>(0, 3),
        child(1, tables({table({scalar<int8_t>(0, 6)}),
                         table({child(1, str(customName)), scalar<int32_t>(3, customCode)})})),
        child(2, tables({graph})),
        child(4, tables({buffer({}), buffer(QByteArray(reinterpret_cast<const char*>(halfWeights.data()), 8)),
                         buffer(QByteArray(reinterpret_cast<const char*>(&bias), 4))})),
    });
    return Writer().finish(model);
}

} // namespace

using Floats = std::vector<float>;
// Qt Test passes column values as meta types, so the types must be declared before addColumn and
// QFETCH use them.
Q_DECLARE_METATYPE(Floats)
Q_DECLARE_METATYPE(std::vector<int32_t>)

class TestModelFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void readsBothModels();
    void runsAHandWrittenModel_data();
    void runsAHandWrittenModel();
    void rejectsMalformedFiles_data();
    void rejectsMalformedFiles();
    void survivesCorruption();
    void missingModelLeavesSegmenterWithoutMask();

private:
    // Filled once by initTestCase, which Qt Test runs before the data functions that copy it.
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
        // Both staged files have 246 operators; swapping in other models means new numbers here.
        QCOMPARE(model->operators.size(), size_t(246));
        const auto graph = InferenceGraph::create(*model, &error);
        QVERIFY2(graph, qPrintable(error));
        QCOMPARE(graph->inputShape().c, 3);
        QCOMPARE(graph->outputShape().h, graph->inputShape().h);
        QCOMPARE(graph->outputShape().w, 256);
        QCOMPARE(graph->outputShape().c, 1);
    }
}

void TestModelFile::runsAHandWrittenModel_data()
{
    QTest::addColumn<std::vector<int32_t>>("options"); // padding (1 same, 2 valid), stride w, stride h
    QTest::addColumn<int>("outSize");
    QTest::addColumn<int>("customCode");
    QTest::addColumn<QString>("customName");
    QTest::addColumn<QString>("error");

    // An empty error means the graph must build and run; otherwise it is text that the message
    // from create must contain.
    const QString ok;
    const QString name = QStringLiteral("Convolution2DTransposeBias");
    // Both paddings give 4 from an input side of 2 with kernel 2 and stride 2: same gives 2 x 2,
    // valid gives (2 - 1) x 2 + 2. One expected output thus serves every passing row.
    QTest::newRow("same padding, stride 2") << std::vector<int32_t>{1, 2, 2} << 4 << 32 << name << ok;
    QTest::newRow("valid padding, stride 2") << std::vector<int32_t>{2, 2, 2} << 4 << 32 << name << ok;
    QTest::newRow("no options: stride from the shapes") << std::vector<int32_t>{} << 4 << 32 << name << ok;
    QTest::newRow("stride that does not fit the shapes")
        << std::vector<int32_t>{1, 3, 3} << 4 << 32 << name << "transposed convolution shapes do not fit";
    QTest::newRow("unknown padding") << std::vector<int32_t>{7, 2, 2} << 4 << 32 << name
                                     << "transposed convolution options are invalid";
    QTest::newRow("zero stride") << std::vector<int32_t>{1, 0, 2} << 4 << 32 << name
                                 << "transposed convolution options are invalid";
    QTest::newRow("other custom operator")
        << std::vector<int32_t>{1, 2, 2} << 4 << 32 << QStringLiteral("MaxPoolingWithArgmax2D")
        << "unknown custom operator \"MaxPoolingWithArgmax2D\"";
    QTest::newRow("builtin the engine lacks")
        << std::vector<int32_t>{1, 2, 2} << 4 << 99 << name << "operator code 99 is not supported";
}

void TestModelFile::runsAHandWrittenModel()
{
    QFETCH(std::vector<int32_t>, options);
    QFETCH(int, outSize);
    QFETCH(int, customCode);
    QFETCH(QString, customName);
    QFETCH(QString, error);
    QString message;
    const auto model =
        readModelFile(transposeModel(options, outSize, customCode, customName.toStdString()), &message);
    // Reading must succeed in the error rows too; bad options and unsupported operators are
    // reported only when the graph is created.
    QVERIFY2(model, qPrintable(message));
    QCOMPARE(model->operators.size(), size_t(2));
    QCOMPARE(model->operators[0].code, int32_t(OperatorCode::Dequantize));
    QCOMPARE(model->operators[1].customCode, customName);

    const auto graph = InferenceGraph::create(*model, &message);
    if (!error.isEmpty()) {
        QVERIFY(!graph);
        QVERIFY2(message.contains(error), qPrintable(message));
        return;
    }
    QVERIFY2(graph, qPrintable(message));
    // Traced for the last pixel: 4 x [1 2; 3 4] plus 0.5 gives 4.5 8.5 over 12.5 16.5, the bottom
    // right block.
    const Floats input{1, 2, 3, 4};
    std::copy(input.begin(), input.end(), graph->input());
    graph->run();
    // Each input pixel stamps value x [1 2; 3 4] into its own 2x2 block, plus the bias.
    const Floats expected{1.5f, 2.5f, 2.5f, 4.5f, 3.5f, 4.5f,  6.5f,  8.5f,
                          3.5f, 6.5f, 4.5f, 8.5f, 9.5f, 12.5f, 12.5f, 16.5f};
    const Floats actual(graph->output(), graph->output() + 16);
    // The expected values are multiples of one half, which a float holds exactly, so no tolerance
    // is needed.
    QCOMPARE(actual, expected);
}

void TestModelFile::rejectsMalformedFiles_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    const QByteArray& m = m_model;

    QTest::newRow("empty") << QByteArray() << "identifier";
    QTest::newRow("wrong identifier") << QByteArray(m).replace(4, 4, "ONNX") << "identifier";
    // The 8 bytes left are the root offset and the identifier, so the identifier check passes and
    // the offset leads past the end.
    QTest::newRow("truncated to the header") << m.left(8) << "outside the file";
    QTest::newRow("truncated in the middle") << m.left(m.size() / 2) << "malformed model file";
    QTest::newRow("truncated by one byte") << m.left(m.size() - 1) << "malformed model file";

    QByteArray rootPastEnd = m;
    putU32(rootPastEnd, 0, uint32_t(m.size()));
    QTest::newRow("root offset past the end") << rootPastEnd << "outside the file";

    QByteArray rootHuge = m;
    // Added in 32 bits, this offset can wrap round to a small position: 0xfffffff0 + 16 is 0.
    putU32(rootHuge, 0, 0xfffffff0u);
    QTest::newRow("root offset wraps") << rootHuge << "outside the file";

    // The root table's signed offset to its field table, pointed before the file's start.
    QByteArray vtableBefore = m;
    // The file's first word gives the root table's position, and the field table lies at that
    // position minus the signed word stored there. A large positive value therefore lands before
    // the start, and minus the file size, as below, past the end.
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
        // The generator has a fixed seed, so each run of the test makes the same one to four edits
        // per round.
        const int edits = 1 + int(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const bool head = random() % 2;
            const qsizetype span = std::min<qsizetype>(8192, bytes.size() - 4);
            // Positions fall within about 8 KB of either end. Stopping 4 bytes short and rounding
            // down to a multiple of 4 keeps the whole word inside the file.
            const qsizetype pos =
                head ? qsizetype(random() % span) : bytes.size() - 4 - qsizetype(random() % span);
            // About a third of the values are below 64, small enough to pass for a count or an
            // index and get beyond simple range checks.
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

    // Every byte of a small hand-written model set to each of a few values, and every
    // truncation of it.
    const QByteArray small = transposeModel({1, 2, 2}, 4);
    int smallRejected = 0;
    // True when the bytes gave a graph, which is also run, or a message; a refusal without a
    // message fails the case.
    const auto tryBytes = [&](const QByteArray& bytes) {
        QString error;
        const auto model = readModelFile(bytes, &error);
        const auto graph = model ? InferenceGraph::create(*model, &error) : nullptr;
        if (graph)
            graph->run();
        else
            ++smallRejected;
        return graph != nullptr || !error.isEmpty();
    };
    for (qsizetype pos = 0; pos < small.size(); ++pos) {
        for (const char value : {'\x00', '\x01', '\x7f', '\x80', '\xff'}) {
            QByteArray bytes = small;
            bytes[pos] = value;
            QVERIFY(tryBytes(bytes));
        }
    }
    for (qsizetype size = 0; size < small.size(); ++size)
        QVERIFY(tryBytes(small.left(size)));
    // The cuts, from 0 to size - 1 bytes, can add at most small.size() refusals, so passing this
    // takes at least one from the byte edits.
    QVERIFY(smallRejected > small.size());
}

void TestModelFile::missingModelLeavesSegmenterWithoutMask()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // An empty folder, then a folder with a malformed model.
    SelfieSegmenter missing({SegmentationQuality::Fast, dir.path(), std::chrono::milliseconds(-1)});
    // Checked before the bad file is written to the same folder, so this segmenter must have met
    // an empty one.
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
    // A segmenter without a model can still be called: personMask gives no mask and repeats the
    // stored message.
    for (SelfieSegmenter* s : {&missing, &malformed}) {
        QString error;
        QVERIFY(!s->personMask(frame, &error));
        QCOMPARE(error, s->errorString());
        QVERIFY(error.startsWith(QStringLiteral("person segmentation is unavailable: ")));
    }
}

// QImage needs no GUI application, so a core one is enough.
QTEST_GUILESS_MAIN(TestModelFile)
#include "tst_model_file.moc"
