/*
 * Decodes the bytes of a TensorFlow Lite flatbuffer into plain vectors of tensors and operators
 * that no longer refer to those bytes. loadModelFile fetches a file and hands it to readModelFile,
 * which wraps the bytes in a Buffer and runs parse. That one Buffer goes through the whole
 * decoding and carries the failure state and its message, so a helper can record a problem and
 * leave it to a later failed() check to reject the file. Operator codes and buffers are read
 * before tensors and operators, which refer to them by index.
 */
#include "ModelFile.h"

#include "FlatBuffer.h"
#include "core/AtomicFile.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

using flatbuffer::Buffer;
using flatbuffer::Table;
using flatbuffer::Vector;

// Field numbers of the model format's tables.
namespace ModelField {
// The numbers are field positions within a table, so a gap such as the 3 here is a field that is
// not read.
enum { Version = 0, OperatorCodes = 1, Subgraphs = 2, Buffers = 4 };
}
namespace CodeField {
enum { DeprecatedBuiltin = 0, CustomCode = 1, Builtin = 3 };
}
namespace SubGraphField {
enum { Tensors = 0, Inputs = 1, Outputs = 2, Operators = 3 };
}
namespace TensorField {
enum { Shape = 0, Type = 1, Buffer = 2, Name = 3 };
}
namespace BufferField {
enum { Data = 0 };
}
namespace OperatorField {
enum { OpcodeIndex = 0, Inputs = 1, Outputs = 2, OptionsType = 3, Options = 4, CustomOptions = 5 };
}

// Values of the builtin-options union that the engine reads.
namespace OptionsType {
enum { Conv2D = 1, DepthwiseConv2D = 2, Pool2D = 5, Add = 11, ResizeBilinear = 15, Mul = 21, Reducer = 27 };
}

constexpr int kMaxRank = 8;
constexpr uint32_t kMaxCount = 1u << 20; // tensors, operators, indices per list
// At four bytes an element this caps one float tensor at 1 GiB.
constexpr int64_t kMaxElements = int64_t(1) << 28;

// Copies a list of 32-bit integers, used for shapes and index lists. The length is tested before
// the vector is allocated, so a corrupt length cannot ask for more than 4 MiB.
std::optional<std::vector<int32_t>> readIntVector(Buffer& buf, const Table& t, int id, const char* what)
{
    const auto vec = t.vector(buf, id, 4, what);
    if (!vec)
        return std::nullopt;
    if (vec->length > kMaxCount) {
        buf.fail(std::string(what) + ": list too long");
        return std::nullopt;
    }
    std::vector<int32_t> out(vec->length);
    for (uint32_t i = 0; i < vec->length; ++i)
        out[i] = buf.read<int32_t>(vec->start + 4 * uint64_t(i), what).value_or(0);
    return out;
}

// Bytes per element of a constant tensor. An unknown type gives 0, which parse treats as a failure
// only when the tensor carries data; a computed tensor keeps its type number unexamined.
int elementSize(int8_t type)
{
    switch (TensorType(type)) {
    case TensorType::Float32:
        return 4;
    case TensorType::Float16:
        return 2;
    case TensorType::Int32:
        return 4;
    }
    return 0;
}

