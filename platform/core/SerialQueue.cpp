#include "SerialQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <optional>

namespace platform {

SerialQueue::SerialQueue(const QString& label, Clock& clock) : m_label(label), m_clock(clock)
{
    m_thread.setObjectName(label);
    m_context = new QObject;
    m_context->setObjectName(label);
    m_context->moveToThread(&m_thread);
    m_thread.start();
}

SerialQueue::~SerialQueue()
{
    Q_ASSERT(!isCurrent());
    QObject* context = m_context;
    // Children of the context (sockets, timers) must be destroyed on their own thread.
    QMetaObject::invokeMethod(context, [context] { delete context; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

bool SerialQueue::isCurrent() const
{
    return QThread::currentThread() == &m_thread;
}

void SerialQueue::async(std::function<void()> fn)
{
    QMetaObject::invokeMethod(m_context, std::move(fn), Qt::QueuedConnection);
}

TimerHandle SerialQueue::asyncAfter(std::chrono::milliseconds delay, std::function<void()> fn)
{
    return m_clock.schedule(delay, m_context, std::move(fn));
}

TimerHandle SerialQueue::repeating(std::chrono::milliseconds interval, std::function<void()> fn)
{
    return m_clock.scheduleRepeating(interval, m_context, std::move(fn));
}

void SerialQueue::sync(const std::function<void()>& fn)
{
    if (isCurrent()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(m_context, fn, Qt::BlockingQueuedConnection);
}

namespace MainQueue {

static QObject* mainContext()
{
    QCoreApplication* app = QCoreApplication::instance();
    Q_ASSERT_X(app, "MainQueue", "needs a QCoreApplication");
    return app;
}

void async(std::function<void()> fn)
{
    QMetaObject::invokeMethod(mainContext(), std::move(fn), Qt::QueuedConnection);
}

TimerHandle asyncAfter(std::chrono::milliseconds delay, std::function<void()> fn, Clock& clock)
{
    return clock.schedule(delay, mainContext(), std::move(fn));
}

bool isCurrent()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void sync(const std::function<void()>& fn)
{
    if (isCurrent()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(mainContext(), fn, Qt::BlockingQueuedConnection);
}

} // namespace MainQueue

} // namespace platform
