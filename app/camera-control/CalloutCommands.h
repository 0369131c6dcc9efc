#pragma once

#include <QByteArray>
#include <QImage>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

inline constexpr char kestrelonCalloutActiveSlotChanged[] = "kestrelonCalloutActiveSlotChanged";

// Callout operations shared by the callout windows, the assistant panel and the action-items
// card: the three slots, the active slot and per-slot switches, pasting a clipboard picture and
// the emoji prompt. Main thread only.
namespace CalloutCommands {

QStringList slotIDs();              // "callout-1", "callout-2", "callout-3"
QMap<QString, QString> slotNames(); // slot identifier -> title

// The stored active slot when it is one of slotIDs(), else "callout-1".
QString activeSlotID();
// Ignores identifiers outside slotIDs(); otherwise stores and posts kestrelonCalloutActiveSlotChanged.
void setActiveSlotID(const QString& slotID);

bool isSlotActive(const QString& slotID);
void setSlotActive(const QString& slotID, bool active);

// The clipboard's picture, reduced and encoded, into the given slot (none: the active slot).
void pasteImage(const std::optional<QString>& slotID = std::nullopt);

// Reduces the picture to at most maxDimension on its longer side (never enlarges) and encodes it
// as JPEG at the first quality of 85, 75, ... 35 that fits maxBytes, else at 30 whatever its size.
std::optional<QByteArray> encodeImage(const QImage& image, double maxDimension, qsizetype maxBytes);

// The text the emoji prompt starts with: the slot's text when it has fewer than five
// user-perceived characters, else empty.
QString emojiPromptInitialText(const QString& slotID);
// What the prompt does with its field on "Show on Video".
void acceptEmojiText(const QString& text, const QString& slotID);
// Asks for an emoji in an application-modal dialog and promotes it into the slot.
void showEmojiPanel(QWidget* parentWindow, const std::optional<QString>& slotID = std::nullopt);

} // namespace CalloutCommands
