/*
 * Works out which AI engine would answer and shows it as a small rounded pill. The resolver looks
 * up the local-AI switch and the stored key on each call and remembers nothing. The badge's
 * constructor builds the labels, registers observers that do no more than call refresh(), and then
 * calls it once itself. refresh() sets texts, tooltip and colours together, and paintEvent() draws
 * the pill from the two colours it stored.
 */
#include "AIEngineBadge.h"

#include "AIClient.h"
#include "APIKeyStore.h"
#include "BrandPalette.h"
#include "LocalAIModelPreference.h"
#include "LocalModelStops.h"
#include "PreferenceNotifications.h"
#include "core/UserDefaults.h"
#include "graphics/FontTable.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace {

// The colour is a copy, so the caller's stays opaque. The alpha is replaced, not multiplied.
QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

const QColor kTeal = QColor::fromRgb(79, 209, 197);

// A known provider as its maker spells it; otherwise every word with its first letter in upper
// case and the rest in lower case.
QString capitalised(const QString& text)
{
    // displayName() returns unknown names unchanged, so a result that differs from the lower-case
    // text means a known provider: "OPENAI" becomes "openai", then "OpenAI", and is returned.
    if (const QString known = AIClientFactory::displayName(text.toLower()); known != text.toLower())
        return known;
    QString result = text.toLower();
    bool startOfWord = true;
    for (QChar& c : result) {
        if (c.isSpace()) {
            startOfWord = true;
        } else if (startOfWord) {
            // Only white space starts a new word: "my provider" becomes "My Provider", but
            // "my-provider" becomes "My-provider".
            c = c.toUpper();
            startOfWord = false;
        }
    }
    return result;
}

} // namespace

AIEngineKind AIEngineResolver::current(const std::optional<QString>& providerHint)
{
    // Checked first, so with local AI on neither the hint nor the stored keys matter.
    if (platform::UserDefaults::standard().boolForKey(QStringLiteral("kestrelonLocalAIEnabled")))
        return AIEngineKind::local();
    // Lower case, because the name is both the key's lookup name and the value that AIEngineKind
    // compares.
    const QString provider = providerHint ? providerHint->toLower() : QStringLiteral("anthropic");
    return APIKeyStore::exists(provider) ? AIEngineKind::cloud(provider) : AIEngineKind::none();
}

// These colours are built on first use and live until the process ends, so the references stay
// valid. For the brand colours it also means BrandPalette is not called during static
// initialisation, whose order across source files is not fixed.
const QColor& AIEngineBadgeColors::localText()
{
    static const QColor c = kTeal;
    return c;
}
const QColor& AIEngineBadgeColors::localBg()
{
    static const QColor c = withAlpha(kTeal, 0.12);
    return c;
}
const QColor& AIEngineBadgeColors::localBorder()
{
    static const QColor c = withAlpha(kTeal, 0.45);
    return c;
}
const QColor& AIEngineBadgeColors::cloudText()
{
    static const QColor c = BrandPalette::brandAmber();
    return c;
}
const QColor& AIEngineBadgeColors::cloudBg()
{
    static const QColor c = withAlpha(BrandPalette::brandAmber(), 0.12);
    return c;
}
const QColor& AIEngineBadgeColors::cloudBorder()
{
    static const QColor c = withAlpha(BrandPalette::brandAmber(), 0.45);
    return c;
}
const QColor& AIEngineBadgeColors::noneText()
{
    static const QColor c = BrandPalette::brandGray();
    return c;
}
// The "none" colours are fainter than the others, 0.08 for the fill and 0.3 for the border against
// 0.12 and 0.45, so the pill recedes when nothing answers.
const QColor& AIEngineBadgeColors::noneBg()
{
    static const QColor c = withAlpha(BrandPalette::brandGray(), 0.08);
    return c;
}
const QColor& AIEngineBadgeColors::noneBorder()
{
    static const QColor c = withAlpha(BrandPalette::brandGray(), 0.3);
    return c;
}

// Both labels are children of the badge, so Qt deletes them with it.
AIEngineBadge::AIEngineBadge(const std::optional<QString>& providerHint, QWidget* parent)
    : QWidget(parent), m_icon(new QLabel(this)), m_label(new QLabel(this)), m_providerHint(providerHint)
{
    QFont labelFont = font();
    labelFont.setPointSizeF(11);
    // The cloud and the warning sign come from a text font, so they take the badge's text colour
    // (the colour emoji font would draw its own picture, or a dark blob).
    QFont iconFont = labelFont;
    // The families are tried in order: a sign the first lacks is taken from the second.
    iconFont.setFamilies({QString::fromLatin1(platform::FontTable::symbolFamily),
                          QString::fromLatin1(platform::FontTable::emojiFamily)});
    m_icon->setFont(iconFont);
    // Set after iconFont was copied, so the text is semi-bold and the icon keeps the normal
    // weight.
    labelFont.setWeight(QFont::DemiBold);
    m_label->setFont(labelFont);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 0, 7, 0);
    layout->setSpacing(3);
    layout->addWidget(m_icon, 0, Qt::AlignVCenter);
    layout->addWidget(m_label, 0, Qt::AlignVCenter);
    // The height is fixed; the width follows the text through adjustSize() in refresh().
    setFixedHeight(20);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    // The tokens belong to the badge: once it is gone no observer is left to call it.
    auto& center = platform::NotificationCenter::defaultCenter();
    m_localAIObserver = center.addObserver(kestrelonLocalAIEnabledChanged,
                                           [this](const platform::Notification&) { refresh(); });
    m_keySavedObserver =
        center.addObserver(kestrelonAIKeySaved, [this](const platform::Notification&) { refresh(); });
    m_keyRemovedObserver =
        center.addObserver(kestrelonAIKeyRemoved, [this](const platform::Notification&) { refresh(); });
    // The local model the process kept dying on is named here, and who picks another sees it go.
    m_localModelObserver = center.addObserver(kestrelonLocalAIModelChanged,
                                              [this](const platform::Notification&) { refresh(); });
    m_stopsObserver = center.addObserver(kestrelonLocalModelStopsChanged,
                                         [this](const platform::Notification&) { refresh(); });
    // Comes last because it needs the labels and the layout. Without it the pill would stay blank
    // until the first notification.
    refresh();
}

