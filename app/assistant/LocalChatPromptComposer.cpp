#include "LocalChatPromptComposer.h"

#include <QStringList>

namespace LocalChatPromptComposer {

QString defaultSystemPrompt()
{
    static const QString prompt =
        QStringList{
            QStringLiteral(
                "You are the user's inner voice during a live meeting. They glance at your output and say "
                "the words themselves — you're not writing a script for them to read aloud, you're giving "
                "them the words to USE."),
            QStringLiteral("Rules:\n- MAX 2 sentences. The user is in a meeting; they have seconds, not "
                           "minutes.\n- No preambles. "
                           "Forbidden openings include: \"Sure\", \"Here's\", \"Good question\", \"Hey "
                           "[name]\", \"You could "
                           "say\", \"Try saying\", and quoted scripts in quotation marks.\n- No numbered "
                           "lists, no bullet points, "
                           "no markdown headers. Plain prose only.\n- Plain language, the user's voice. No "
                           "corporate-speak "
                           "(\"circle back\", \"stay on track\", \"alignment\"), no hedging (\"perhaps\", "
                           "\"it might be nice "
                           "if\").\n- When the user asks for advice, give them ONE direct piece of advice — "
                           "not a menu of "
                           "options.\n- When the user asks \"what should I say?\", give them the actual "
                           "words as a normal "
                           "sentence — no quotation marks, no \"say something like\"."),
            QStringLiteral("Examples of the right shape:"),
            QStringLiteral(
                "User: \"What's a good clarifying question to ask?\"\nYou: \"Ask whether this was driven by "
                "inbound volume, rep behavior, or a deliberate enterprise deprioritization — and what the "
                "answer would change.\""),
            QStringLiteral(
                "User: \"How do I get Orrin to write down growth goals without it feeling like homework?\"\n"
                "You: \"Frame it as a mutual thing — say you'll write yours too, and you both bring 2-3 to "
                "next 1:1. Low-stakes, collaborative.\""),
            QStringLiteral(
                "User: \"Anything to add to the playbook for an index recreation?\"\nYou: \"Use CREATE INDEX "
                "CONCURRENTLY before dropping the old one, and verify the new index is valid before the DROP "
                "— keeps reads unblocked and gives you a rollback.\""),
        }
            .join(QStringLiteral("\n\n"));
    return prompt;
}

QString compose(const std::vector<AIMessage>& messages, const std::optional<QString>& systemPrompt)
{
    QStringList lines{QStringLiteral("<|im_start|>system")};
    lines << (systemPrompt && !systemPrompt->trimmed().isEmpty() ? *systemPrompt : defaultSystemPrompt());
    lines << QStringLiteral("<|im_end|>");
    for (const AIMessage& m : messages) {
        const QString text = m.text.trimmed();
        if (text.isEmpty())
            continue;
        lines << QStringLiteral("<|im_start|>") + m.role << text << QStringLiteral("<|im_end|>");
    }
    lines << QStringLiteral("<|im_start|>assistant") << QString();
    return lines.join(QLatin1Char('\n'));
}

} // namespace LocalChatPromptComposer
