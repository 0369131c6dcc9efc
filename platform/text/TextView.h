#pragma once

#include "text/AttributedString.h"

#include <QTextBrowser>
#include <functional>

class QMenu;

namespace platform::text {

// A read-only, selectable view of styled text. A click on a link opens it with the desktop's
// opener only when its scheme is http, https or mailto; nothing is fetched for display.
class TextView : public QTextBrowser
{
    Q_OBJECT
public:
    explicit TextView(QWidget* parent = nullptr);

    void setAttributedText(const AttributedString& text);
    const AttributedString& attributedText() const { return m_text; }

    // The selected range of the shown text as plain text (line breaks for separators).
    QString selectedPlainText() const;
    bool hasSelection() const;
    void scrollToEnd();
    // Height the laid-out text needs at the current width.
    double usedTextHeight() const;

    // Called with the standard context menu before it is shown; the owner appends its items.
    std::function<void(QMenu* menu)> contextMenuExtender;

    // Where openable links go: the desktop's opener unless another is installed.
    using LinkOpener = std::function<void(const QUrl&)>;
    // The application installs one that says so where nothing opens the link; {} restores the
    // desktop's opener.
    static void setLinkOpener(LinkOpener opener);

    QVariant loadResource(int type, const QUrl& name) override;
    QMenu* makeContextMenu(const QPoint& position);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void openLink(const QUrl& url);

    AttributedString m_text;
};

} // namespace platform::text