// Fills in the options of one operator from the table that its type number selects. Bad values are
// recorded in buf and reading goes on, so the single test at the end covers them all.
bool readOptions(Buffer& buf, const Table& op, ModelOperator& out)
{
    const uint8_t type = op.scalar<uint8_t>(buf, OperatorField::OptionsType, 0, "operator options type");
    const auto options = op.table(buf, OperatorField::Options, "operator options");
    // This has to come before the test for a missing table: an empty result can also mean a
    // damaged one, which must not pass as an operator without options.
    if (buf.failed())
        return false;
    if (!options)
        return true;
    // An unknown value is still cast and returned, but the failure recorded here makes readOptions
    // return false, and parse then drops the whole model.
    const auto padding = [&](int id) {
        const int8_t p = options->scalar<int8_t>(buf, id, 0, "padding");
        if (p != 0 && p != 1)
            buf.fail("unknown padding " + std::to_string(p));
        return Padding(p);
    };
    const auto activation = [&](int id) {
        const int8_t a = options->scalar<int8_t>(buf, id, 0, "activation");
        if (a < 0 || a > 3)
            buf.fail("unsupported fused activation " + std::to_string(a));
        return Activation(a);
    };
    switch (type) {
    case OptionsType::Conv2D:
        out.padding = padding(0);
        // Once a table is present its values replace the defaults of ModelOperator: the fallback
        // passed for a stride is 0, while the one for a dilation is 1.
        out.strideW = options->scalar<int32_t>(buf, 1, 0, "stride");
        out.strideH = options->scalar<int32_t>(buf, 2, 0, "stride");
        out.activation = activation(3);
        out.dilationW = options->scalar<int32_t>(buf, 4, 1, "dilation");
        out.dilationH = options->scalar<int32_t>(buf, 5, 1, "dilation");
        break;
    case OptionsType::DepthwiseConv2D:
        out.padding = padding(0);
        out.strideW = options->scalar<int32_t>(buf, 1, 0, "stride");
        out.strideH = options->scalar<int32_t>(buf, 2, 0, "stride");
        // The depth multiplier takes field 3, so the activation and the dilations sit at 4, 5 and
        // 6 instead of Conv2D's 3, 4 and 5.
        out.depthMultiplier = options->scalar<int32_t>(buf, 3, 0, "depth multiplier");
        out.activation = activation(4);
        out.dilationW = options->scalar<int32_t>(buf, 5, 1, "dilation");
        out.dilationH = options->scalar<int32_t>(buf, 6, 1, "dilation");
        break;
    case OptionsType::Pool2D:
        out.padding = padding(0);
        out.strideW = options->scalar<int32_t>(buf, 1, 0, "stride");
        out.strideH = options->scalar<int32_t>(buf, 2, 0, "stride");
        out.filterW = options->scalar<int32_t>(buf, 3, 0, "filter size");
        out.filterH = options->scalar<int32_t>(buf, 4, 0, "filter size");
        out.activation = activation(5);
        break;
    case OptionsType::Add:
    case OptionsType::Mul:
        out.activation = activation(0);
        break;
    case OptionsType::ResizeBilinear:
        out.alignCorners = options->scalar<uint8_t>(buf, 2, 0, "align corners") != 0;
        out.halfPixelCenters = options->scalar<uint8_t>(buf, 3, 0, "half-pixel centres") != 0;
        break;
    case OptionsType::Reducer:
        out.keepDims = options->scalar<uint8_t>(buf, 0, 0, "keep dims") != 0;
        break;
    default:
        break; // options of operators the engine does not run; the graph rejects those operators
    }
    return !buf.failed();
}

