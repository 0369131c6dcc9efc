#pragma once

#include <QString>

// Whether one character (an extended grapheme cluster) is an emoji: one of its scalars has
// emoji presentation by default or is U+FE0F, the request for emoji presentation.
bool isEmojiCluster(const QString& cluster);

// A short text (1 to 8 characters after trimming) of which at least half are emoji: a reaction,
// drawn one line high.
bool isEmojiReactionContent(const QString& text);
