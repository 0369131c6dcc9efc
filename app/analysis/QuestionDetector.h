#pragma once

#include "QuestionStore.h"

#include <QString>
#include <memory>
#include <optional>

class FeatureCounterStore;
class MLSupervisor;
class PromptTemplateService;
class TranscriptStore;

namespace platform {
class Clock;
}

// Finds the latest question put to the participants in the live transcript (word rules on the
// last 90 s after every change) and has a cloud or local model confirm, reword or withdraw it.
// start, stop and markMeetingStart only enqueue; all state lives on the detector's queue.
class QuestionDetector
{
public:
    struct Options
    {
        platform::Clock* clock = nullptr;           // the system clock when none
        TranscriptStore* transcript = nullptr;      // TranscriptStore::shared() when none
        QuestionStore* questions = nullptr;         // QuestionStore::shared() when none
        MLSupervisor* llama = nullptr;              // MLSupervisor::llama() when none
        FeatureCounterStore* counters = nullptr;    // FeatureCounterStore::shared() when none
        PromptTemplateService* templates = nullptr; // PromptTemplateService::shared() when none
    };

    static constexpr double windowSeconds = 90;
    static constexpr double l2CooldownSeconds = 30;
    static constexpr double l2CloudCooldownSeconds = 15;
    static constexpr double deferredPublishWatchdogSeconds = 2.5;

    struct ParsedQuestionSelfGrade
    {
        double isDirected = 0;
        double isUnanswered = 0;
        double needsResponse = 0;
        bool passed = false;
    };
    struct ParsedL2Question
    {
        bool hasQuestion = false;
        std::optional<QString> questionText;
        double confidence = 0;
        std::optional<ParsedQuestionSelfGrade> selfGrade;
    };

    QuestionDetector();
    explicit QuestionDetector(Options options);
    ~QuestionDetector();
    QuestionDetector(const QuestionDetector&) = delete;
    QuestionDetector& operator=(const QuestionDetector&) = delete;

    void start();
    void stop();
    void markMeetingStart();

    // Waits until the calls made so far have run and the model checks they started have ended (tests).
    void waitUntilIdle() const;
    // Waits only for the queue (tests; a model check may still be under way).
    void waitForQueue() const;

    // The word rules, counting their rejections into `counters` when given.
    static std::optional<QString> latestQuestionCandidate(const QString& window,
                                                          FeatureCounterStore* counters = nullptr);
    static bool isRhetorical(const QString& sentence);
    static std::optional<QString> detectQuestion(const QString& sentence, const QString& fullWindow);
    static std::optional<ParsedL2Question> parseL2Response(const QString& text);
    // The pass mark of a cloud reply's self-grade: absent, or passed with a mean of 0.65 or more.
    static bool gradePasses(const ParsedL2Question& parsed);
    // The on-device check's instructions; the window and "\n\nJSON:" follow.
    static const QString localPrompt;

private:
    struct Core;
    std::shared_ptr<Core> m_core;
};