// Walks from the root table to the first subgraph and copies it out, stopping with nullopt at the
// first part that cannot be used.
std::optional<ModelFile> parse(Buffer& buf)
{
    // The identifier occupies bytes 4 to 7, so the size has to be tested before memcmp looks
    // there.
    if (buf.size() < 8 || std::memcmp(buf.data() + 4, "TFL3", 4) != 0) {
        buf.fail("not a model file (missing \"TFL3\" identifier)");
        return std::nullopt;
    }
    const auto model = Table::root(buf);
    if (!model)
        return std::nullopt;
    const uint32_t version = model->scalar<uint32_t>(buf, ModelField::Version, 0, "version");
    if (version != 3) {
        buf.fail("unsupported model format version " + std::to_string(version));
        return std::nullopt;
    }

    // Operator codes.
    const auto codes = model->vector(buf, ModelField::OperatorCodes, 4, "operator codes");
    if (!codes || codes->length > kMaxCount)
        return std::nullopt;
    struct Code
    {
        int32_t code;
        std::string custom;
    };
    std::vector<Code> opCodes;
    for (uint32_t i = 0; i < codes->length; ++i) {
        const auto t = flatbuffer::tableAt(buf, *codes, i, "operator code");
        if (!t)
            return std::nullopt;
        // Older files keep the code in a byte field, newer ones in an int; the larger one holds.
        const int32_t oldCode = t->scalar<int8_t>(buf, CodeField::DeprecatedBuiltin, 0, "operator code");
        const int32_t newCode = t->scalar<int32_t>(buf, CodeField::Builtin, 0, "operator code");
        auto custom = t->string(buf, CodeField::CustomCode, "custom operator name");
        if (!custom)
            return std::nullopt;
        // An older file with 4 in the byte and no int field gives max(4, 0) = 4; a file with 117
        // in both gives 117.
        opCodes.push_back({std::max(oldCode, newCode), std::move(*custom)});
    }

    // Buffers.
    const auto buffers = model->vector(buf, ModelField::Buffers, 4, "buffers");
    if (!buffers || buffers->length > kMaxCount)
        return std::nullopt;
    // Entry i holds only the position and length of buffer i; the bytes are copied when a tensor
    // refers to them.
    std::vector<Vector> bufferData(buffers->length);
    for (uint32_t i = 0; i < buffers->length; ++i) {
        const auto t = flatbuffer::tableAt(buf, *buffers, i, "buffer");
        if (!t)
            return std::nullopt;
        const auto data = t->vector(buf, BufferField::Data, 1, "buffer data");
        if (!data)
            return std::nullopt;
        bufferData[i] = *data;
    }

    // The first subgraph holds the network.
    const auto subgraphs = model->vector(buf, ModelField::Subgraphs, 4, "subgraphs");
    if (!subgraphs)
        return std::nullopt;
    if (subgraphs->length == 0) {
        buf.fail("the model has no subgraph");
        return std::nullopt;
    }
    const auto graph = flatbuffer::tableAt(buf, *subgraphs, 0, "subgraph");
    if (!graph)
        return std::nullopt;

    ModelFile out;
    const auto tensors = graph->vector(buf, SubGraphField::Tensors, 4, "tensors");
    if (!tensors || tensors->length > kMaxCount)
        return std::nullopt;
    out.tensors.resize(tensors->length);
    for (uint32_t i = 0; i < tensors->length; ++i) {
        const auto t = flatbuffer::tableAt(buf, *tensors, i, "tensor");
        if (!t)
            return std::nullopt;
        ModelTensor& tensor = out.tensors[i];
        auto shape = readIntVector(buf, *t, TensorField::Shape, "tensor shape");
        if (!shape)
            return std::nullopt;
        if (shape->size() > kMaxRank) {
            buf.fail("tensor " + std::to_string(i) + " has too many dimensions");
            return std::nullopt;
        }
        // An empty shape leaves count at 1, a single value. The limit is tested after each factor,
        // so the running product is at most 2^28 times a 31-bit number and cannot overflow 64
        // bits.
        int64_t count = 1;
        for (const int32_t d : *shape) {
            if (d <= 0 || (count *= d) > kMaxElements) {
                buf.fail("tensor " + std::to_string(i) + " has an invalid shape");
                return std::nullopt;
            }
        }
        tensor.shape = std::move(*shape);
        tensor.type = t->scalar<int8_t>(buf, TensorField::Type, 0, "tensor type");
        const uint32_t bufferIndex = t->scalar<uint32_t>(buf, TensorField::Buffer, 0, "tensor buffer");
        const auto name = t->string(buf, TensorField::Name, "tensor name");
        if (!name)
            return std::nullopt;
        tensor.name = QString::fromUtf8(name->data(), qsizetype(name->size()));
        if (bufferIndex >= bufferData.size()) {
            buf.fail("tensor " + std::to_string(i) + " names a buffer that does not exist");
            return std::nullopt;
        }
        const Vector& data = bufferData[bufferIndex];
        // A buffer without bytes belongs to a computed tensor, whose data stays empty. Constant
        // data must fit its shape exactly: a float16 tensor of 3x3 needs 9 * 2 = 18 bytes.
        if (data.length > 0) {
            const int size = elementSize(tensor.type);
            if (size == 0 || uint64_t(data.length) != uint64_t(count) * uint64_t(size)) {
                buf.fail("constant tensor " + std::to_string(i) + " does not match its shape");
                return std::nullopt;
            }
            // This constructor copies the bytes, which lets the model outlive the array it was
            // read from.
            tensor.data = QByteArray(reinterpret_cast<const char*>(buf.data() + data.start), data.length);
        }
    }

    const auto inputs = readIntVector(buf, *graph, SubGraphField::Inputs, "graph inputs");
    const auto outputs = readIntVector(buf, *graph, SubGraphField::Outputs, "graph outputs");
    if (!inputs || !outputs)
        return std::nullopt;
    out.inputs = *inputs;
    out.outputs = *outputs;
    // Accepts 0 up to the tensor count minus one, and also -1 where optionalAllowed is set; an
    // empty list passes. It compares with out.tensors, so it may run only after the tensors have
    // been filled in.
    const auto checkIndices = [&](const std::vector<int32_t>& indices, bool optionalAllowed) {
        for (const int32_t index : indices) {
            if ((index < 0 && !(optionalAllowed && index == -1)) || index >= int32_t(out.tensors.size())) {
                buf.fail("a tensor index is out of range");
                return false;
            }
        }
        return true;
    };
    if (!checkIndices(out.inputs, false) || !checkIndices(out.outputs, false))
        return std::nullopt;

    const auto ops = graph->vector(buf, SubGraphField::Operators, 4, "operators");
    if (!ops || ops->length > kMaxCount)
        return std::nullopt;
    out.operators.resize(ops->length);
    for (uint32_t i = 0; i < ops->length; ++i) {
        const auto t = flatbuffer::tableAt(buf, *ops, i, "operator");
        if (!t)
            return std::nullopt;
        ModelOperator& op = out.operators[i];
        const uint32_t codeIndex = t->scalar<uint32_t>(buf, OperatorField::OpcodeIndex, 0, "operator code");
        // Without this test a failed read could leave an index that happens to match a real
        // operator code.
        if (buf.failed())
            return std::nullopt;
        if (codeIndex >= opCodes.size()) {
            buf.fail("operator " + std::to_string(i) + " names an operator code that does not exist");
            return std::nullopt;
        }
        op.code = opCodes[codeIndex].code;
        op.customCode = QString::fromStdString(opCodes[codeIndex].custom);
        auto opInputs = readIntVector(buf, *t, OperatorField::Inputs, "operator inputs");
        auto opOutputs = readIntVector(buf, *t, OperatorField::Outputs, "operator outputs");
        if (!opInputs || !opOutputs)
            return std::nullopt;
        op.inputs = std::move(*opInputs);
        op.outputs = std::move(*opOutputs);
        // Only the inputs of an operator may contain -1; its outputs, like the graph's own inputs
        // and outputs, must name real tensors.
        if (!checkIndices(op.inputs, true) || !checkIndices(op.outputs, false))
            return std::nullopt;
        const auto custom = t->vector(buf, OperatorField::CustomOptions, 1, "custom options");
        if (!custom)
            return std::nullopt;
        op.customOptions =
            QByteArray(reinterpret_cast<const char*>(buf.data() + custom->start), custom->length);
        if (!readOptions(buf, *t, op))
            return std::nullopt;
    }
    return out;
}

} // namespace

