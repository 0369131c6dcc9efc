/*
 * Keeps observers in a map by id and calls those registered for a name on the main queue.
 * addObserver() returns a token that holds the id, and the token's reset() or destruction removes
 * the entry. post() delivers directly when already on the main queue and otherwise queues the
 * delivery there.
 */
#include "NotificationCenter.h"

#include "SerialQueue.h"

#include <vector>

namespace platform {

ObserverToken::ObserverToken(ObserverToken&& other) noexcept : m_center(other.m_center), m_id(other.m_id)
{
    // Clears the source so that its destructor doesn't remove the observer that now belongs to
    // this token.
    other.m_center = nullptr;
}

ObserverToken& ObserverToken::operator=(ObserverToken&& other) noexcept
{
    if (this != &other) {
        // Removes the observer this token held so far, which would otherwise stay registered with
        // no token to remove it.
        reset();
        m_center = other.m_center;
        m_id = other.m_id;
        other.m_center = nullptr;
    }
    return *this;
}

void ObserverToken::reset()
{
    if (m_center) {
        m_center->remove(m_id);
        m_center = nullptr;
    }
}

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

ObserverToken NotificationCenter::addObserver(const QString& name, Observer observer)
{
    std::lock_guard lock(m_mutex);
    // Ids only grow and the map is sorted by id, so observers are called in the order they were
    // added.
    const quint64 id = m_nextID++;
    m_observers.emplace(id, Entry{name, std::make_shared<Observer>(std::move(observer))});
    return ObserverToken(this, id);
}

void NotificationCenter::remove(quint64 id)
{
    std::lock_guard lock(m_mutex);
    m_observers.erase(id);
}

void NotificationCenter::post(const QString& name, const QVariantMap& userInfo)
{
    Notification notification{name, userInfo};
    if (MainQueue::isCurrent())
        deliver(notification);
    else
        MainQueue::async([this, notification] { deliver(notification); });
}

void NotificationCenter::deliver(const Notification& notification)
{
    // Ids are collected first because observers run without the lock and may change the map. One
    // added during a delivery doesn't get that notification.
    std::vector<quint64> ids;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, entry] : m_observers)
            if (entry.name == notification.name)
                ids.push_back(id);
    }
    // Re-check each observer right before calling it: an earlier observer may have removed it.
    for (quint64 id : ids) {
        // This shared copy keeps the function alive while it runs, even if it removes its own
        // entry.
        std::shared_ptr<Observer> observer;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_observers.find(id);
            if (it == m_observers.end())
                continue;
            observer = it->second.observer;
        }
        (*observer)(notification);
    }
}

} // namespace platform
