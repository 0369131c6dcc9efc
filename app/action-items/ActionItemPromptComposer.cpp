#include "ActionItemPromptComposer.h"

namespace ActionItemPromptComposer {

const QString localInstructions = QStringLiteral(
    "Extract every NEW concrete action item from this meeting transcript that is NOT in the ALREADY "
    "CAPTURED list above. Be thorough \u2014 meetings usually have 3-6 commitments, not 1-2. Scan the whole "
    "transcript carefully.\n\n"
    "A commitment exists when:\n- Someone (named or unnamed) is going to do a specific thing, OR\n- The "
    "group has agreed someone will do a specific thing\n\n"
    "Examples that ARE commitments:\n- \"I'll send the doc by Friday\" \u2192 \u2713\n- \"Corvin's going to "
    "roll back the dependency\" \u2192 \u2713 (extract as \"Roll back the dependency\")\n- \"We agreed "
    "Wendel "
    "would drop and recreate the index during the deploy window\" \u2192 \u2713\n- \"Leontyne, can you "
    "follow "
    "up with Rado this week?\" \"Yeah\" \u2192 \u2713\n\n"
    "NOT commitments:\n- \"We should probably think about X\" (speculation)\n- \"We already shipped Y\" "
    "(past action)\n- \"X would be nice\" (aspirational)\n\n"
    "REWRITE each commitment as a single imperative-voice sentence. Drop names \u2014 the caller attributes "
    "ownership separately. Examples of the rewrite:\n- Input: \"Corvin will roll back the dependency "
    "upgrade\"\n- Output text: \"Roll back the dependency upgrade\"\n\n"
    "CRITICAL DEDUP: do NOT output anything that matches an item in ALREADY CAPTURED, even if you would "
    "phrase it differently. If a commitment is already there in any form, skip it. Empty list is OK.\n\n"
    "Return ONLY a JSON object on a single line, no preamble, no markdown fences:\n\n"
    "{\"items\": [{\"text\": \"<imperative sentence>\", \"confidence\": <0.0-1.0>}]}\n\n"
    "Use confidence 0.8+ when the commitment is explicit, 0.5-0.7 when implied or partially garbled, < 0.5 "
    "when the transcript is too unclear (the caller filters at 0.7). Don't omit items just because "
    "confidence is low \u2014 include them with low scores so the caller can decide. Cap the list at 6.\n\n"
    "Recent transcript:\n\n");

namespace {
QString capturedBlock(const QString& heading, const QStringList& captured, int limit)
{
    if (captured.isEmpty())
        return {};
    QString block = heading;
    for (qsizetype i = std::max<qsizetype>(0, captured.size() - limit); i < captured.size(); ++i) {
        QString line = captured.at(i);
        line.replace(QLatin1Char('\n'), QLatin1Char(' '));
        block += QStringLiteral("- ") + line + QLatin1Char('\n');
    }
    return block + QLatin1Char('\n');
}
} // namespace

QString cloudUserMessage(const QString& transcriptWindow, const QStringList& alreadyCaptured)
{
    return capturedBlock(QStringLiteral("Already captured commitments from earlier in this meeting (DO NOT "
                                        "REPEAT these, even if phrased differently):\n"),
                         alreadyCaptured, cloudCapturedLimit) +
           QStringLiteral("Recent transcript:\n\n") + transcriptWindow + QStringLiteral("\n\nJSON:");
}

QString composeLocalPrompt(const QString& transcriptWindow, const QStringList& alreadyCaptured)
{
    return capturedBlock(
               QStringLiteral("ALREADY CAPTURED (skip these \u2014 never repeat, even with different "
                              "wording):\n"),
               alreadyCaptured, localCapturedLimit) +
           localInstructions + transcriptWindow + QStringLiteral("\n\nJSON:");
}

} // namespace ActionItemPromptComposer
