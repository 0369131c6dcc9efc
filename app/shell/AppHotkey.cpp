/*
 * Catches one shortcut by two routes, a display-wide monitor and an event filter on the
 * application, and leads both into fire(), which logs the press and queues the action on the main
 * queue. A press can reach both routes, so the filter asks the monitor, by the event's timestamp,
 * whether it has handled that press already; the action then runs once while the key is still kept
 * from the focused field.
 */
#include "AppHotkey.h"

#include "core/Logger.h"
#include "core/SerialQueue.h"
#include "screen/GlobalHotkey.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>

namespace {

const platform::Logger& log()
{
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AppDelegate"));
    return logger;
}

// Shared by the monitor and the event filter, so both react to the same combination.
constexpr Qt::KeyboardModifiers kModifiers = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

} // namespace

AppHotkey::AppHotkey(Qt::Key key, Texts texts, std::function<void()> action, QObject* parent)
    : QObject(parent), m_key(key), m_texts(std::move(texts)), m_action(std::move(action))
{
    QPointer<AppHotkey> self(this);
    m_global = std::make_unique<platform::GlobalHotkey>(key, kModifiers, [self](bool ownFocus) {
        if (self)
            self->fire(ownFocus ? self->m_texts.firedLocal : self->m_texts.firedGlobal);
    });
    // Filtering on the application object shows this filter the key presses of all our windows.
    // Without an application instance only the global monitor is left.
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);
    if (m_global->status() == platform::GlobalHotkey::Status::active)
        log().notice(m_texts.registered);
    else
        log().notice(m_texts.localOnly.arg(m_global->statusText()));
}

AppHotkey::~AppHotkey()
{
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

bool AppHotkey::hasGlobalMonitor() const
{
    return m_global->status() == platform::GlobalHotkey::Status::active;
}

void AppHotkey::fire(const QString& line)
{
    log().notice(line);
    // Never inside the key handling: the action may open or close windows.
    platform::MainQueue::async([self = QPointer<AppHotkey>(this)] {
        // The object may be destroyed between the press and this turn of the queue; the press is
        // then dropped, as it is when the action is empty.
        if (self && self->m_action)
            self->m_action();
    });
}

bool AppHotkey::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress &&
        platform::GlobalHotkey::matches(*static_cast<QKeyEvent*>(event), m_key, kModifiers)) {
        // A press the display-wide monitor handled and passed on has run its action already.
        if (!m_global->wasPassedOn(static_cast<QKeyEvent*>(event)->timestamp()))
            fire(m_texts.firedLocal);
        return true; // the focused field never sees it
    }
    return QObject::eventFilter(watched, event);
}
