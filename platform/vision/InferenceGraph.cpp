/*
 * Turns a parsed model into a list of steps and runs them in order on float buffers. create() goes
 * through the operators once, in file order: it checks shapes, expands constants, works out
 * windows and allocates a buffer for each step's output. fuseActivations() then merges clamps into
 * the convolutions before them. run() repeats none of these checks, so a new operator needs its
 * limits enforced in create(). The same tensor index is used for the model's tensors, m_values and
 * m_shapes.
 */
#include "InferenceGraph.h"

#include <algorithm>
#include <cstring>

namespace platform {

enum class StepKind {
    Conv,
    Depthwise,
    TransposeConv,
    AveragePool,
    Mean,
    Add,
    Mul,
    Relu,
    Relu6,
    HardSwish,
    Logistic,
    Resize
};

// One operator resolved to tensor indexes, with all that run() needs besides the buffers and
// shapes.
struct InferenceGraph::Step
{
    StepKind kind;
    // -1 means not used. in2 is set only for Add and Mul, weights and bias only for Depthwise; the
    // other two convolutions get theirs through `filter`.
    int in = -1, in2 = -1, weights = -1, bias = -1, out = -1;
    ops::Window window;
    Activation activation = Activation::None;
    bool alignCorners = false, halfPixelCenters = false;
    ops::ConvFilter filter;
};

// Step is complete only from here on, and destroying the list of steps needs the full type.
InferenceGraph::~InferenceGraph() = default;

namespace {

// Computed tensors of a file from outside must not be able to exhaust memory.
constexpr size_t kMaxTensorElements = size_t(1) << 24;
// Counted over the graph input and the outputs of the steps: 2^26 floats of 4 bytes are 256 MiB,
// while a single tensor may take 64 MiB.
constexpr size_t kMaxTotalElements = size_t(1) << 26;

struct Builder
{
    const ModelFile& model;
    std::vector<std::vector<float>>& values;
    std::vector<ops::Shape>& shapes;
    std::vector<char> available; // constant, graph input or already produced
    // Tensors whose contents are fixed before run(): those with data in the file and the
    // dequantized ones. A constant is also available.
    std::vector<char> constant;
    std::vector<std::vector<int32_t>> ints; // constant int32 contents
    QString error;

    bool fail(int opIndex, const QString& what)
    {
        error = opIndex >= 0 ? QStringLiteral("operator %1: %2").arg(opIndex).arg(what) : what;
        return false;
    }
    const std::vector<int32_t>& dims(int t) const { return model.tensors[size_t(t)].shape; }

