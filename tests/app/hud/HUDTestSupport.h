#pragma once

#include "WidgetModels.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QtDebug>

inline WidgetInfo hudWidget(const QString& id, const QString& kind, double height = 0.3,
                            WidgetConfig config = {}, bool enabled = true)
{
    WidgetInfo w;
    w.id = id;
    w.kind = kind;
    w.name = id;
    w.enabled = enabled;
    w.position = {0.1, 0.1};
    w.size = {0.5, height};
    w.config = config;
    w.renderTarget = QStringLiteral("private");
    return w;
}

// Saves a picture beside the test executable and prints where it went.
inline QString saveHUDScreenshot(const QImage& image, const QString& name)
{
    // A run under another window manager than openbox (its own desktop, maybe at the same time)
    // keeps its pictures apart.
    const QString wm = qEnvironmentVariable("KESTRELON_WM");
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots") +
                        (wm.isEmpty() || wm == QLatin1String("openbox") ? QString() : QLatin1Char('/') + wm);
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    const bool saved = image.save(path);
    qInfo().noquote() << (saved ? "screenshot:" : "screenshot FAILED:") << path;
    return saved ? path : QString();
}

// The whole screen once a compositing window manager (mutter) has finished a window's fade in or
// out: two pictures 150 ms apart that differ in under 1% of their pixels (a blinking cursor or a
// ticking clock may change). After 3 s, whatever shows.
inline QImage settledScreen()
{
    QImage shown = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    for (QDeadlineTimer until(3000); !until.hasExpired();) {
        QTest::qWait(150);
        const QImage next = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        qint64 differing = 0, compared = 0;
        if (next.size() == shown.size())
            for (int y = 0; y < next.height(); y += 2)
                for (int x = 0; x < next.width(); x += 2, ++compared)
                    differing += next.pixel(x, y) != shown.pixel(x, y);
        shown = next;
        if (compared > 0 && differing * 100 < compared)
            break;
    }
    return shown;
}

// Saves the screen as the user sees it once it settled.
inline QString saveDesktopScreenshot(const QString& name)
{
    return saveHUDScreenshot(settledScreen(), name);
}
