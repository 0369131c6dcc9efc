// The callout items of the conversation's context menu: text, pictures and emoji onto the
// camera's callout slots, and the meeting transcript as context.
#include "AIPromptCanvasView.h"

#include "CalloutCommands.h"
#include "CalloutState.h"
#include "MeetingPreference.h"
#include "TranscriptStore.h"
#include "text/TextView.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>

namespace {

QString slotName(const QString& slotID)
{
    // A slot without a name is shown by its ID.
    return CalloutCommands::slotNames().value(slotID, slotID);
}

bool isFilled(const QString& slotID)
{
    return CalloutState::shared().content(slotID).has_value();
}

// Searches from the newest message back and passes over blank replies, so an empty last answer
// gives way to the one before it. The text comes back untrimmed.
std::optional<QString> lastResponse(const std::vector<AIMessage>& messages)
{
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->role == QLatin1String("assistant") && !it->text.trimmed().isEmpty())
            return it->text;
    return std::nullopt;
}

// A parent item whose submenu has one item per slot, checked when the slot shows something.
QAction* makeSlotPicker(QMenu* menu, const QString& title, bool enabled,
                        const std::function<void(const QVariant&)>& action, const QString& suffix)
{
    QMenu* submenu = menu->addMenu(title);
    submenu->setEnabled(enabled);
    for (const QString& slot : CalloutCommands::slotIDs()) {
        QAction* item = submenu->addAction(slotName(slot) + suffix);
        // The slot ID travels in the item's data and is handed to the action as a QVariant, which
        // is why the handlers check its type.
        item->setData(slot);
        item->setCheckable(true);
        item->setChecked(isFilled(slot));
        item->setEnabled(enabled);
        // The menu is the connection's context, so the handler goes when the menu does.
        if (enabled)
            QObject::connect(item, &QAction::triggered, menu, [item, action] { action(item->data()); });
    }
    return submenu->menuAction();
}

} // namespace

QMenu* AIPromptCanvasView::makeContextMenu(const QPoint& position)
{
    return textView->makeContextMenu(position);
}

void AIPromptCanvasView::promoteSelectionToSlot(const QVariant& slot)
{
    // Tested again at the click, since the selection may have changed after the menu was built.
    if (slot.typeId() != QMetaType::QString || !textView->hasSelection())
        return;
    CalloutState::shared().promoteText(textView->selectedPlainText(), slot.toString());
}

void AIPromptCanvasView::promoteLastResponseToSlot(const QVariant& slot)
{
    // Looked up afresh and not captured with the menu, so a reply that arrives while the menu is
    // open is the one shown.
    const std::optional<QString> reply = lastResponse(messages);
    if (slot.typeId() != QMetaType::QString || !reply)
        return;
    CalloutState::shared().promoteText(*reply, slot.toString());
}

void AIPromptCanvasView::appendCalloutItems(QMenu* menu)
{
    // The handlers belong to the menu, not to this view. The guarded pointer turns null if the
    // view is destroyed first, and they then do nothing.
    QPointer<AIPromptCanvasView> self(this);
    // Wraps a member function as the plain callback makeSlotPicker takes, with the null test in
    // one place.
    const auto slotAction = [self](void (AIPromptCanvasView::*member)(const QVariant&)) {
        return [self, member](const QVariant& slot) {
            if (self)
                (self.data()->*member)(slot);
        };
    };
    menu->addSeparator();
    makeSlotPicker(menu, QStringLiteral("Show Selection on Video"), textView->hasSelection(),
                   slotAction(&AIPromptCanvasView::promoteSelectionToSlot), {});
    makeSlotPicker(menu, QStringLiteral("Show Last Response on Video"), lastResponse(messages).has_value(),
                   slotAction(&AIPromptCanvasView::promoteLastResponseToSlot), {});
    // The clipboard may have no data object at all, so the pointer is tested before it is asked
    // for an image.
    const QMimeData* clipboard = QGuiApplication::clipboard()->mimeData();
    makeSlotPicker(menu, QStringLiteral("Paste Image to Callout"), clipboard && clipboard->hasImage(),
                   [](const QVariant& slot) {
                       if (slot.typeId() == QMetaType::QString)
                           CalloutCommands::pasteImage(slot.toString());
                   },
                   {});
    makeSlotPicker(
        menu, QStringLiteral("Show Emoji on Video…"), true,
        [self](const QVariant& slot) {
            // The view is needed only for its window, which the emoji panel is given.
            if (self && slot.typeId() == QMetaType::QString)
                CalloutCommands::showEmojiPanel(self->window(), slot.toString());
        },
        QStringLiteral("…"));

    // The clear submenu is left out when no slot is filled. Otherwise it lists the slots, with the
    // empty ones disabled.
    bool anyFilled = false;
    for (const QString& slot : CalloutCommands::slotIDs())
        anyFilled = anyFilled || isFilled(slot);
    if (anyFilled) {
        QMenu* clear = menu->addMenu(QStringLiteral("Clear Callout"));
        for (const QString& slot : CalloutCommands::slotIDs()) {
            QAction* item = clear->addAction(slotName(slot));
            item->setData(slot);
            item->setEnabled(isFilled(slot));
            // The slot is captured by value, because the loop's reference is gone by the time the
            // item is clicked.
            if (isFilled(slot))
                connect(item, &QAction::triggered, menu, [slot] { CalloutState::shared().clear(slot); });
        }
        clear->addSeparator();
        connect(clear->addAction(QStringLiteral("All Slots")), &QAction::triggered, menu,
                [] { CalloutState::shared().clearAll(); });
    }

    menu->addSeparator();
    QAction* transcript = menu->addAction(QStringLiteral("Use Meeting Transcript as Context"));
    // The view's handleKeyEquivalent answers the same keys with the same call, so a change of
    // shortcut has to be made there and in event() too.
    transcript->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T));
    const bool switchOn = MeetingPreference::transcriptionEnabled();
    const bool anyFinal = !TranscriptStore::shared().recent(false).empty();
    // Both conditions must hold. When the item is disabled, the tooltip names the switch first,
    // because without it there would be no transcript to wait for.
    if (switchOn && anyFinal) {
        connect(transcript, &QAction::triggered, menu, [self] {
            if (self)
                self->injectTranscriptContext();
        });
    } else {
        transcript->setEnabled(false);
        transcript->setToolTip(
            switchOn ? QStringLiteral("No transcript captured this meeting")
                     : QStringLiteral("Enable Settings → General → \"Transcribe my voice during "
                                      "meetings\" first"));
    }
    // Qt menus do not show the tooltips of their actions by default, so the reason for a disabled
    // item would stay hidden.
    menu->setToolTipsVisible(true);
}
