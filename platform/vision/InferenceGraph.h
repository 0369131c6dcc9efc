#pragma once

#include "ModelFile.h"
#include "Operators.h"

#include <QString>
#include <memory>
#include <vector>

namespace platform {

// A model file turned into a list of operator steps over preallocated float tensors. Building it
// checks every shape, index and option against what the operators need, so that running it
// cannot read or write outside a tensor. fp16 weights are expanded once, here.
class InferenceGraph
{
public:
    static std::unique_ptr<InferenceGraph> create(const ModelFile& model, QString* error = nullptr);
    ~InferenceGraph();

    ops::Shape inputShape() const { return m_shapes[size_t(m_input)]; }
    ops::Shape outputShape() const { return m_shapes[size_t(m_output)]; }
    float* input() { return m_values[size_t(m_input)].data(); }
    const float* output() const { return m_values[size_t(m_output)].data(); }

    void run();

private:
    InferenceGraph() = default;
    struct Step;
    void fuseActivations();

    std::vector<std::vector<float>> m_values;
    std::vector<ops::Shape> m_shapes;
    std::vector<Step> m_steps;
    ops::Scratch m_scratch;
    int m_input = 0;
    int m_output = 0;
};

} // namespace platform