void AIEngineBadge::refresh()
{
    const AIEngineKind engine = AIEngineResolver::current(m_providerHint);
    QColor text;
    const auto model = LocalAIModelPreference::current();
    const std::optional<QString> modelPath = LocalAIModelPreference::expectedPath(model);
    // Looked up only when the local engine is chosen and its model has a path, so a stopped model
    // does not change the look of a cloud badge.
    const std::optional<LocalModelStops::Stop> stop = engine.kind == AIEngineKind::Kind::local && modelPath
                                                          ? LocalModelStops::shared().stopFor(*modelPath)
                                                          : std::nullopt;
    switch (engine.kind) {
    case AIEngineKind::Kind::local:
        if (stop) {
            m_icon->setText(QStringLiteral("\u26A0"));
            m_label->setText(QStringLiteral("Local AI stopped"));
            // Nothing answers: the same look as no engine at all.
            text = AIEngineBadgeColors::noneText();
            m_background = AIEngineBadgeColors::noneBg();
            m_border = AIEngineBadgeColors::noneBorder();
            // The two-argument arg() fills both places at once, so a model name containing a
            // percent sign is not read as a marker.
            setToolTip(QStringLiteral("Local AI is stopped for %1: %2. Choose another model in Settings → "
                                      "Privacy → Local AI, or replace the model file.")
                           .arg(LocalAIModelPreference::displayName(model), stop->reason()));
            // Leaves the switch, not just the if, so the normal local look below does not
            // overwrite this one.
            break;
        }
        m_icon->setText(QString::fromUtf8("\xF0\x9F\x94\x92"));
        m_label->setText(QStringLiteral("Local AI"));
        text = AIEngineBadgeColors::localText();
        m_background = AIEngineBadgeColors::localBg();
        m_border = AIEngineBadgeColors::localBorder();
        setToolTip(QStringLiteral(
            "Replies run entirely on this computer via the bundled Qwen model — nothing leaves the "
            "device. Toggle in Settings → Privacy → Local AI."));
        break;
    case AIEngineKind::Kind::cloud: {
        // engine.provider is in lower case; this spelling is used in both the label and the
        // tooltip.
        const QString name = capitalised(engine.provider);
        m_icon->setText(QStringLiteral("\u2601"));
        m_label->setText(name);
        text = AIEngineBadgeColors::cloudText();
        m_background = AIEngineBadgeColors::cloudBg();
        m_border = AIEngineBadgeColors::cloudBorder();
        setToolTip(QStringLiteral(
                       "Replies run via the %1 API using your BYOK key. Toggle Settings → Privacy → Local "
                       "AI to switch to on-device.")
                       .arg(name));
        break;
    }
    case AIEngineKind::Kind::none:
        m_icon->setText(QStringLiteral("\u26A0"));
        m_label->setText(QStringLiteral("No AI"));
        text = AIEngineBadgeColors::noneText();
        m_background = AIEngineBadgeColors::noneBg();
        m_border = AIEngineBadgeColors::noneBorder();
        setToolTip(
            QStringLiteral("No AI engine configured. Add a BYOK key (Anthropic / OpenAI) in Settings, or "
                           "enable Local AI in Settings → Privacy."));
        break;
    }
    // QLabel draws its text in the WindowText role. Starting from the label's own palette leaves
    // the other roles as they were.
    QPalette palette = m_label->palette();
    palette.setColor(QPalette::WindowText, text);
    m_label->setPalette(palette);
    m_icon->setPalette(palette);
    // The new text may be wider or narrower. The repaint is requested separately, because the
    // colours can change while the size stays the same.
    adjustSize();
    update();
}

void AIEngineBadge::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The pen is 1 wide and centred on the path, so half a pixel of inset keeps the whole line
    // inside the widget. At 60 by 20 the path runs from 0.5 to 59.5 and from 0.5 to 19.5; without
    // the inset the outer half would be cut off.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    // Filled first so the border lies on top. The painter has no brush set, so drawPath() adds
    // only the outline.
    painter.fillPath(path, m_background);
    painter.setPen(QPen(m_border, 1));
    painter.drawPath(path);
}
