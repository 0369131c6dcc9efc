#pragma once

#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QString>
#include <memory>

namespace platform {

enum class FontWeight { Thin, Light, Regular, Medium, Semibold, Bold, Heavy, Black };

// A resolved font at one size: the QFont (families pinned by name, colour emoji as fallback)
// and its metrics at 72 dpi. Copies are cheap and share one cached entry.
class Font
{
public:
    struct Entry
    {
        QString name;    // the name asked for, e.g. "Helvetica-Bold" or "Inter"
        double size = 0; // points = pixels
        QFont font;
        QFontMetricsF metrics{QFont()};
        bool bold = false;
    };

    Font() = default;
    explicit Font(std::shared_ptr<const Entry> entry) : m_entry(std::move(entry)) {}

    bool isValid() const { return bool(m_entry); }
    const QString& name() const;
    double size() const;
    bool isBold() const;
    const QFont& qfont() const;
    const QFontMetricsF& metrics() const;
    double ascent() const { return metrics().ascent(); }
    double descent() const { return metrics().descent(); }
    double leading() const { return metrics().leading(); }

    bool operator==(const Font& other) const { return m_entry == other.m_entry; }

private:
    std::shared_ptr<const Entry> m_entry;
};

// The one table from the font names drawing code uses to installed families:
//   "Helvetica", "Helvetica Neue", "Arial" (and their "-Bold", "-Medium", ... PostScript names)
//       -> "Liberation Sans" (fonts-liberation2, Helvetica/Arial metrics)
//   "Times", "Times New Roman" -> "Liberation Serif"; "Menlo", "Courier", "Monaco" -> "Liberation Mono"
//   the system UI font -> "Inter" (fonts-inter) with real weights
//   monospaced-digit system font -> "Liberation Sans" (its digits share one advance)
//   "Apple Color Emoji" -> "Noto Color Emoji" (fonts-noto-color-emoji), also every font's fallback
// An installed family not in the table is used as named; an unknown one falls back to
// "Liberation Sans" rather than to fontconfig's default. Fonts are cached per name, size and
// weight: lookups after the first are a hash probe.
class FontTable
{
public:
    static constexpr const char* sansFamily = "Liberation Sans";
    static constexpr const char* serifFamily = "Liberation Serif";
    static constexpr const char* monoFamily = "Liberation Mono";
    static constexpr const char* systemFamily = "Inter";
    static constexpr const char* emojiFamily = "Noto Color Emoji";
    // Symbols the text families lack (⏎, ▍, ↻).
    static constexpr const char* symbolFamily = "DejaVu Sans";

    // A font by family or PostScript-style name ("Helvetica", "Helvetica-Bold", "HelveticaNeue-Medium").
    static Font font(const QString& name, double size);
    // The family with the bold trait set; the family's bold face (synthesised when the family has none).
    static Font boldFont(const QString& family, double size);
    static Font systemFont(double size, FontWeight weight = FontWeight::Regular);
    static Font monospacedDigitSystemFont(double size, FontWeight weight = FontWeight::Regular);

    // The installed family a name resolves to (for tests and diagnostics).
    static QString resolvedFamily(const QString& name);
    // The 72-dpi device that metrics and layouts are taken on.
    static const QImage& metricsDevice();
    // Empties the cache (tests).
    static void clearCache();
    // Configurations name their own families and sizes: the cache is emptied when it reaches
    // this many fonts (fonts in use stay valid).
    static constexpr int kMaximumCachedFonts = 1024;
    static int cachedFontCount();
};

} // namespace platform
