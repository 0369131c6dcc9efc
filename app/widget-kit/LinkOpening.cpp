#include "LinkOpening.h"

#include "panels/FrontWindow.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>

bool openLinkOrSaySo(const QUrl& url, QWidget* over, const std::function<bool(const QUrl&)>& open)
{
    if (open ? open(url) : QDesktopServices::openUrl(url))
        return true;
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return false; // no windows to say it in
    const bool mail = url.scheme() == QLatin1String("mailto");
    QMessageBox box(QMessageBox::Warning, QString(),
                    mail ? QStringLiteral("No e-mail program opened the message.")
                         : QStringLiteral("No browser opened the link."),
                    QMessageBox::Ok, over && over->isVisible() ? over->window() : nullptr);
    platform::panels::FrontWindow::track(&box);
    // A message's address without its long body; the link's address whole.
    const QString address = mail ? url.path() : url.toDisplayString();
    box.setInformativeText(mail ? QStringLiteral("Write to %1 from your e-mail program.").arg(address)
                                : QStringLiteral("Open %1 in a browser.").arg(address));
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
    return false;
}
