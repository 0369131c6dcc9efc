#include "text/MenuText.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>

namespace platform::text {

namespace {

QString escapedAmpersands(QString text)
{
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

int menuItemMaximumWidth()
{
    // Half the screen leaves room for the parent menu beside a submenu.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const int screenWidth = screen ? screen->availableGeometry().width() : 1024;
    return std::max(200, screenWidth / 2);
}

QString menuItemText(const QString& prefix, const QString& outside)
{
    return menuItemText(prefix, outside, QApplication::font("QMenu"), menuItemMaximumWidth());
}

QString menuItemText(const QString& prefix, const QString& outside, const QFont& font, int maxWidth)
{
    const QFontMetrics metrics(font);
    const int room = std::max(0, maxWidth - metrics.horizontalAdvance(prefix));
    // Line breaks would make a row several lines high.
    QString plain = outside;
    plain.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    plain.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return prefix + escapedAmpersands(metrics.elidedText(plain, Qt::ElideMiddle, room));
}

} // namespace platform::text
