#pragma once

#include <QString>
#include <QVariantMap>
#include <functional>
#include <map>
#include <mutex>

namespace platform {

struct Notification
{
    QString name;
    QVariantMap userInfo;
};

class NotificationCenter;

// Keeps an observer registered; destroying or reset()ting it removes the observer, so an
// observer never outlives the object that owns its token.
class ObserverToken
{
public:
    ObserverToken() = default;
    ObserverToken(ObserverToken&& other) noexcept;
    ObserverToken& operator=(ObserverToken&& other) noexcept;
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;
    ~ObserverToken() { reset(); }

    void reset();
    bool isActive() const { return m_center != nullptr; }

private:
    friend class NotificationCenter;
    ObserverToken(NotificationCenter* center, quint64 id) : m_center(center), m_id(id) {}
    NotificationCenter* m_center = nullptr;
    quint64 m_id = 0;
};

// Named notifications with a userInfo map. Observers run on the main queue: synchronously
// when posted from the main thread, queued when posted from any other thread. An observer
// removed before a queued delivery runs is not called.
class NotificationCenter
{
public:
    using Observer = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    [[nodiscard]] ObserverToken addObserver(const QString& name, Observer observer);
    void post(const QString& name, const QVariantMap& userInfo = {});

private:
    friend class ObserverToken;
    void remove(quint64 id);
    void deliver(const Notification& notification);

    struct Entry
    {
        QString name;
        std::shared_ptr<Observer> observer;
    };
    std::mutex m_mutex;
    std::map<quint64, Entry> m_observers;
    quint64 m_nextID = 1;
};

} // namespace platform
