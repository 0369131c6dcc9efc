#pragma once

#include <QString>
#include <array>
#include <optional>

inline const QString kestrelonWhisperModelChanged = QStringLiteral("kestrelonWhisperModelChanged");

// The speech model the user chose for transcription, and where its file lives.
class WhisperModelPreference
{
public:
    enum Case { small, medium, large };
    static constexpr std::array<Case, 3> allCases{small, medium, large};
    static inline const QString currentKey = QStringLiteral("kestrelon.whisper.modelID");

    static std::optional<Case> fromRawValue(const QString& rawValue);
    static QString rawValue(Case c);
    static QString modelFile(Case c);
    static QString displayName(Case c);
    // The usage counter a transcription with this model adds to.
    static QString usageCounter(Case c);
    static QString tagline(Case c);
    static qint64 downloadBytes(Case c);
    static QString sizeLabel(Case c);
    static qint64 requiredDiskBytes(Case c);

    static Case current(); // a missing or unknown value reads as small
    static void setCurrent(Case c);

    static std::optional<QString> storageRoot();
    static std::optional<QString> expectedPath(Case c);
    // Free bytes on the volume of the storage root, measured at its nearest existing ancestor.
    static std::optional<qint64> availableDiskBytes();
};
