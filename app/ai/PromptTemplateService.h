#pragma once

#include "core/Clock.h"
#include "core/SerialQueue.h"
#include "core/UserDefaults.h"
#include "net/HTTPClient.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The system prompts of the two cloud model passes, served by the backend with a version,
// kept in memory and in the user defaults, refreshed behind the callers (one refresh at a
// time), with built-in prompts until the backend has answered.
class PromptTemplateService
{
public:
    enum class CloudFeature { actionItemsCloud, questionL2 };

    struct CachedTemplate
    {
        QString featureKey;
        QString variantKey;
        QString version;
        QString systemPrompt;
        QDateTime fetchedAt;
    };

    struct Template
    {
        QString systemPrompt;
        QString version;
    };

    struct Options
    {
        platform::UserDefaults* defaults = nullptr;    // the standard defaults when none
        platform::Clock* clock = nullptr;              // the system clock when none
        std::function<QString()> backendURL;           // AppEnvironment::backendURL when none
        std::function<std::optional<QString>()> token; // TokenStore::read when none
        std::chrono::milliseconds timeout{10000};
    };

    static PromptTemplateService& shared();
    PromptTemplateService();
    explicit PromptTemplateService(Options options);
    ~PromptTemplateService();

    // Never from the service's own queue. Never waits for the network.
    Template templateFor(CloudFeature feature);
    void refreshInBackground();

    // Waits until no refresh is under way (tests).
    void waitUntilIdle();

    static QString cacheKey(CloudFeature feature);
    static Template builtIn(CloudFeature feature);
    static const QString builtInQuestionPrompt;
    static const QString builtInActionItemsPrompt;
    static inline const QString userDefaultsKey = QStringLiteral("kestrelon.promptTemplateCache.v1");
    static constexpr double cacheTTL = 3600;

private:
    void loadCacheFromUserDefaults();
    void persistCacheToUserDefaults();
    void fetch(std::function<void(std::optional<std::vector<CachedTemplate>>)> completion);
    void merge(const std::optional<std::vector<CachedTemplate>>& result);

    Options m_options;
    platform::Clock& m_clock;
    platform::UserDefaults& m_defaults;
    platform::SerialQueue m_queue;
    std::unique_ptr<platform::net::HTTPClient> m_http;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    QHash<QString, CachedTemplate> m_cache;
    bool m_refreshInFlight = false;
};
