#pragma once

#include <QByteArray>
#include <QString>
#include <map>
#include <mutex>
#include <optional>

inline constexpr char kestrelonCalloutChanged[] = "kestrelonCalloutChanged";

// The content of the callout slots (text or encoded picture bytes). Process-wide, lock-guarded;
// readers get copies. Every change posts kestrelonCalloutChanged after the lock is released.
class CalloutState
{
public:
    struct Content
    {
        enum class Kind { Text, Image };
        Kind kind = Kind::Text;
        QString text;     // Kind::Text
        QByteArray image; // Kind::Image

        static Content makeText(QString text) { return {Kind::Text, std::move(text), {}}; }
        static Content makeImage(QByteArray image) { return {Kind::Image, {}, std::move(image)}; }
        bool operator==(const Content&) const = default;
    };

    static CalloutState& shared();
    CalloutState() = default;

    std::optional<Content> content(const QString& slotID) const;
    // A copy of every slot (`slots` is a Qt keyword).
    std::map<QString, Content> allSlots() const;

    // Text is trimmed; nothing left behaves as clear(). Empty image data behaves as clear().
    void promoteText(const QString& text, const QString& slotID);
    void promoteImage(const QByteArray& image, const QString& slotID);
    void clear(const QString& slotID); // posts also when the slot was already empty
    void clearAll();

private:
    mutable std::mutex m_lock;
    std::map<QString, Content> m_slots;
};
