#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

// Builtin operator codes of the model format that the engine knows.
enum class OperatorCode : int32_t {
    Add = 0,
    AveragePool2D = 1,
    Conv2D = 3,
    DepthwiseConv2D = 4,
    Dequantize = 6,
    Logistic = 14,
    Mul = 18,
    Relu = 19,
    Relu6 = 21,
    ResizeBilinear = 23,
    Custom = 32,
    Mean = 40,
    HardSwish = 117,
};

enum class TensorType : int8_t { Float32 = 0, Float16 = 1, Int32 = 2 };

enum class Padding : int8_t { Same = 0, Valid = 1 };

enum class Activation : int8_t { None = 0, Relu = 1, ReluN1To1 = 2, Relu6 = 3 };

struct ModelTensor
{
    std::vector<int32_t> shape;
    int8_t type = 0; // TensorType value as stored (may be one the engine does not run)
    QByteArray data; // constant contents; empty for computed tensors
    QString name;
};

// One operator with the options the engine reads; options an operator lacks keep these defaults.
struct ModelOperator
{
    int32_t code = -1;           // OperatorCode value as stored
    QString customCode;          // name of a custom operator
    std::vector<int32_t> inputs; // tensor indices; -1 marks an optional input left out
    std::vector<int32_t> outputs;
    Padding padding = Padding::Same;
    int32_t strideW = 1, strideH = 1;
    int32_t dilationW = 1, dilationH = 1;
    int32_t depthMultiplier = 1;
    int32_t filterW = 0, filterH = 0;
    Activation activation = Activation::None;
    bool alignCorners = false, halfPixelCenters = false, keepDims = false;
    QByteArray customOptions;
};

// The first subgraph of a model file, copied out of the file's bytes.
struct ModelFile
{
    std::vector<ModelTensor> tensors;
    std::vector<ModelOperator> operators;
    std::vector<int32_t> inputs;
    std::vector<int32_t> outputs;
};

// Reads a model from bytes that come from outside. Every offset is checked against the bounds
// of `bytes`; a truncated, corrupt or foreign file gives nullopt and a message in *error.
std::optional<ModelFile> readModelFile(const QByteArray& bytes, QString* error = nullptr);
// Reads the file at `path` (at most 64 MiB) and then as readModelFile.
std::optional<ModelFile> loadModelFile(const QString& path, QString* error = nullptr);

} // namespace platform