// Runs parse and turns its failure into one message for the caller; error may be null.
std::optional<ModelFile> readModelFile(const QByteArray& bytes, QString* error)
{
    Buffer buf(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
    auto model = parse(buf);
    // A returned model is not enough to show success: scalar reads inside parse hand back plain
    // values, so their failures can be seen only in buf.
    if (!model || buf.failed()) {
        // parse gives up without recording a message when the operator codes, buffers, tensors or
        // operators exceed kMaxCount, and the fallback text covers that case.
        if (error)
            *error = QStringLiteral("malformed model file: %1")
                         .arg(QString::fromStdString(buf.failed() ? buf.error() : std::string("unreadable")));
        return std::nullopt;
    }
    return model;
}

std::optional<ModelFile> loadModelFile(const QString& path, QString* error)
{
    QString readError;
    const auto bytes = readFileLimited(path, qint64(64) << 20, &readError);
    if (!bytes) {
        if (error)
            *error = QStringLiteral("cannot read model file: %1").arg(readError);
        return std::nullopt;
    }
    QString parseError;
    auto model = readModelFile(*bytes, &parseError);
    // The two-argument form of arg fills both places in one pass, so a percent sequence in the
    // parse message is not mistaken for a placeholder. The caller's string is written only on
    // failure.
    if (!model && error)
        *error = QStringLiteral("%1 (%2)").arg(parseError, path);
    return model;
}

} // namespace platform
