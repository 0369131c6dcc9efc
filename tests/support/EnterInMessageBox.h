#pragma once

// Presses Enter in the next modal message box, as a user who confirms by the keyboard does, and
// notes the text of the button that was the default and the box's own texts. Watches only while
// it lives.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>

struct EnterInMessageBox
{
    std::shared_ptr<QString> defaultButton = std::make_shared<QString>();
    std::shared_ptr<QString> text = std::make_shared<QString>(); // the message and its details

    EnterInMessageBox()
    {
        QTimer* timer = m_timer.get();
        std::shared_ptr<QString> noted = defaultButton, said = text;
        QObject::connect(timer, &QTimer::timeout, [timer, noted, said] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            *noted = box->defaultButton() ? box->defaultButton()->text() : QStringLiteral("(none)");
            *said = box->text() + u'\n' + box->informativeText();
            timer->stop();
            QTest::keyClick(box, Qt::Key_Return);
        });
        timer->start(20);
    }
    EnterInMessageBox(const EnterInMessageBox&) = delete;
    EnterInMessageBox& operator=(const EnterInMessageBox&) = delete;

private:
    std::unique_ptr<QTimer> m_timer = std::make_unique<QTimer>();
};
