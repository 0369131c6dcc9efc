/*
 * Turns font names and sizes into shared, immutable font entries. A request becomes a key of name,
 * size and variant; if the cache has no entry, resolve picks a family and weight from the alias
 * table, the installed families or the sans fallback, and makeFont builds the QFont with its
 * metrics and stores it. The system fonts skip resolve because their families are fixed. One mutex
 * guards the font cache and a separate one guards the record of installed families, so requests
 * may come from several threads.
 */
#include "graphics/FontTable.h"

#include "graphics/Bitmap.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QHash>
#include <QImage>
#include <cmath>
#include <mutex>

namespace platform {

namespace {

struct Resolved
{
    QString family;
    FontWeight weight = FontWeight::Regular;
};

QFont::Weight qtWeight(FontWeight weight)
{
    switch (weight) {
    case FontWeight::Thin:
        return QFont::Thin;
    case FontWeight::Light:
        return QFont::Light;
    case FontWeight::Regular:
        return QFont::Normal;
    case FontWeight::Medium:
        return QFont::Medium;
    case FontWeight::Semibold:
        return QFont::DemiBold;
    case FontWeight::Bold:
        return QFont::Bold;
    case FontWeight::Heavy:
        return QFont::ExtraBold;
    case FontWeight::Black:
        return QFont::Black;
    }
    return QFont::Normal;
}

// Matches the whole style, case included. An unknown style such as "Italic" gives nullopt, and
// resolve then tries the full name as a family.
std::optional<FontWeight> styleWeight(QStringView style)
{
    static const std::pair<const char*, FontWeight> styles[] = {
        {"Thin", FontWeight::Thin},         {"UltraLight", FontWeight::Thin},
        {"Light", FontWeight::Light},       {"Regular", FontWeight::Regular},
        {"Roman", FontWeight::Regular},     {"Medium", FontWeight::Medium},
        {"Semibold", FontWeight::Semibold}, {"SemiBold", FontWeight::Semibold},
        {"Bold", FontWeight::Bold},         {"BoldMT", FontWeight::Bold},
        {"Heavy", FontWeight::Heavy},       {"Black", FontWeight::Black},
    };
    for (const auto& [name, weight] : styles)
        if (style == QLatin1String(name))
            return weight;
    return std::nullopt;
}

// An empty result means the name isn't in the table. Matching is exact, so "helvetica" isn't
// found.
QString tableFamily(QStringView family)
{
    static const std::pair<const char*, const char*> families[] = {
        {"Helvetica", FontTable::sansFamily},
        {"Helvetica Neue", FontTable::sansFamily},
        {"HelveticaNeue", FontTable::sansFamily},
        {"Arial", FontTable::sansFamily},
        {"ArialMT", FontTable::sansFamily},
        {"Times", FontTable::serifFamily},
        {"Times New Roman", FontTable::serifFamily},
        {"TimesNewRomanPSMT", FontTable::serifFamily},
        {"Menlo", FontTable::monoFamily},
        {"Monaco", FontTable::monoFamily},
        {"Courier", FontTable::monoFamily},
        {"Courier New", FontTable::monoFamily},
        {"SF Mono", FontTable::monoFamily},
        {"SFMono", FontTable::monoFamily},
        {"System", FontTable::systemFamily},
        {".AppleSystemUIFont", FontTable::systemFamily},
        {"SF Pro", FontTable::systemFamily},
        {"SFPro", FontTable::systemFamily},
        {"SF Pro Text", FontTable::systemFamily},
        {"SF Pro Display", FontTable::systemFamily},
        {"Apple Color Emoji", FontTable::emojiFamily},
        {"AppleColorEmoji", FontTable::emojiFamily},
    };
    for (const auto& [name, installed] : families)
        if (family == QLatin1String(name))
            return QString::fromLatin1(installed);
    return {};
}

// Remembers the answer for each family, negative ones too, so a font installed later goes
// unnoticed until this record is emptied on reaching its limit. FontTable::clearCache doesn't
// touch it.
bool isInstalled(const QString& family)
{
    static std::mutex mutex;
    static QHash<QString, bool> known;
    std::lock_guard lock(mutex);
    auto it = known.constFind(family);
    if (it != known.constEnd())
        return *it;
    const bool installed = QFontDatabase::hasFamily(family);
    if (known.size() >= FontTable::kMaximumCachedFonts) // names come from configurations
        known.clear();
    known.insert(family, installed);
    return installed;
}

Resolved resolve(const QString& name)
{
    // The table comes before the installed families, so "Helvetica" maps to the sans family even
    // on a machine that has a Helvetica.
    if (QString mapped = tableFamily(name); !mapped.isEmpty())
        return {mapped, FontWeight::Regular};
    // PostScript names: "Family-Style".
    const qsizetype dash = name.lastIndexOf(QLatin1Char('-'));
    // The last dash splits the name, and a dash at the start is ignored since it leaves no family.
    // "HelveticaNeue-Bold" gives "HelveticaNeue" and Bold, which the table maps to the sans family
    // in bold.
    if (dash > 0) {
        const QStringView family = QStringView(name).left(dash);
        if (auto weight = styleWeight(QStringView(name).mid(dash + 1))) {
            QString mapped = tableFamily(family);
            if (mapped.isEmpty() && isInstalled(family.toString()))
                mapped = family.toString();
            if (!mapped.isEmpty())
                return {mapped, *weight};
        }
    }
    // Also reached by names with a dash that didn't split into a known family and style, so an
    // installed family with a dash in its own name is still found.
    if (isInstalled(name))
        return {name, FontWeight::Regular};
    return {QString::fromLatin1(FontTable::sansFamily), FontWeight::Regular};
}

// Metrics are taken on a 72-dpi device so that they match what a canvas draws.
const QImage& metricsImage()
{
    // One pixel is enough, because the image serves as a device with a resolution and not as
    // something to draw on.
    static const QImage device = [] {
        QImage image = makeBitmap(QSize(1, 1));
        return image;
    }();
    return device;
}

struct Key
{
    QString name;
    double size;
    // The lowest three bits hold the kind and the rest the weight, so the two can't collide: the
    // bold system font is 2 + 5 * 8 = 42 and bold monospaced digits are 43.
    int variant; // 0 plain name, 1 bold trait, 2 system font, 3 monospaced digits; + weight * 8
    bool operator==(const Key&) const = default;
};

size_t qHash(const Key& key, size_t seed = 0)
{
    return qHashMulti(seed, key.name, key.size, key.variant);
}

// Guards cache(). It isn't recursive, so it must not be held when makeFont is called.
std::mutex g_cacheMutex;
QHash<Key, std::shared_ptr<const Font::Entry>>& cache()
{
    static QHash<Key, std::shared_ptr<const Font::Entry>> entries;
    return entries;
}

// Keeps sizes between 0.5 and 4096. NaN must not reach a key: it never equals itself, so its entry
// could never be found again.
double sanitizedSize(double size)
{
    if (!std::isfinite(size) || size < 0.5)
        return 0.5;
    return std::min(size, 4096.0);
}

// Family, weight and kerning aren't part of the key, so a given key must always come with the same
// three values; otherwise the first caller's choice would be returned to the others.
Font makeFont(const Key& key, const QString& family, FontWeight weight, bool kerning = true)
{
    std::lock_guard lock(g_cacheMutex);
    // Looks again under the lock, since another thread may have added the entry after the caller's
    // own lookup.
    auto it = cache().constFind(key);
    if (it != cache().constEnd())
        return Font(*it);
    auto entry = std::make_shared<Font::Entry>();
    entry->name = key.name;
    entry->size = key.size;
    QFont font;
    // Families are tried in order for each missing glyph: the text family, then emoji, then
    // symbols.
    font.setFamilies(
        {family, QString::fromLatin1(FontTable::emojiFamily), QString::fromLatin1(FontTable::symbolFamily)});
    font.setPointSizeF(key.size);
    font.setWeight(qtWeight(weight));
    font.setStyleStrategy(QFont::PreferAntialias);
    font.setHintingPreference(QFont::PreferNoHinting); // metrics scale linearly with size
    font.setKerning(kerning);
    entry->font = font;
    // Semibold already counts as bold, although no bold trait was asked for.
    entry->bold = weight >= FontWeight::Semibold;
    entry->metrics = QFontMetricsF(font, &metricsImage());
    auto shared = std::shared_ptr<const Font::Entry>(std::move(entry));
    // The whole cache is dropped at the limit. Fonts in use keep their entries through the shared
    // pointer, but the same request later builds a new entry, and the two Fonts compare unequal
    // because operator== compares pointers.
    if (cache().size() >= FontTable::kMaximumCachedFonts)
        cache().clear();
    cache().insert(key, shared);
    return Font(shared);
}

} // namespace

const QString& Font::name() const
{
    static const QString empty;
    return m_entry ? m_entry->name : empty;
}
double Font::size() const
{
    return m_entry ? m_entry->size : 0;
}
bool Font::isBold() const
{
    return m_entry && m_entry->bold;
}
const QFont& Font::qfont() const
{
    // A default-constructed Font has no entry, so the returned reference needs a static object to
    // point to.
    static const QFont fallback;
    return m_entry ? m_entry->font : fallback;
}
const QFontMetricsF& Font::metrics() const
{
    static const QFontMetricsF fallback{QFont()};
    return m_entry ? m_entry->metrics : fallback;
}

Font FontTable::font(const QString& name, double size)
{
    const Key key{name, sanitizedSize(size), 0};
    {
        std::lock_guard lock(g_cacheMutex);
        if (auto it = cache().constFind(key); it != cache().constEnd())
            return Font(*it);
    }
    // Resolved after the lock is released, so a query to the font database doesn't hold up other
    // threads' cache hits.
    const Resolved resolved = resolve(name);
    return makeFont(key, resolved.family, resolved.weight);
}

Font FontTable::boldFont(const QString& family, double size)
{
    const Key key{family, sanitizedSize(size), 1};
    {
        std::lock_guard lock(g_cacheMutex);
        if (auto it = cache().constFind(key); it != cache().constEnd())
            return Font(*it);
    }
    const Resolved resolved = resolve(family);
    // Raises lighter weights to Bold but keeps heavier ones: "Arial" gives Bold, "Arial-Black"
    // stays Black.
    return makeFont(key, resolved.family, std::max(resolved.weight, FontWeight::Bold));
}

Font FontTable::systemFont(double size, FontWeight weight)
{
    // Variant 2 keeps this entry apart from font("System"), which has the same name but variant 0.
    const Key key{QStringLiteral("System"), sanitizedSize(size), 2 + int(weight) * 8};
    return makeFont(key, QString::fromLatin1(systemFamily), weight);
}

Font FontTable::monospacedDigitSystemFont(double size, FontWeight weight)
{
    const Key key{QStringLiteral("System-MonospacedDigit"), sanitizedSize(size), 3 + int(weight) * 8};
    // Liberation Sans digits share one advance; kerning ("11") would undo that.
    return makeFont(key, QString::fromLatin1(sansFamily), weight, false);
}

const QImage& FontTable::metricsDevice()
{
    return metricsImage();
}

QString FontTable::resolvedFamily(const QString& name)
{
    // Resolves afresh without reading or filling the font cache, so cachedFontCount doesn't
    // change.
    return resolve(name).family;
}

int FontTable::cachedFontCount()
{
    std::lock_guard lock(g_cacheMutex);
    return int(cache().size());
}

void FontTable::clearCache()
{
    std::lock_guard lock(g_cacheMutex);
    cache().clear();
}

} // namespace platform
