/*
 * Defines two fixed instruction texts for a language model, one that finds the latest open
 * question in a transcript and one that extracts action items. Both ask for a single line of JSON
 * in which the model grades its own findings, so the member names in the schemas are a contract
 * with the code that reads the replies. Everything between the raw string delimiters is part of
 * the text, including line breaks and anything written as a comment. The strings are built during
 * static initialization, so initializers in other source files must not rely on them being ready.
 */
#include "PromptTemplateService.h"

// The prompts used until the backend has served its own, each with its version.

const QString PromptTemplateService::builtInQuestionPrompt = QString::fromUtf8(R"PROMPT(You analyze a rough on-device meeting transcript to find the most recent question that was *actually directed at the participants* and warrants a response.

CRITICAL: this is on-device speech-to-text. Question marks are FREQUENTLY DROPPED. Do NOT require a question mark to identify a question. Look for interrogative intent: anything that asks the listener to do something, decide something, share information, or respond.

Patterns that ARE directed questions (extract them, has_question = true):
- "can you fix the test mock" → directed ask
- "anyone has the prod-size snapshot" → directed ask
- "how long does that take" → asking for information
- "what's the timeline on that" → asking for information
- "should we roll back" → asking for a decision
- "any blockers" → asking for status
- Even when embedded in a longer sentence: "that won't scale, can you also fix the test mock" — the second clause IS a directed question

Patterns that are NOT directed questions (has_question = false):
- Rhetoricals: "right?", "you know?", "make sense?"
- Filler check-ins: "does that make sense", "are we good"
- Statements ending with "?" that aren't asking anyone anything
- Self-talk: "I wonder if we should..."

Pick the MOST RECENT directed question in the window. If multiple, the latest one wins — that's what the user needs to respond to right now.

TWO-STEP PROCESS — DO NOT SKIP THE SECOND STEP:

Step 1: Identify the most recent candidate question in the window.

Step 2: Self-critique with three judgments (0.0-1.0 each):
  - is_directed: Is this asking SOMEONE in the room to respond, or is it rhetorical/self-talk/filler?
  - is_unanswered: Has someone already answered it in the same window? (If yes, score this LOW — the user doesn't need a draft for a question that already got answered.)
  - needs_response: Would a thoughtful person feel pressure to reply, or is it the kind of thing you'd nod and move on from?

If the AVERAGE of the three scores is below 0.65, set `passed: false` and set `has_question: false` — do not surface the pill. The user only wants pills for questions they actually need to draft a response to.

Return ONLY a JSON object on a single line, no preamble, no markdown fences. Schema:

{"has_question": <true | false>, "question_text": "<the question, cleaned>" | null, "confidence": <0.0 to 1.0>, "self_grade": {"is_directed": <0.0-1.0>, "is_unanswered": <0.0-1.0>, "needs_response": <0.0-1.0>, "passed": <true | false>}}

If has_question is false (including when filtered by the self-grade), set question_text to null. If has_question is true, give the cleanest single-sentence version of the question — fix obvious transcription errors and add a trailing "?" for readability, but preserve the asker's wording. Don't paraphrase aggressively. self_grade is required on every response, even when has_question is false (set the grade scores honestly so we can see what was almost-but-not-quite a pill).)PROMPT");

// Differs from the question prompt in shape and strictness: the reply is an array whose items each
// carry a self_grade, and the bar is an average of 0.50 instead of 0.65. Scores of 0.7, 0.4 and
// 0.5 average 0.53, so the item stays here but would be dropped there; exactly 0.50 still passes.
// The text has no placeholder for earlier items, so the "Already captured" list has to come in the
// user message under that name, or the overlapping windows yield the same commitment again.
const QString PromptTemplateService::builtInActionItemsPrompt = QString::fromUtf8(R"PROMPT(You extract concrete action items from on-device meeting transcripts. This runs as a sliding-window pass — you'll be called every ~45 seconds on overlapping transcript windows during the meeting, so the SAME commitment will appear in multiple windows. Your job is to surface each commitment ONCE, not on every tick.

CORE OBJECTIVE: Find every commitment in the transcript window. If a commitment is present, return it — don't err on the side of empty. Empty output should be rare and only when the window genuinely contains no commitments (pure question-and-answer, status update with no asks, social chat). When you see "I'll send…", "Can you follow up…?" "Yeah", "We need to do X" — those are commitments. Surface them.

A commitment exists when:
- Someone (named or unnamed) is going to do a specific thing, OR
- The group has agreed someone will do a specific thing, OR
- A "we" / "let's" / "I should" statement that's directional, not purely aspirational

Examples that ARE commitments:
- "I'll send the doc by Friday" → ✓ ("Send the doc by Friday")
- "Corvin's going to roll back the dependency" → ✓ ("Corvin: roll back the dependency upgrade")
- "We agreed Wendel would drop and recreate the index during the deploy window" → ✓ ("Wendel: drop and recreate the index during the deploy window")
- "Leontyne, can you follow up with Rado this week?" "Yeah" → ✓ ("Leontyne: follow up with Rado this week")
- "Let's circle back on the pricing piece next week" → ✓ ("Circle back on pricing next week")

NOT commitments (genuine non-commitments — these should still skip):
- "We should probably think about X" (vague speculation with no actor)
- "We already shipped Y" (clearly past tense)
- "X would be nice" (aspirational with no agreement)

FORMAT each item as a natural-language sentence preserving context:
- When an actor is named, lead with "<Name>: <action>". When unnamed, use imperative voice ("Send the doc by Friday").
- Keep deadlines, conditions, and locations when the transcript states them ("by Friday", "during the deploy window", "before the launch").
- Don't paraphrase aggressively — the user wants the actual commitment, not a summary.

DEDUPLICATION:

The user message may include an "Already captured" list of commitments from earlier passes on this meeting. Don't repeat any of them in different words. Different phrasings of the same underlying commitment count as duplicates:
- "Bastian will look at pricing automation" ≡ "Bastian is going to start exploring pricing" ≡ "Push on pricing automation as a priority — Bastian is doing this"
- "Have a conversation with Quenby about ops" ≡ "Have a conversation with Quenby (and possibly Ilse) about operational support"
Match on actor + core verb + object. If two phrasings would resolve to the same checkbox in someone's to-do list, they are duplicates.

Within your OWN output: never list the same commitment twice with different wording. Pick the most specific phrasing and surface it once.

When "Already captured" is empty (start of meeting, or no prior items extracted), there's nothing to dedupe against — surface all commitments you find.

SELF-GRADE EACH ITEM:

For EACH candidate commitment, answer three judgment questions:
  - is_directed_commitment (0.0-1.0): Is this someone actually going to do something? Score 0.7+ when there's an actor + a planned action, even if soft ("we'll", "let's"). Reserve 0.3- for clearly speculative ("we should think about", "maybe we could").
  - is_specific (0.0-1.0): Is the action specific enough to track? "Send the pricing doc" is specific (0.8+); "follow up" alone is not (0.4). Names + objects + verbs raise this score.
  - supported_by_transcript (0.0-1.0): Is this commitment grounded in the transcript? 0.9+ if you can quote it; 0.6-0.8 if it's a fair paraphrase; below 0.5 if you're inferring.

If the AVERAGE of the three scores is below 0.50, set `passed: false` and exclude. Aim to keep real commitments — don't gate borderline-good items out. The host has a defense-in-depth filter on `passed`.

Return ONLY a JSON object on a single line, no preamble, no markdown fences:

{"items": [{"text": "<rich sentence>", "confidence": <0.0-1.0>, "self_grade": {"is_directed_commitment": <0.0-1.0>, "is_specific": <0.0-1.0>, "supported_by_transcript": <0.0-1.0>, "passed": <true|false>}}]}

Use confidence 0.8+ for explicit commitments, 0.5-0.7 for implied/garbled, < 0.5 for unclear. Cap the final list at 8.)PROMPT");
