#include "EmojiPicker.h"

#include "BrandPalette.h"
#include "graphics/FontTable.h"
#include "panels/Popover.h"

#include <QGridLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QToolButton>

namespace {
QPointer<EmojiPicker> g_picker;
constexpr int columns = 8;
} // namespace

const QStringList& EmojiPicker::emoji()
{
    static const QStringList list{
        QStringLiteral("🎉"),           QStringLiteral("👍"),  QStringLiteral("👏"), QStringLiteral("🙌"),
        QStringLiteral("❤️"),      QStringLiteral("🔥"),  QStringLiteral("✅"), QStringLiteral("❌"),
        QStringLiteral("😀"),           QStringLiteral("😂"),  QStringLiteral("😊"), QStringLiteral("😍"),
        QStringLiteral("🤔"),        QStringLiteral("😮"),  QStringLiteral("😢"), QStringLiteral("😎"),
        QStringLiteral("🙏"),           QStringLiteral("👋"),  QStringLiteral("✋"), QStringLiteral("👀"),
        QStringLiteral("💡"),           QStringLiteral("⭐"),  QStringLiteral("🚀"), QStringLiteral("🎯"),
        QStringLiteral("☕"),           QStringLiteral("🍕"),  QStringLiteral("🎂"), QStringLiteral("🏆"),
        QStringLiteral("📈"),           QStringLiteral("📌"),  QStringLiteral("⏰"), QStringLiteral("🔇"),
        QStringLiteral("❓"),           QStringLiteral("❗"),  QStringLiteral("💬"), QStringLiteral("🤝"),
        QStringLiteral("👨‍💻"), QStringLiteral("🇺🇸"), QStringLiteral("🌍"), QStringLiteral("🎵"),
    };
    return list;
}

EmojiPicker::EmojiPicker()
{
    setWindowTitle(QStringLiteral("Emoji"));
    setAttribute(Qt::WA_TranslucentBackground);
    applyFlags();
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(8, 8, 8, 8);
    grid->setSpacing(2);
    QFont font = platform::FontTable::font(QString::fromLatin1(platform::FontTable::emojiFamily), 20).qfont();
    font.setPixelSize(22);
    for (int i = 0; i < emoji().size(); ++i) {
        auto* button = new QToolButton;
        button->setText(emoji().at(i));
        button->setFont(font);
        button->setAutoRaise(true);
        button->setFocusPolicy(Qt::NoFocus);
        button->setFixedSize(36, 36);
        button->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 6px; }"
                                             "QToolButton:hover { background: rgba(255,255,255,40); }"));
        const QString pickText = emoji().at(i);
        connect(button, &QToolButton::clicked, this, [this, pickText] { pick(pickText); });
        grid->addWidget(button, i / columns, i % columns);
    }
    adjustSize();
    new platform::panels::PopoverDismissal(this, [this] { orderOut(); });
}

EmojiPicker* EmojiPicker::instance()
{
    return g_picker;
}

EmojiPicker* EmojiPicker::showFor(QLineEdit* field)
{
    if (!g_picker)
        g_picker = new EmojiPicker;
    g_picker->m_target = field;
    if (field) {
        QPoint origin = field->mapToGlobal(QPoint(0, field->height() + 6));
        if (QScreen* screen = field->screen()) {
            const QRect area = screen->availableGeometry();
            origin.setX(
                std::clamp(origin.x(), area.left(), std::max(area.left(), area.right() - g_picker->width())));
            if (origin.y() + g_picker->height() > area.bottom())
                origin.setY(field->mapToGlobal(QPoint(0, 0)).y() - g_picker->height() - 6);
        }
        g_picker->move(origin);
    }
    g_picker->orderFront();
    return g_picker;
}

void EmojiPicker::pick(const QString& emoji)
{
    if (m_target)
        m_target->insert(emoji);
}

void EmojiPicker::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(BrandPalette::brandBorder(), 1));
    painter.setBrush(BrandPalette::brandCard());
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}
