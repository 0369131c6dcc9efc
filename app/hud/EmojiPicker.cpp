#include "EmojiPicker.h"

#include "BrandPalette.h"
#include "panels/FrontWindow.h"
#include "panels/Popover.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

EmojiPicker* g_current = nullptr;
constexpr int columns = 8;

class PaletteBackground : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        painter.fillPath(path, BrandPalette::brandCard());
        painter.setPen(QPen(BrandPalette::brandMuted(), 1));
        painter.drawPath(path);
    }
};

} // namespace

const std::vector<EmojiPicker::Group>& EmojiPicker::groups()
{
    static const std::vector<Group> all{
        {QStringLiteral("Smileys"),
         {QStringLiteral("😀"), QStringLiteral("😂"), QStringLiteral("🙂"), QStringLiteral("😉"),
          QStringLiteral("😍"), QStringLiteral("🤔"), QStringLiteral("😎"), QStringLiteral("🥳"),
          QStringLiteral("😅"), QStringLiteral("😮"), QStringLiteral("😢"), QStringLiteral("😴"),
          QStringLiteral("🤯"), QStringLiteral("🙃"), QStringLiteral("😬"), QStringLiteral("🤩")}},
        {QStringLiteral("Gestures"),
         {QStringLiteral("👍"), QStringLiteral("👎"), QStringLiteral("👏"), QStringLiteral("🙌"),
          QStringLiteral("👋"), QStringLiteral("🙏"), QStringLiteral("✌️"), QStringLiteral("🤝"),
          QStringLiteral("👀"), QStringLiteral("💪"), QStringLiteral("☝️"), QStringLiteral("👌"),
          QStringLiteral("🤞"), QStringLiteral("✋"), QStringLiteral("🫡"), QStringLiteral("🤷")}},
        {QStringLiteral("Symbols"),
         {QStringLiteral("❤️"), QStringLiteral("🔥"), QStringLiteral("✨"), QStringLiteral("⭐"),
          QStringLiteral("✅"), QStringLiteral("❌"), QStringLiteral("❓"), QStringLiteral("❗"),
          QStringLiteral("💯"), QStringLiteral("⚠️"), QStringLiteral("🚫"), QStringLiteral("➡️"),
          QStringLiteral("🔴"), QStringLiteral("🟢"), QStringLiteral("💡"), QStringLiteral("🎯")}},
        {QStringLiteral("Things"),
         {QStringLiteral("🎉"), QStringLiteral("🚀"), QStringLiteral("☕"), QStringLiteral("🍕"),
          QStringLiteral("📅"), QStringLiteral("⏰"), QStringLiteral("📌"), QStringLiteral("📈"),
          QStringLiteral("💻"), QStringLiteral("🎧"), QStringLiteral("📣"), QStringLiteral("🏆"),
          QStringLiteral("🌟"), QStringLiteral("🌈"), QStringLiteral("🎵"), QStringLiteral("🐛")}},
    };
    return all;
}

QString EmojiPicker::emojiFontFamily()
{
    static const QString family = [] {
        const QStringList families = QFontDatabase::families();
        for (const QString& name : {QStringLiteral("Noto Color Emoji"), QStringLiteral("Twemoji")})
            if (families.contains(name))
                return name;
        return QString();
    }();
    return family;
}

EmojiPicker* EmojiPicker::current()
{
    return g_current;
}

EmojiPicker::EmojiPicker(std::function<void(const QString&)> picked) : m_picked(std::move(picked))
{
    setWindowTitle(QStringLiteral("Emoji"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose);
    auto* background = new PaletteBackground(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(background);
    auto* layout = new QVBoxLayout(background);
    layout->setContentsMargins(10, 8, 10, 10);
    layout->setSpacing(4);
    QFont emojiFont;
    if (!emojiFontFamily().isEmpty())
        emojiFont.setFamilies({emojiFontFamily()});
    emojiFont.setPixelSize(20);
    for (const Group& group : groups()) {
        auto* title = new QLabel(group.title);
        title->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; font-weight: 600;")
                                 .arg(BrandPalette::brandGray().name()));
        layout->addWidget(title);
        auto* grid = new QGridLayout;
        grid->setSpacing(2);
        for (int i = 0; i < group.emojis.size(); ++i) {
            const QString emoji = group.emojis.at(i);
            auto* button = new QToolButton;
            button->setText(emoji);
            button->setFont(emojiFont);
            button->setToolTip(QStringLiteral("Insert ") + emoji);
            button->setAutoRaise(true);
            button->setFocusPolicy(Qt::NoFocus);
            button->setFixedSize(32, 32);
            button->setProperty("identifier", emoji);
            button->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 6px; }"
                                                 "QToolButton:hover { background: #2D333B; }"));
            connect(button, &QToolButton::clicked, this, [this, emoji] { pick(emoji); });
            grid->addWidget(button, i / columns, i % columns);
        }
        layout->addLayout(grid);
    }
    m_dismissal = std::make_unique<platform::panels::PopoverDismissal>(this, [this] { dismiss(); });
    // Opened by a click: in front of the windows the user opened too.
    platform::panels::FrontWindow::trackPopover(this);
}

EmojiPicker::~EmojiPicker()
{
    if (g_current == this)
        g_current = nullptr;
}

EmojiPicker* EmojiPicker::showBelow(QWidget* anchor, std::function<void(const QString&)> picked)
{
    if (g_current)
        g_current->dismiss();
    auto* picker = new EmojiPicker(std::move(picked));
    g_current = picker;
    picker->adjustSize();
    QPoint at = anchor ? anchor->mapToGlobal(QPoint(0, anchor->height() + 4)) : QPoint(0, 0);
    if (QScreen* screen = anchor ? anchor->screen() : QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        if (anchor && at.y() + picker->height() > available.bottom())
            at.setY(anchor->mapToGlobal(QPoint(0, 0)).y() - picker->height() - 4);
        at.setX(std::clamp(at.x(), available.left(),
                           std::max(available.left(), available.right() - picker->width())));
        at.setY(std::clamp(at.y(), available.top(),
                           std::max(available.top(), available.bottom() - picker->height())));
    }
    picker->move(at);
    picker->orderFront();
    return picker;
}

std::vector<QToolButton*> EmojiPicker::buttons() const
{
    const QList<QToolButton*> all = findChildren<QToolButton*>();
    return {all.begin(), all.end()};
}

void EmojiPicker::pick(const QString& emoji)
{
    // Closed first: what the pick does may open another palette.
    auto picked = m_picked;
    dismiss();
    if (picked)
        picked(emoji);
}

void EmojiPicker::dismiss()
{
    if (g_current == this)
        g_current = nullptr;
    m_picked = nullptr;
    hide();
    deleteLater();
}
