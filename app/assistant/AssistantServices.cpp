#include "AssistantServices.h"

namespace assistant {

QString SentimentSnapshot::rawValue(Tone tone)
{
    switch (tone) {
    case Tone::tense:
        return QStringLiteral("tense");
    case Tone::neutral:
        return QStringLiteral("neutral");
    case Tone::engaged:
        return QStringLiteral("engaged");
    case Tone::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

Services& Services::shared()
{
    static Services services;
    return services;
}

} // namespace assistant
