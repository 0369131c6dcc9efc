#pragma once

#include "FeedbackStore.h"
#include "LearningStore.h"

#include <vector>

// Appends what was learned for one feature (newest exemplars and corrections) to a system
// prompt while learning is on.
class PromptAssembler
{
public:
    static QString assemble(FeatureMetric feature, const QString& basePrompt);
    static QString buildContextBlock(const std::vector<LearnedExemplar>& exemplars,
                                     const std::vector<LearnedCorrection>& corrections);

    static constexpr int maxExemplars = 3;
    static constexpr int maxCorrections = 2;
    static constexpr int maxItemCharacters = 300;
};
