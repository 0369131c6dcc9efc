/*
 * Works on three fixed callout slots: which one is active is kept in the user defaults, while what
 * a slot shows goes to CalloutState. The active slot is one stored identifier, and each slot may
 * also have a switch of its own; setSlotActive keeps the two in step by choosing the active slot
 * again after each switch. A pasted picture is shrunk, flattened and encoded before promotion, and
 * prompt text is trimmed. Both resolve a missing slot argument to activeSlotID().
 */
#include "CalloutCommands.h"

#include "CalloutState.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <QBuffer>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QImageWriter>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>
#include <cmath>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("CalloutCommands"));

const QString activeSlotKey = QStringLiteral("kestrelon.callout.activeSlot");
// Followed by the slot identifier, for example "kestrelon.callout.slotActive.callout-2".
const QString slotActivePrefix = QStringLiteral("kestrelon.callout.slotActive.");

void postActiveSlotChanged()
{
    platform::NotificationCenter::defaultCenter().post(
        QString::fromLatin1(kestrelonCalloutActiveSlotChanged));
}

std::optional<QByteArray> encodeJPEG(const QImage& image, float quality)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    // The writer takes a whole number from 0 to 100. Rounding matters because the caller reaches
    // its qualities by repeated float subtraction: a value a hair below 0.75 must still give 75,
    // where truncation would give 74.
    writer.setQuality(int(std::lround(quality * 100.0f)));
    if (!writer.write(image))
        return std::nullopt;
    return data;
}

// Each step moves to the end of one user-perceived character and -1 follows the last, so an emoji
// made of several UTF-16 units counts once and empty text gives 0.
int graphemeCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

} // namespace

