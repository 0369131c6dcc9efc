/*
 * Shows attributed text in a QTextBrowser whose own link handling is switched off.
 * setAttributedText keeps the string and lays it out through setDocumentContent. A click arrives
 * as anchorClicked, passes the scheme check in openLink and goes to one opener shared by all views
 * in the process.
 */
#include "text/TextView.h"

#include "text/TextDocument.h"

#include <QAbstractTextDocumentLayout>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QMenu>
#include <QScrollBar>

namespace platform::text {

namespace {
TextView::LinkOpener& linkOpener()
{
    // Built on first use and returned by reference, so setLinkOpener replaces it for existing
    // views too.
    static TextView::LinkOpener opener = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return opener;
}
} // namespace

void TextView::setLinkOpener(LinkOpener opener)
{
    linkOpener() = opener ? std::move(opener) : [](const QUrl& url) { QDesktopServices::openUrl(url); };
}

TextView::TextView(QWidget* parent) : QTextBrowser(parent)
{
    // With this off, QTextBrowser emits anchorClicked but does not replace its document with the
    // link's target.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
                            Qt::LinksAccessibleByMouse);
    setFrameShape(QFrame::NoFrame);
    document()->setDocumentMargin(0);
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { openLink(url); });
    connect(this, qOverload<const QUrl&>(&QTextBrowser::highlighted), this,
            [this](const QUrl& url) { setToolTip(url.isEmpty() ? QString() : url.toString()); });
}

void TextView::setAttributedText(const AttributedString& text)
{
    m_text = text;
    setDocumentContent(*document(), text);
}

QString TextView::selectedPlainText() const
{
    const QTextCursor c = textCursor();
    return plainText(*document(), c.selectionStart(), c.selectionEnd());
}

bool TextView::hasSelection() const
{
    return textCursor().hasSelection();
}

void TextView::scrollToEnd()
{
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

double TextView::usedTextHeight() const
{
    return document()->documentLayout()->documentSize().height();
}

// The empty result keeps QTextBrowser from reading images or style sheets that the document names.
QVariant TextView::loadResource(int, const QUrl&)
{
    return {};
}

void TextView::openLink(const QUrl& url)
{
    // The anchor was checked when the text was laid out; checked again here, where it matters.
    if (isOpenableLink(url))
        linkOpener()(url);
}

// The caller owns the returned menu and has to show or delete it.
QMenu* TextView::makeContextMenu(const QPoint& position)
{
    QMenu* menu = createStandardContextMenu(position);
    if (contextMenuExtender)
        contextMenuExtender(menu);
    return menu;
}

void TextView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = makeContextMenu(event->pos());
    // popup() returns at once, while the menu is still open, so the menu has to delete itself when
    // it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

} // namespace platform::text
