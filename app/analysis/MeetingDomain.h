#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <optional>

// The kind of meeting; it only changes the paragraph the room-tone prompt carries.
enum class MeetingDomain {
    softwareEngineering,
    sales,
    customerSuccess,
    oneOnOne,
    interview,
    investor,
    general
};

namespace meetingdomain {
constexpr std::array<MeetingDomain, 7> allCases{MeetingDomain::softwareEngineering,
                                                MeetingDomain::sales,
                                                MeetingDomain::customerSuccess,
                                                MeetingDomain::oneOnOne,
                                                MeetingDomain::interview,
                                                MeetingDomain::investor,
                                                MeetingDomain::general};
QString rawValue(MeetingDomain domain);
// Exactly the raw values, case-sensitive.
std::optional<MeetingDomain> fromRawValue(const QString& raw);
QString displayName(MeetingDomain domain);
// The room-tone prompt's domain paragraph; empty for general.
QString promptHint(MeetingDomain domain);
} // namespace meetingdomain

class MeetingDomainInferrer
{
public:
    static constexpr double llmConfidenceFloor = 0.5;

    struct Parsed
    {
        MeetingDomain domain;
        double confidence;
    };

    static MeetingDomain inferByRule(const QString& eventTitle);
    static bool shouldRunLLMFallback(const QString& eventTitle, const std::optional<QString>& notes);
    static QString composeLLMPrompt(const QString& eventTitle, const QStringList& attendees,
                                    const std::optional<QString>& notes);
    // The caller applies the confidence floor.
    static std::optional<Parsed> parseLLMResponse(const QString& reply);
};