    // Activations are [1, h, w, c]; anything else is not something the engine runs.
    bool activationShape(int t, ops::Shape* out)
    {
        const auto& d = dims(t);
        if (d.size() != 4 || d[0] != 1)
            return false;
        *out = {d[1], d[2], d[3]};
        return true;
    }
};

// Copies bytewise, so the source needs no int32 alignment. Bytes short of a whole value are
// dropped: 10 bytes give 2 values.
std::vector<int32_t> int32Values(const QByteArray& data)
{
    std::vector<int32_t> values(size_t(data.size()) / 4);
    if (!values.empty())
        std::memcpy(values.data(), data.constData(), values.size() * 4);
    return values;
}

} // namespace

// Stops at the first thing the engine cannot run, returns null and, if `error` is given, says why.
// Tensor indexes in `model` must already be in range, as they index the vectors directly; a
// negative operator input stands for one that was left out.
std::unique_ptr<InferenceGraph> InferenceGraph::create(const ModelFile& model, QString* error)
{
    std::unique_ptr<InferenceGraph> graph(new InferenceGraph);
    const size_t n = model.tensors.size();
    graph->m_values.resize(n);
    graph->m_shapes.resize(n);
    Builder b{model,
              graph->m_values,
              graph->m_shapes,
              std::vector<char>(n, 0),
              std::vector<char>(n, 0),
              std::vector<std::vector<int32_t>>(n),
              {}};
    // The plain nullptr converts to the unique_ptr that create() returns, so a check can end with
    // `return failed(...)`. The half-built graph is freed on the way out.
    const auto failed = [&](const QString& message) {
        if (error)
            *error = QStringLiteral("unsupported model: %1").arg(message);
        return nullptr;
    };

    // Constants.
    for (size_t t = 0; t < n; ++t) {
        const ModelTensor& tensor = model.tensors[t];
        // A tensor without data is the graph input or has to be computed, so it stays unavailable
        // until it gets its value below.
        if (tensor.data.isEmpty())
            continue;
        b.constant[t] = b.available[t] = 1;
        const size_t count =
            size_t(tensor.data.size()) / (TensorType(tensor.type) == TensorType::Float16 ? 2 : 4);
        // Float32 contents go to m_values, where run() finds them. Int32 contents are kept only
        // for this call, for axes and sizes. Float16 data is accepted but not copied: it waits for
        // a Dequantize operator.
        if (TensorType(tensor.type) == TensorType::Float32) {
            graph->m_values[t].resize(count);
            std::memcpy(graph->m_values[t].data(), tensor.data.constData(), count * 4);
        } else if (TensorType(tensor.type) == TensorType::Int32) {
            b.ints[t] = int32Values(tensor.data);
        } else if (TensorType(tensor.type) != TensorType::Float16) {
            return failed(QStringLiteral("constant tensor %1 has an unsupported type").arg(t));
        }
    }

    if (model.inputs.size() != 1 || model.outputs.size() != 1)
        return failed(QStringLiteral("expected one input and one output"));
    graph->m_input = model.inputs[0];
    graph->m_output = model.outputs[0];
    for (const int t : {graph->m_input, graph->m_output}) {
        if (!b.activationShape(t, &graph->m_shapes[size_t(t)]) || model.tensors[size_t(t)].type != 0 ||
            b.constant[size_t(t)])
            return failed(QStringLiteral("input and output must be float [1, h, w, c] tensors"));
    }
    b.available[size_t(graph->m_input)] = 1;
    // Tested before the buffer is allocated, so an oversized shape costs no memory.
    if (graph->inputShape().count() > kMaxTensorElements)
        return failed(QStringLiteral("the input is too large"));
    graph->m_values[size_t(graph->m_input)].assign(graph->inputShape().count(), 0.0f);

    size_t totalElements = graph->inputShape().count();
    for (size_t i = 0; i < model.operators.size(); ++i) {
        const ModelOperator& op = model.operators[i];
        const int oi = int(i);
        const auto fail = [&](const QString& what) {
            return failed(QStringLiteral("operator %1: %2").arg(oi).arg(what));
        };
        const auto input = [&](size_t k) { return k < op.inputs.size() ? op.inputs[k] : -1; };
        // Operators must stand in an order in which they can run. This check turns a forward
        // reference or a cycle into an error and lets run() go through the steps once, from first
        // to last.
        for (const int t : op.inputs) {
            if (t >= 0 && !b.available[size_t(t)])
                return fail(QStringLiteral("reads a tensor before it is computed"));
        }
        if (op.outputs.size() != 1)
            return fail(QStringLiteral("expected one output"));
        const int out = op.outputs[0];
        // A tensor gets its value from one place only. This also refuses an operator that would
        // write over the graph input, a constant or its own input.
        if (b.available[size_t(out)])
            return fail(QStringLiteral("writes a tensor that already has a value"));
        // The last test catches data shorter than one float, which is marked constant but yields
        // no values.
        const auto isFloatConstant = [&](int t) {
            return t >= 0 && b.constant[size_t(t)] && model.tensors[size_t(t)].type == 0 &&
                   !graph->m_values[size_t(t)].empty();
        };

        // fp16 weights are expanded now and never again.
        if (OperatorCode(op.code) == OperatorCode::Dequantize) {
            const int in = input(0);
            if (op.inputs.size() != 1 || in < 0 || !b.constant[size_t(in)] ||
                TensorType(model.tensors[size_t(in)].type) != TensorType::Float16)
                return fail(QStringLiteral("only constant float16 tensors can be dequantized"));
            if (model.tensors[size_t(out)].type != 0 || b.dims(out) != b.dims(in))
                return fail(QStringLiteral("dequantize output does not match its input"));
            // The raw bytes are copied into a uint16_t vector first because the byte array
            // promises no alignment for 16-bit reads.
            const QByteArray& half = model.tensors[size_t(in)].data;
            std::vector<uint16_t> raw(size_t(half.size()) / 2);
            std::memcpy(raw.data(), half.constData(), raw.size() * 2);
            graph->m_values[size_t(out)].resize(raw.size());
            ops::dequantizeHalf(raw.data(), graph->m_values[size_t(out)].data(), raw.size());
            // The output now counts as a constant, so later operators can use it as weights. No
            // step is added: run() never meets a Dequantize.
            b.constant[size_t(out)] = b.available[size_t(out)] = 1;
            continue;
        }

        Step step{};
        step.out = out;
        step.in = input(0);
        step.activation = op.activation;
        ops::Shape inShape, outShape;
        // After this test `in` is the graph input or the output of an earlier step, never a
        // constant.
        if (step.in < 0 || b.constant[size_t(step.in)] || !b.activationShape(step.in, &inShape))
            return fail(QStringLiteral("the first input must be a computed [1, h, w, c] tensor"));
        if (model.tensors[size_t(out)].type != 0 || !b.activationShape(out, &outShape))
            return fail(QStringLiteral("the output must be a float [1, h, w, c] tensor"));
        // The output is added before the comparison, so the tensor that would cross the total is
        // itself refused. Its buffer is allocated only after the operator has passed its checks.
        totalElements += outShape.count();
        if (outShape.count() > kMaxTensorElements || totalElements > kMaxTotalElements)
            return fail(QStringLiteral("the tensors are too large"));

        // Checks a kernel against the shapes and, on success, fills step.window, so it must be
        // called even where only the window is wanted. The ranges are tested first because
        // windowAxis works with these values, and they keep the product below from overflowing: at
        // most 2^24 * 2^12 * 2^12 = 2^48. As an example of the work limit, a 256x256x64 output has
        // 2^22 elements, which leaves room for 2^8 kernel cells, such as 16x16.
        const auto checkWindow = [&](int kh, int kw) -> bool {
            if (op.strideH < 1 || op.strideW < 1 || op.dilationH < 1 || op.dilationW < 1 || kh < 1 ||
                kw < 1 || op.strideH > 4096 || op.strideW > 4096 || op.dilationH > 64 || op.dilationW > 64 ||
                kh > 4096 || kw > 4096)
                return false;
            // Padding, stride and dilation imply an output size. It must equal the declared one,
            // because the output buffer is sized from the declared shape.
            const ops::AxisWindow y = ops::windowAxis(op.padding, inShape.h, kh, op.strideH, op.dilationH);
            const ops::AxisWindow x = ops::windowAxis(op.padding, inShape.w, kw, op.strideW, op.dilationW);
            if (y.outSize != outShape.h || x.outSize != outShape.w)
                return false;
            // Bounds the work a file can ask for, not only the memory.
            if (uint64_t(outShape.count()) * uint64_t(kh) * uint64_t(kw) > (uint64_t(1) << 30))
                return false;
            step.window = {kh,           kw,           op.strideH,  op.strideW,
                           op.dilationH, op.dilationW, y.padBefore, x.padBefore};
            return true;
        };
        // A left out bias is fine. One that is present must be a float constant with exactly one
        // value per output channel.
        const auto checkBias = [&](int t, int channels) {
            if (t < 0)
                return true;
            return isFloatConstant(t) && graph->m_values[size_t(t)].size() == size_t(channels);
        };

        switch (OperatorCode(op.code)) {
        case OperatorCode::Conv2D: {
            step.kind = StepKind::Conv;
            const int w = input(1), bias = input(2);
            if (!isFloatConstant(w) || b.dims(w).size() != 4)
                return fail(QStringLiteral("convolution weights must be a constant [o, h, w, i] tensor"));
            const auto& d = b.dims(w);
            // Weights of [16, 3, 3, 8] need an input of 8 channels, an output of 16 and, if there
            // is a bias, 16 values in it. checkWindow comes last, so the window is filled only
            // when the channels fit.
            if (d[0] != outShape.c || d[3] != inShape.c || !checkBias(bias, d[0]) || !checkWindow(d[1], d[2]))
                return fail(QStringLiteral("convolution shapes do not fit"));
            // Bounds the input values that the windows of one output row cover, overlaps included.
            // A 3x3 kernel over 512 channels and an output width of 256 gives 9 * 512 * 256 =
            // 1,179,648, well below 2^24.
            if (size_t(d[1]) * size_t(d[2]) * size_t(d[3]) * size_t(outShape.w) > kMaxTensorElements)
                return fail(QStringLiteral("the convolution window is too large"));
            // Prepared once here, so run() hands over the finished filter and needs neither the
            // weights nor the bias index.
            step.filter = ops::prepareConvFilter(graph->m_values[size_t(w)].data(),
                                                 bias >= 0 ? graph->m_values[size_t(bias)].data() : nullptr,
                                                 d[0], d[1], d[2], d[3]);
            break;
        }
        case OperatorCode::DepthwiseConv2D: {
            step.kind = StepKind::Depthwise;
            const int w = input(1);
            // Depthwise keeps tensor indexes, not a prepared filter, so run() reads its weights
            // and bias from m_values; these constants must stay there.
            step.weights = w;
            step.bias = input(2);
            if (!isFloatConstant(w) || b.dims(w).size() != 4)
                return fail(QStringLiteral("depthwise weights must be a constant [1, h, w, c] tensor"));
            const auto& d = b.dims(w);
            // Each channel has one filter of its own, so input, output and weights share one
            // channel count. A multiplier above 1 would ask for several outputs per input channel
            // and is refused.
            if (d[0] != 1 || d[3] != inShape.c || outShape.c != inShape.c || op.depthMultiplier > 1 ||
                !checkBias(step.bias, d[3]) || !checkWindow(d[1], d[2]))
                return fail(QStringLiteral("depthwise convolution shapes do not fit"));
            break;
        }
        case OperatorCode::Custom: {
            if (op.customCode != QLatin1String("Convolution2DTransposeBias"))
                return fail(QStringLiteral("unknown custom operator \"%1\"").arg(op.customCode));
            step.kind = StepKind::TransposeConv;
            const int w = input(1), bias = input(2);
            if (!isFloatConstant(w) || b.dims(w).size() != 4)
                return fail(
                    QStringLiteral("transposed convolution weights must be a constant [o, h, w, i] tensor"));
            const auto& d = b.dims(w);
            // Options: padding (1 same, 2 valid), stride width, stride height as 32-bit integers.
            // Without them, the strides follow from the shapes and the padding is same.
            int padding = 1, strideW = 0, strideH = 0;
            const std::vector<int32_t> options = int32Values(op.customOptions);
            // An input of 16x16 and an output of 32x32 give strides of 2 when fewer than three
            // options are present. If the sizes do not divide evenly, the strides stay 0 and the
            // range check below refuses the operator.
            if (options.size() >= 3) {
                padding = options[0];
                strideW = options[1];
                strideH = options[2];
            } else if (outShape.h % inShape.h == 0 && outShape.w % inShape.w == 0) {
                strideH = outShape.h / inShape.h;
                strideW = outShape.w / inShape.w;
            }
            if (strideH < 1 || strideW < 1 || strideH > 64 || strideW > 64 || (padding != 1 && padding != 2))
                return fail(QStringLiteral("transposed convolution options are invalid"));
            // The size before cropping: with 16 input rows, stride 2 and a kernel of 3, the last
            // row starts at 15 * 2 = 30 and the result is 33 rows high.
            const int fullH = (inShape.h - 1) * strideH + d[1], fullW = (inShape.w - 1) * strideW + d[2];
            const bool sizeFits =
                padding == 1 ? (outShape.h == inShape.h * strideH && outShape.w == inShape.w * strideW)
                             : (outShape.h == fullH && outShape.w == fullW);
            if (d[0] != outShape.c || d[3] != inShape.c || !checkBias(bias, d[0]) || !sizeFits)
                return fail(QStringLiteral("transposed convolution shapes do not fit"));
            step.window.strideH = strideH;
            step.window.strideW = strideW;
            // Half of the surplus is cut at the top and left. For 33 rows and an output of 32, the
            // surplus of 1 gives 0, so the odd row is lost at the bottom; a kernel of 4 gives 34
            // rows and a padTop of 1. With a stride larger than the kernel the difference can be
            // negative, hence the max.
            step.window.padTop = std::max(fullH - outShape.h, 0) / 2;
            step.window.padLeft = std::max(fullW - outShape.w, 0) / 2;
            step.filter = ops::prepareConvFilter(graph->m_values[size_t(w)].data(),
                                                 bias >= 0 ? graph->m_values[size_t(bias)].data() : nullptr,
                                                 d[0], d[1], d[2], d[3]);
            break;
        }
        case OperatorCode::AveragePool2D:
            step.kind = StepKind::AveragePool;
            // Pooling works within a channel, so the channel count cannot change. The kernel size
            // comes from the operator itself, as there are no weights to take it from.
            if (outShape.c != inShape.c || !checkWindow(op.filterH, op.filterW))
                return fail(QStringLiteral("pooling shapes do not fit"));
            break;
        case OperatorCode::Mean: {
            step.kind = StepKind::Mean;
            const int axes = input(1);
            if (axes < 0 || !b.constant[size_t(axes)] ||
                TensorType(model.tensors[size_t(axes)].type) != TensorType::Int32)
                return fail(QStringLiteral("mean needs constant axes"));
            // A sorted copy lets [2, 1] pass as [1, 2]. The output must be exactly 1x1 with the
            // input's channels, because meanSpatial is not given an output shape.
            std::vector<int32_t> ax = b.ints[size_t(axes)];
            std::sort(ax.begin(), ax.end());
            if (ax != std::vector<int32_t>{1, 2} || outShape != ops::Shape{1, 1, inShape.c})
                return fail(QStringLiteral("only the mean over height and width is supported"));
            break;
        }
        case OperatorCode::Add:
        case OperatorCode::Mul: {
            step.kind = OperatorCode(op.code) == OperatorCode::Add ? StepKind::Add : StepKind::Mul;
            step.in2 = input(1);
            ops::Shape other;
            if (op.inputs.size() != 2 || step.in2 < 0 || b.constant[size_t(step.in2)] ||
                !b.activationShape(step.in2, &other))
                return fail(QStringLiteral("expected two computed tensors"));
            // On each axis a side either has the output's size or is 1 and gets stretched: 16 and
            // 1 give 16, while 16 and 8 do not fit. The last condition refuses 1 and 1 with an
            // output of 8, which the first two would let through.
            const auto fits = [](int a, int c, int o) {
                return (a == o || a == 1) && (c == o || c == 1) && o == std::max(a, c);
            };
            if (!fits(inShape.h, other.h, outShape.h) || !fits(inShape.w, other.w, outShape.w) ||
                !fits(inShape.c, other.c, outShape.c))
                return fail(QStringLiteral("shapes do not broadcast"));
            break;
        }
        case OperatorCode::Relu:
        case OperatorCode::Relu6:
        case OperatorCode::HardSwish:
        case OperatorCode::Logistic:
            step.kind = OperatorCode(op.code) == OperatorCode::Relu        ? StepKind::Relu
                        : OperatorCode(op.code) == OperatorCode::Relu6     ? StepKind::Relu6
                        : OperatorCode(op.code) == OperatorCode::HardSwish ? StepKind::HardSwish
                                                                           : StepKind::Logistic;
            // These kernels get only the output's element count, so a smaller input would be read
            // past its end.
            if (outShape != inShape)
                return fail(QStringLiteral("output shape differs from the input's"));
            break;
        case OperatorCode::ResizeBilinear: {
            step.kind = StepKind::Resize;
            const int size = input(1);
            // The size tensor holds height, then width. It is only compared with the declared
            // output here; the step takes its target size from the output shape.
            if (size < 0 || !b.constant[size_t(size)] || b.ints[size_t(size)].size() != 2 ||
                b.ints[size_t(size)][0] != outShape.h || b.ints[size_t(size)][1] != outShape.w ||
                outShape.c != inShape.c)
                return fail(QStringLiteral("resize size does not match its output"));
            step.alignCorners = op.alignCorners;
            step.halfPixelCenters = op.halfPixelCenters;
            break;
        }
        default:
            return fail(QStringLiteral("operator code %1 is not supported").arg(op.code));
        }
        // run() reads shapes from m_shapes alone, so both inputs and the output must be recorded
        // there.
        graph->m_shapes[size_t(step.in)] = inShape;
        if (step.in2 >= 0)
            b.activationShape(step.in2, &graph->m_shapes[size_t(step.in2)]);
        graph->m_shapes[size_t(out)] = outShape;
        // Sizing the buffer now means run() only has to write into it. The size must match the
        // shape recorded above.
        graph->m_values[size_t(out)].assign(outShape.count(), 0.0f);
        b.available[size_t(out)] = 1;
        // `step` is moved from here, so it must not be used after this.
        graph->m_steps.push_back(std::move(step));
    }
    // A Dequantize may have written the output. It is then available but constant, and no step
    // would compute it.
    if (!b.available[size_t(graph->m_output)] || b.constant[size_t(graph->m_output)])
        return failed(QStringLiteral("the output is never computed"));
    // Needs the complete list of steps, since an operator near the end may still read a tensor
    // that an early one writes.
    graph->fuseActivations();
    return graph;
}

void InferenceGraph::fuseActivations()
{
    // A ReLU that alone reads a convolution's result becomes the convolution's clamp: one pass
    // over the tensor fewer, and the same values.
    std::vector<int> readers(m_values.size(), 0);
    // Counts reads, not steps: an Add that takes the same tensor on both sides counts twice, which
    // rules out fusing just as two separate readers would.
    for (const Step& s : m_steps) {
        ++readers[size_t(s.in)];
        if (s.in2 >= 0)
            ++readers[size_t(s.in2)];
    }
    std::vector<Step> fused;
    fused.reserve(m_steps.size());
    for (Step& s : m_steps) {
        if ((s.kind == StepKind::Relu || s.kind == StepKind::Relu6) && !fused.empty()) {
            // Only the last step kept so far is considered, so a convolution with another step
            // between it and its ReLU stays as it is.
            Step& producer = fused.back();
            // TransposeConv is left out because its kernel call takes no activation. Requiring
            // None means a convolution absorbs one clamp at most: after Conv, Relu, Relu6 the
            // Relu6 remains a step. The graph's output tensor is kept because its buffer has to
            // hold the unclamped result.
            if ((producer.kind == StepKind::Conv || producer.kind == StepKind::Depthwise) &&
                producer.activation == Activation::None && producer.out == s.in &&
                readers[size_t(s.in)] == 1 && s.in != m_output) {
                producer.activation = s.kind == StepKind::Relu ? Activation::Relu : Activation::Relu6;
                // If the convolution wrote tensor 7 and the ReLU turned 7 into 8, the convolution
                // now writes 8 directly. Tensor 8 already has its buffer and shape from create().
                producer.out = s.out;
                // Swapping with an empty vector releases the memory, which clear() would not do.
                // No remaining step reads or writes this tensor.
                std::vector<float>().swap(m_values[size_t(s.in)]);
                continue;
            }
        }
        fused.push_back(std::move(s));
    }
    m_steps = std::move(fused);
}

// One pass is enough, since each step's inputs are ready by the time it is reached. Results go
// into buffers that stay with the graph, so a call overwrites those of the call before, and two
// calls on the same graph must not overlap.
void InferenceGraph::run()
{
    for (const Step& s : m_steps) {
        const float* in = m_values[size_t(s.in)].data();
        const ops::Shape is = m_shapes[size_t(s.in)];
        float* out = m_values[size_t(s.out)].data();
        const ops::Shape os = m_shapes[size_t(s.out)];
        switch (s.kind) {
        case StepKind::Conv:
            // The scratch buffer belongs to the graph and is handed to each convolution in turn,
            // so they can share its memory.
            ops::conv2D(in, is, s.filter, s.window, s.activation, out, os, m_scratch);
            break;
        case StepKind::Depthwise:
            ops::depthwiseConv2D(in, is, m_values[size_t(s.weights)].data(),
                                 s.bias >= 0 ? m_values[size_t(s.bias)].data() : nullptr, s.window,
                                 s.activation, out, os);
            break;
        case StepKind::TransposeConv:
            ops::transposeConv2DBias(in, is, s.filter, s.window.strideH, s.window.strideW, s.window.padTop,
                                     s.window.padLeft, out, os);
            break;
        case StepKind::AveragePool:
            ops::averagePool2D(in, is, s.window, s.activation, out, os);
            break;
        case StepKind::Mean:
            ops::meanSpatial(in, is, out);
            break;
        case StepKind::Add:
            // The second input comes with its own shape, because either side may be the one that
            // is stretched to the output's size.
            ops::add(in, is, m_values[size_t(s.in2)].data(), m_shapes[size_t(s.in2)], s.activation, out, os);
            break;
        case StepKind::Mul:
            ops::mul(in, is, m_values[size_t(s.in2)].data(), m_shapes[size_t(s.in2)], s.activation, out, os);
            break;
        case StepKind::Relu:
            ops::relu(in, out, os.count());
            break;
        case StepKind::Relu6:
            ops::relu6(in, out, os.count());
            break;
        case StepKind::HardSwish:
            ops::hardSwish(in, out, os.count());
            break;
        case StepKind::Logistic:
            ops::logistic(in, out, os.count());
            break;
        case StepKind::Resize:
            ops::resizeBilinear(in, is, s.alignCorners, s.halfPixelCenters, out, os);
            break;
        }
    }
}

} // namespace platform
