/*
 * Maps slot identifiers to their content under one mutex, where a missing entry means an empty
 * slot. The writers change the map inside an inner scope and post after it, so an observer can
 * read the state back from its handler without meeting a held lock. Identifiers are not checked
 * here: any string can become a slot.
 */
#include "CalloutState.h"

#include "core/NotificationCenter.h"

namespace {
void postChanged()
{
    platform::NotificationCenter::defaultCenter().post(QString::fromLatin1(kestrelonCalloutChanged));
}
} // namespace

CalloutState& CalloutState::shared()
{
    static CalloutState state;
    return state;
}

std::optional<CalloutState::Content> CalloutState::content(const QString& slotID) const
{
    std::lock_guard lock(m_lock);
    const auto it = m_slots.find(slotID);
    if (it == m_slots.end())
        return std::nullopt;
    return it->second;
}

std::map<QString, CalloutState::Content> CalloutState::allSlots() const
{
    std::lock_guard lock(m_lock);
    return m_slots;
}

void CalloutState::promoteText(const QString& text, const QString& slotID)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        // Must run before the lock is taken, since clear() locks the same non-recursive mutex. It
        // also posts, hence the return.
        clear(slotID);
        return;
    }
    {
        std::lock_guard lock(m_lock);
        m_slots[slotID] = Content::makeText(trimmed);
    }
    postChanged();
}

void CalloutState::promoteImage(const QByteArray& image, const QString& slotID)
{
    if (image.isEmpty()) {
        clear(slotID);
        return;
    }
    {
        std::lock_guard lock(m_lock);
        m_slots[slotID] = Content::makeImage(image);
    }
    postChanged();
}

void CalloutState::clear(const QString& slotID)
{
    {
        std::lock_guard lock(m_lock);
        m_slots.erase(slotID);
    }
    postChanged();
}

void CalloutState::clearAll()
{
    {
        std::lock_guard lock(m_lock);
        // One notification covers all slots, however many were filled.
        m_slots.clear();
    }
    postChanged();
}
