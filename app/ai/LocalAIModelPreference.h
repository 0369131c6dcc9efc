#pragma once

#include <QString>
#include <array>
#include <optional>

inline const QString kestrelonLocalAIModelChanged = QStringLiteral("kestrelonLocalAIModelChanged");

// The language model the user chose for the local AI engine, and where its file lives.
class LocalAIModelPreference
{
public:
    enum Case { small3B, medium7B, large14B };
    static constexpr std::array<Case, 3> allCases{small3B, medium7B, large14B};
    static inline const QString currentKey = QStringLiteral("kestrelon.localAI.modelID");

    static std::optional<Case> fromRawValue(const QString& rawValue); // exact, case-sensitive
    static QString rawValue(Case c);
    static QString modelFile(Case c);
    static QString displayName(Case c);
    static QString tagline(Case c);
    static qint64 downloadBytes(Case c);
    static QString sizeLabel(Case c);
    static qint64 requiredDiskBytes(Case c);

    // The stored choice; a missing or unknown value reads as small3B. Every write posts
    // kestrelonLocalAIModelChanged.
    static Case current();
    static void setCurrent(Case c);

    // <Application Support>/models, shared by both model kinds; none without that folder.
    static std::optional<QString> storageRoot();
    static std::optional<QString> expectedPath(Case c);
    // Bytes of the model's folder, hidden items skipped.
    static qint64 diskUsageBytes(Case c);
    static bool deleteFromDisk(Case c);
    static QString recommendationBadge(Case c, qint64 installedRAMmib);
};
