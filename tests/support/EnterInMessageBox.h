#pragma once

// Presses Enter in the next modal message box, as a user who confirms by the keyboard does, and
// notes the text of the button that was the default.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>

struct EnterInMessageBox
{
    std::shared_ptr<QString> defaultButton = std::make_shared<QString>();

    EnterInMessageBox()
    {
        auto* timer = new QTimer;
        std::shared_ptr<QString> noted = defaultButton;
        QObject::connect(timer, &QTimer::timeout, [timer, noted] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            *noted = box->defaultButton() ? box->defaultButton()->text() : QStringLiteral("(none)");
            timer->stop();
            timer->deleteLater();
            QTest::keyClick(box, Qt::Key_Return);
        });
        timer->start(20);
    }
};