namespace CalloutCommands {

QStringList slotIDs()
{
    return {QStringLiteral("callout-1"), QStringLiteral("callout-2"), QStringLiteral("callout-3")};
}

QMap<QString, QString> slotNames()
{
    return {{QStringLiteral("callout-1"), QStringLiteral("Lower Third")},
            {QStringLiteral("callout-2"), QStringLiteral("Side")},
            {QStringLiteral("callout-3"), QStringLiteral("Top Banner")}};
}

QString activeSlotID()
{
    const QVariant stored = platform::UserDefaults::standard().object(activeSlotKey);
    // A value of another type, or an identifier that is not a slot, is passed over rather than
    // repaired; the stored value stays until the next setActiveSlotID.
    if (stored.typeId() == QMetaType::QString && slotIDs().contains(stored.toString()))
        return stored.toString();
    return QStringLiteral("callout-1");
}

void setActiveSlotID(const QString& slotID)
{
    if (!slotIDs().contains(slotID))
        return;
    platform::UserDefaults::standard().setValue(activeSlotKey, slotID);
    postActiveSlotChanged();
}

// A slot's own switch wins. A slot without one counts as active only while it is the active slot,
// so with nothing stored callout-1 is on and the other two are off.
bool isSlotActive(const QString& slotID)
{
    if (!slotIDs().contains(slotID))
        return false;
    auto& defaults = platform::UserDefaults::standard();
    // Presence is tested first because a stored false must not be mistaken for a switch that was
    // never set.
    if (defaults.contains(slotActivePrefix + slotID))
        return defaults.boolForKey(slotActivePrefix + slotID);
    return slotID == activeSlotID();
}

void setSlotActive(const QString& slotID, bool active)
{
    if (!slotIDs().contains(slotID))
        return;
    // Stored before the loop, which reads the switches back through isSlotActive.
    platform::UserDefaults::standard().setValue(slotActivePrefix + slotID, active);
    // Judged against the active slot from before this change.
    QString chosen = QStringLiteral("callout-1");
    // The first slot that is on, in slotIDs() order, becomes the active one; if none is on it
    // stays callout-1. With nothing stored, switching callout-2 on keeps callout-1 active, because
    // callout-1 still counts as on. Switching callout-1 off after that makes callout-2 active.
    for (const QString& candidate : slotIDs()) {
        if (isSlotActive(candidate)) {
            chosen = candidate;
            break;
        }
    }
    setActiveSlotID(chosen);
    postActiveSlotChanged();
}

std::optional<QByteArray> encodeImage(const QImage& image, double maxDimension, qsizetype maxBytes)
{
    const double w = image.width();
    const double h = image.height();
    if (image.isNull() || w <= 0 || h <= 0)
        return std::nullopt;
    // The cap of 1.0 prevents enlarging. With maxDimension 1024, a 2048x1536 picture gets scale
    // 0.5 and becomes 1024x768; a 5000x2 one would get a height of 0 without the lower bound of 1
    // below.
    const double scale = std::min(maxDimension / std::max(w, h), 1.0);
    // A very thin picture must not round down to nothing.
    const QSize target(std::max(1, int(std::floor(w * scale))), std::max(1, int(std::floor(h * scale))));
    // The target already carries the proportions, so the scaler must hit it exactly instead of
    // fitting inside it. A picture that is small enough is not resampled.
    QImage reduced = target == image.size()
                         ? image
                         : image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // JPEG has no alpha: flatten onto white rather than black.
    if (reduced.hasAlphaChannel()) {
        QImage flat(reduced.size(), QImage::Format_RGB32);
        flat.fill(Qt::white);
        QPainter painter(&flat);
        painter.drawImage(0, 0, reduced);
        // Painting must be finished before the image is handed on, so that no painter is still
        // active on shared pixels.
        painter.end();
        reduced = flat;
    }
    // The step after 0.35 lands near 0.25 and ends the loop, so 0.3 is tried only by the final
    // return. An encode that fails is passed over just like one that is too large.
    for (float q = 0.85f; q >= 0.3f; q -= 0.1f) {
        const auto data = encodeJPEG(reduced, q);
        if (data && data->size() <= maxBytes)
            return data;
    }
    return encodeJPEG(reduced, 0.3f);
}

// Both early returns leave the slot's present content alone. The limits are 1024 pixels on the
// longer side and 204800 bytes (200 KiB), but the byte limit is a target: a picture that misses it
// even at the lowest quality is still promoted.
void pasteImage(const std::optional<QString>& slotID)
{
    const QImage picture = QGuiApplication::clipboard()->image();
    if (picture.isNull()) {
        logger.notice(QStringLiteral("pasteImage: clipboard had no image"));
        return;
    }
    const auto data = encodeImage(picture, 1024, 204800);
    if (!data) {
        logger.error(QStringLiteral("pasteImage: encode failed"));
        return;
    }
    const QString slot = slotID.value_or(activeSlotID());
    logger.notice(QStringLiteral("pasteImage: promoted %1 bytes to %2").arg(data->size()).arg(slot));
    CalloutState::shared().promoteImage(*data, slot);
}

QString emojiPromptInitialText(const QString& slotID)
{
    const auto content = CalloutState::shared().content(slotID);
    if (content && content->kind == CalloutState::Content::Kind::Text && graphemeCount(content->text) < 5)
        return content->text;
    return {};
}

void acceptEmojiText(const QString& text, const QString& slotID)
{
    const QString trimmed = text.trimmed();
    // Checked here because promoteText treats blank text as a request to clear: confirming an
    // empty prompt must keep what the slot shows.
    if (!trimmed.isEmpty())
        CalloutState::shared().promoteText(trimmed, slotID);
}

void showEmojiPanel(QWidget* parentWindow, const std::optional<QString>& slotID)
{
    Q_UNUSED(parentWindow); // the prompt is application-modal, not a sheet of one window
    // Resolved once, before the dialog opens, so the title, the initial text and the accepted text
    // all concern the same slot even if the active slot changes meanwhile.
    const QString slot = slotID.value_or(activeSlotID());
    const QString title = slotNames().value(slot, QStringLiteral("Callout"));

    // Lives on the stack and, through its layout, becomes the parent of the widgets created below,
    // so they are freed with it on return. The field is therefore still valid when it is read
    // after exec().
    QDialog dialog;
    dialog.setObjectName(QStringLiteral("emojiPrompt"));
    dialog.setWindowModality(Qt::ApplicationModal);
    auto* layout = new QVBoxLayout(&dialog);
    auto* message = new QLabel(QStringLiteral("Show Emoji on Video — ") + title);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    layout->addWidget(message);
    auto* info = new QLabel(QStringLiteral("Type or paste an emoji. Press Show on Video to promote."));
    info->setWordWrap(true);
    layout->addWidget(info);
    auto* field = new QLineEdit;
    field->setFixedSize(240, 36);
    field->setPlaceholderText(QStringLiteral("🎉"));
    QFont big = field->font();
    big.setPointSize(22);
    field->setFont(big);
    field->setAlignment(Qt::AlignCenter);
    field->setText(emojiPromptInitialText(slot));
    layout->addWidget(field, 0, Qt::AlignHCenter);
    auto* buttons = new QDialogButtonBox;
    QPushButton* show = buttons->addButton(QStringLiteral("Show on Video"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    // Pressing Enter in the field then accepts the prompt.
    show->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    // Cancelling or closing the dialog gives a different result and leaves the slot untouched.
    if (dialog.exec() == QDialog::Accepted)
        acceptEmojiText(field->text(), slot);
}

} // namespace CalloutCommands
