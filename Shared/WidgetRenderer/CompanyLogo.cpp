#include "CompanyLogo.h"
#include "WidgetKinds.h"
#include "WidgetStyle.h"
#include "graphics/ImageDecoding.h"

#include <algorithm>
#include <list>
#include <mutex>

namespace {

struct LogoEntry
{
    QString key;
    QImage image;
    qint64 bytes = 0;
};

// Most recently used first. A handful of logos at most, so a linear search is fine.
class LogoImageCache
{
public:
    std::optional<QImage> find(const QString& key)
    {
        std::lock_guard lock(m_mutex);
        const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                     [&](const LogoEntry& e) { return e.key == key; });
        if (it == m_entries.end())
            return std::nullopt;
        m_entries.splice(m_entries.begin(), m_entries, it);
        return m_entries.front().image;
    }

    void insert(const QString& key, const QImage& image)
    {
        const qint64 bytes = qint64(key.size()) * 2 + image.sizeInBytes();
        if (bytes > kLogoImageCacheBytes)
            return;
        std::lock_guard lock(m_mutex);
        if (std::any_of(m_entries.begin(), m_entries.end(), [&](const LogoEntry& e) { return e.key == key; }))
            return;
        m_entries.push_front({key, image, bytes});
        m_bytes += bytes;
        while (int(m_entries.size()) > kLogoImageCacheCapacity || m_bytes > kLogoImageCacheBytes) {
            m_bytes -= m_entries.back().bytes;
            m_entries.pop_back();
        }
    }

private:
    std::mutex m_mutex;
    std::list<LogoEntry> m_entries;
    qint64 m_bytes = 0;
};

LogoImageCache& logoImageCache()
{
    static LogoImageCache cache;
    return cache;
}

} // namespace

std::optional<QImage> decodeLogoImage(const QString& base64)
{
    if (auto cached = logoImageCache().find(base64))
        return cached;
    // Decoding runs outside the lock so one large logo does not stall the other drawing thread.
    const auto bytes = platform::decodeBase64Strict(base64);
    if (!bytes)
        return std::nullopt;
    auto image = platform::decodeImageBounded(*bytes);
    if (!image)
        return std::nullopt;
    logoImageCache().insert(base64, *image);
    return image;
}

void drawCompanyLogo(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect)
{
    const QString base64 = widget.configString(QStringLiteral("logo_b64")).value_or(QString());
    const auto image = base64.isEmpty() ? std::nullopt : decodeLogoImage(base64);
    if (!image) {
        drawGenericCard(widget, ctx, rect);
        return;
    }

    const QString tile = widget.configString(QStringLiteral("bg_color")).value_or(QString());
    if (!tile.isEmpty()) {
        if (const auto color = parseHexColor(tile)) {
            ctx.setFillColor(*color);
            ctx.fillRoundedRect(rect, 8);
        }
    }

    const double inset = std::max(0.05 * std::min(rect.width(), rect.height()), 2.0);
    const QRectF inner = rect.adjusted(inset, inset, -inset, -inset);
    const double aspect = double(image->width()) / std::max(image->height(), 1);
    QRectF fitted;
    if (inner.width() / std::max(inner.height(), 1.0) < aspect) {
        const double h = inner.width() / aspect;
        fitted = QRectF(inner.left(), inner.center().y() - h / 2, inner.width(), h);
    } else {
        const double w = aspect * inner.height();
        fitted = QRectF(inner.center().x() - w / 2, inner.top(), w, inner.height());
    }

    ctx.saveGState();
    ctx.setShadow(QPointF(0, -2), 8, QColor::fromRgbF(0, 0, 0, 0.45f));
    ctx.drawImage(*image, fitted);
    ctx.restoreGState();
}
