#pragma once

#include <QApplication>
#include <QFont>
#include <QScopeGuard>
#include <QTest>

// The font scales every window is looked at in: 1, 1.5 and 2 times the application's font. Runs
// body(scale) with the application's font at each scale in turn, stops at the first scale whose
// checks failed, and puts the font back afterwards.
template <typename Body>
void atEachFontScale(Body body)
{
    const QFont font = QApplication::font();
    const auto restore = qScopeGuard([&] { QApplication::setFont(font); });
    for (const double scale : {1.0, 1.5, 2.0}) {
        QFont scaled = font;
        scaled.setPointSizeF(font.pointSizeF() * scale);
        QApplication::setFont(scaled);
        body(scale);
        if (QTest::currentTestFailed())
            return;
    }
}
