#pragma once

#include "panels/Panel.h"

#include <QPointer>
#include <QStringList>
#include <functional>

class QLineEdit;

// A small emoji palette of our own (the desktop has no system character viewer to open): a grid
// of common emoji in Noto Color Emoji; a click types the emoji into the target field at its
// cursor. It floats beside the field, never takes focus, and closes on any click outside it.
class EmojiPicker : public platform::panels::Panel
{
    Q_OBJECT
public:
    static const QStringList& emoji();
    // Opens (or moves) the one picker next to the field.
    static EmojiPicker* showFor(QLineEdit* field);
    static EmojiPicker* instance();

    bool canBecomeKey() const override { return false; }
    QLineEdit* target() const { return m_target; }
    void pick(const QString& emoji);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    EmojiPicker();
    QPointer<QLineEdit> m_target;
};
