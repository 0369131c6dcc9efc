#include "LinkOpening.h"

#include "panels/FrontWindow.h"
#include "webauth/DesktopOpener.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

namespace {

void sayNothingOpened(const QUrl& url, QWidget* over)
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return; // no windows to say it in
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
}

} // namespace

bool openLinkOrSaySo(const QUrl& url, QWidget* over, const std::function<bool(const QUrl&)>& open)
{
    const QPointer<QWidget> where(over);
    const bool opened = open ? open(url) : platform::openWithDesktop(url, [url, where] {
        // Not from inside the opener's watch: the message runs a loop of its own.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [url, where] { sayNothingOpened(url, where); }, Qt::QueuedConnection);
    });
    if (opened)
        return true;
    sayNothingOpened(url, over);
    return false;
}
