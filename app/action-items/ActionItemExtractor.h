#pragma once

#include "ActionItemPromptComposer.h"
#include "ActionItemsEnvironment.h"
#include "PromptTemplateService.h"
#include "core/Clock.h"
#include "core/SerialQueue.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class ActionItemStore;
class AIClient;
class AIStream;
class MLSupervisor;
class TranscriptStore;

struct ParsedSelfGrade
{
    double is_directed_commitment = 0;
    double is_specific = 0;
    double supported_by_transcript = 0;
    bool passed = false;
};

struct ParsedActionItem
{
    QString text;
    double confidence = 0;
    std::optional<ParsedSelfGrade> self_grade;
};

struct ParsedActionItems
{
    std::vector<ParsedActionItem> items;
};

// Finds commitments in the last 90 s of the live transcript, on a timer, with a cloud model when a
// provider has a stored key, else with the local model while the local-AI switch is on, and adds
// the new ones to the kept list as auto items. State lives on its own serial queue; the model
// call runs on a pool thread.
class ActionItemExtractor : public std::enable_shared_from_this<ActionItemExtractor>
{
public:
    using Engine = ActionItemPromptComposer::Engine;

    struct Dependencies
    {
        ActionItemStore* store = nullptr;      // ActionItemStore::shared()
        TranscriptStore* transcript = nullptr; // TranscriptStore::shared()
        MLSupervisor* llama = nullptr;         // MLSupervisor::llama()
        platform::Clock* clock = nullptr;      // the system clock
        // The stored, usable key of a provider (APIKeyStore by default).
        std::function<std::optional<QString>(const QString& provider)> apiKey;
        // AIClientFactory::client by default.
        std::function<std::shared_ptr<AIClient>(const QString& provider)> client;
        // The action-item template of PromptTemplateService::shared() by default.
        std::function<PromptTemplateService::Template()> cloudTemplate;
    };

    static std::shared_ptr<ActionItemExtractor> create();
    static std::shared_ptr<ActionItemExtractor> create(Dependencies dependencies);
    ~ActionItemExtractor();
    ActionItemExtractor(const ActionItemExtractor&) = delete;
    ActionItemExtractor& operator=(const ActionItemExtractor&) = delete;

    // Each returns at once; the work runs on the extractor's queue.
    void start();
    void stop();
    void markMeetingStart();
    // At the end of the process: ends a cloud reply being read and drops what is still to come,
    // so no extraction holds up the exit longer than a local request already sent.
    void shutdown();

    static constexpr double windowSeconds = 90.0;
    static constexpr double tickIntervalLocalSeconds = 90.0;
    static constexpr double tickIntervalCloudSeconds = 45.0;
    static constexpr int minWordsForExtractionLocal = 60;
    static constexpr int minWordsForExtractionCloud = 30;
    static constexpr double confidenceFloorLocal = 0.7;
    static constexpr double confidenceFloorCloud = 0.6;
    static constexpr int maxSignatures = 20;
    static constexpr double selfGradeMinimumMean = 0.65;
    static inline const QString cloudVersionFallback =
        QStringLiteral("action_items_cloud_v5_less_strict_filter");
    static inline const QString localVersion = QStringLiteral("action_items_local_v2_dedup");

    static std::optional<ParsedActionItems> parseResponse(const QString& text);
    static bool itemsMatchLoosely(const QString& existing, const QString& candidate);
    static QSet<QString> tokenize(const QString& text);
    static double jaccard(const QSet<QString>& a, const QSet<QString>& b);
    // Maximal runs of letters and apostrophes.
    static int wordCount(const QString& text);
    // The items that pass their own grade; rejected receives how many did not.
    static std::vector<ParsedActionItem> judge(const std::vector<ParsedActionItem>& items, int* rejected);

    // Tests: state read on the queue, and a wait for every queued step.
    bool isRunning();
    bool isInFlight();
    std::optional<std::chrono::milliseconds> tickInterval();
    QStringList recentSignatures();
    void waitForQueue();
    // Runs one tick now, as the timer would.
    void tickNow();
    // Applies a reply's items as an extraction would (on the queue, waited for).
    void applyForTesting(const std::vector<ParsedActionItem>& items, Engine engine,
                         const std::optional<QString>& runtimeVersion);

private:
    explicit ActionItemExtractor(Dependencies dependencies);

    struct Provider
    {
        QString name;
    };
    std::optional<Provider> pickCloudProvider() const;
    void tick();
    void runCloudExtraction(const QString& window, const QString& provider);
    void runLocalExtraction(const QString& window);
    QStringList alreadyCaptured(const std::optional<ActionItemMeetingContext>& context) const;
    void applyExtractedItems(const std::vector<ParsedActionItem>& items, Engine engine,
                             const std::optional<QString>& runtimeVersion);
    void rememberSignature(const QString& signature);
    void finishTask();

    Dependencies m_deps;
    platform::Clock& m_clock;
    // Queue-only state.
    platform::TimerHandle m_tickTimer;
    std::optional<std::chrono::milliseconds> m_interval;
    bool m_l2InFlight = false;
    bool m_running = false;
    QStringList m_recentlyAddedSignatures;
    std::mutex m_streamMutex;
    AIStream* m_currentStream = nullptr; // the cloud reply being read, under m_streamMutex
    bool m_shuttingDown = false;         // under m_streamMutex
    // Declared last: stopped first when the extractor goes.
    platform::SerialQueue m_queue;
};
