#pragma once

#include "WidgetModels.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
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
