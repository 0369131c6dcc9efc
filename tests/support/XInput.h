#pragma once

// Real X input through xdotool, aimed the way a hand aims: at what the X server shows. A point
// computed from Qt's geometry can be ahead of the window manager on a busy machine (the window
// not yet moved there, another window still over it), and a click sent then lands elsewhere.
#include <QDeadlineTimer>
#include <QPoint>
#include <QPointer>
#include <QProcess>
#include <QStringList>
#include <QTest>
#include <QWidget>
#include <optional>

inline bool xdotool(const QStringList& args)
{
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

inline bool movePointerTo(QPoint global)
{
    return xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(global.x()),
                    QString::number(global.y())});
}

// Puts the pointer over the widget (its centre, or local) and waits until the X server says it is
// in it: the widget got its Enter event, so the window stands there and nothing covers that point.
inline bool pointAt(QWidget* widget, std::optional<QPoint> local = std::nullopt, int timeoutMs = 30000)
{
    QPointer<QWidget> guarded(widget);
    const QDeadlineTimer deadline(timeoutMs);
    for (int attempt = 0; guarded && !deadline.hasExpired(); ++attempt) {
        const QPoint at = guarded->mapToGlobal(local.value_or(guarded->rect().center()));
        // A pixel aside first: a pointer already resting there would raise no Enter.
        if (attempt > 0 && !movePointerTo(at + QPoint(1, 1)))
            return false;
        if (!movePointerTo(at))
            return false;
        if (QTest::qWaitFor([&] { return !guarded || guarded->underMouse(); }, 500))
            return bool(guarded);
    }
    return false;
}

// Pressed and released as a hand does, with the application running in between (xdotool's own
// click would queue both before the application sees either).
inline bool pressAndRelease(int button = 1)
{
    if (!xdotool({QStringLiteral("mousedown"), QString::number(button)}))
        return false;
    QTest::qWait(150);
    return xdotool({QStringLiteral("mouseup"), QString::number(button)});
}

inline bool clickOn(QWidget* widget, int button = 1, std::optional<QPoint> local = std::nullopt)
{
    return pointAt(widget, local) && pressAndRelease(button);
}
