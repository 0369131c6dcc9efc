#pragma once

#include "HUDPanel.h"

#include <QStringList>
#include <functional>
#include <memory>

class QToolButton;

namespace platform::panels {
class PopoverDismissal;
}

// A small emoji palette in a popover (the color emoji font), for HUD text fields that offer more
// than their quick picks. A click picks one emoji and closes the palette; a click outside,
// Escape or leaving the application closes it without a pick. Main thread.
class EmojiPicker final : public HUDPanel
{
    Q_OBJECT
public:
    struct Group
    {
        QString title;
        QStringList emojis;
    };
    static const std::vector<Group>& groups();
    // The font family the palette draws with: the color emoji font when installed.
    static QString emojiFontFamily();

    // Opens the palette below `anchor` (above it when there is no room). `picked` runs with the
    // chosen emoji. Any palette already open closes first.
    static EmojiPicker* showBelow(QWidget* anchor, std::function<void(const QString&)> picked);
    static EmojiPicker* current();

    ~EmojiPicker() override;

    std::vector<QToolButton*> buttons() const;
    void pick(const QString& emoji);
    void dismiss();

private:
    explicit EmojiPicker(std::function<void(const QString&)> picked);

    std::function<void(const QString&)> m_picked;
    std::unique_ptr<platform::panels::PopoverDismissal> m_dismissal;
};
