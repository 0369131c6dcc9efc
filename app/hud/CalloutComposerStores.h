#pragma once

#include <QString>
#include <QStringList>

inline const QString kestrelonRecentEmojisChanged = QStringLiteral("kestrelonRecentEmojisChanged");

// Each composer widget's text, kept across launches under its widget id. Entries are never
// removed, so a widget that comes back finds its text. Main thread.
namespace CalloutComposerDraftStore {
QString load(const QString& widgetID);
void save(const QString& text, const QString& widgetID);
} // namespace CalloutComposerDraftStore

// The eight emoji used most recently in any composer, newest first, without duplicates. Every
// change posts kestrelonRecentEmojisChanged. Main thread.
namespace RecentEmojiStore {
inline constexpr int capacity = 8;
QStringList load();
void record(const QString& emoji);
} // namespace RecentEmojiStore
