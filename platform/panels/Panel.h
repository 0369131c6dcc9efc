#pragma once

#include "panels/PanelHints.h"

#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <functional>

class QVariantAnimation;

namespace platform::panels {

// A floating panel: frameless, above other windows, on every desktop, out of the taskbar and
// pager, shown without taking focus. Frames may be given in bottom-left screen space
// (setScreenFrame) or Qt's (setGeometry). Main thread only.
class Panel : public QWidget
{
    Q_OBJECT
public:
    explicit Panel(QWidget* parent = nullptr);
    ~Panel() override;

    // May become the key window (take typing). A panel that may not is never focused by the
    // window manager either.
    virtual bool canBecomeKey() const { return true; }
    // Panels are never the application's main window.
    virtual bool canBecomeMain() const { return false; }

    QRectF screenFrame() const; // bottom-left
    void setScreenFrame(const QRectF& frame);

    // Shows the panel above others without activating it.
    void orderFront();
    // Shows it and makes it the key window.
    void makeKeyAndOrderFront();
    void orderOut();
    bool isKeyWindow() const;

    // Mouse events pass through to the windows below.
    void setIgnoresMouseEvents(bool ignores);
    bool ignoresMouseEvents() const { return m_ignoresMouse; }

    // The part of the window that is drawn (none: all of it), in the panel's coordinates. In place
    // of setMask, which the panel keeps for itself.
    void setShape(const QRegion& shape);
    const QRegion& shape() const { return m_shape; }
    // Where windows that stand above this panel are (the windows the user opened, popovers,
    // panels kept above the others), in screen coordinates: left out of it, as if it lay under
    // them (FrontWindow, for a panel that lets clicks through, which no window manager stacks).
    void setCoveredByWindowsAbove(const QRegion& covered);

    void setHints(const PanelHints::Hints& hints);
    const PanelHints::Hints& hints() const { return m_hints; }

    // While a window the user opened stands in front (FrontWindow), the panel leaves the above
    // layer for the ordinary one, below that window's: no click into the panel can bring it over.
    void setBelowFrontWindows(bool below);
    // A menu of a panel (FrontWindow::trackPopover): it stays above the windows the user opened.
    void setPopover(bool popover);
    bool isPopover() const { return m_popover; }
    // In the above layer now: asked to float and no window the user opened stands in front.
    bool floatsAbove() const { return m_hints.above && (m_popover || !m_belowFrontWindows); }

    // The window's opacity (0 to 1). A fade moves it there over the duration; `completion` runs
    // once the fade ends, not when another fade replaces it.
    double alphaValue() const { return m_alpha; }
    void setAlphaValue(double alpha);
    void fadeTo(double alpha, int durationMs, std::function<void()> completion = {});
    bool isFading() const;
    // Off: fades end at once (tests).
    static void setAnimationsEnabled(bool enabled);
    static bool animationsEnabled();

    // Starts moving the window with the pointer from a press on its content.
    void performDrag(QPoint globalPress);

    // The frame is a default, not one the user chose: when next shown, the panel moves to the
    // nearest place clear of the application's other panels and the reserved areas.
    void placeClearOfOthersWhenShown(bool place = true);
    bool placesClearOfOthersWhenShown() const { return m_placeWhenShown; }
    // Moves the panel clear of the others now; until the user drags it, it moves clear again
    // when it grows over another panel. Where its frame does not fit, it gives up size down to
    // leastSize(), then the other panels that give way are laid out again with it; where even
    // that fails it goes where it hides none of the others' controls, covering as little as it
    // can.
    void placeClearOfOthers();
    // Until the user moves or resizes it, the application chooses the panel's place: it is placed
    // again each time it shows, and takes back room the others leave.
    bool placedByApplication() const { return m_autoPlaced; }
    // The user moved or resized the panel: its frame is theirs from now on.
    void userChoseFrame() { m_autoPlaced = false; }
    // Where the application would put the panel with nothing in its way: its default place, at
    // the size it asks for.
    QRect wantedFrame() const { return m_wanted; }

    // A short-lived panel (a bubble) that stays above the other panels: raised again whenever
    // another one is ordered front.
    void setStaysAboveOtherPanels(bool staysAbove) { m_staysAbove = staysAbove; }
    bool staysAboveOtherPanels() const { return m_staysAbove; }

    // A panel the application placed that may be moved and made smaller (down to leastSize())
    // to make room for another one the application places. Off for panels with a place of
    // their own (the pill) and once the user has dragged the panel. `lastOfAll`: only where
    // the others that give way cannot make the room alone (the Cockpit, whose cards scroll).
    void setGivesWay(bool givesWay, bool lastOfAll = false)
    {
        m_givesWay = givesWay;
        m_givesWayLast = lastOfAll;
    }
    bool givesWay() const { return m_givesWay && m_autoPlaced; }

    // The smallest frame that still shows all of the content: the placement minimum, raised to
    // what the layout needs at that width.
    QSize leastSize() const;
    // How small the application may make the panel to make room: its minimum size, or less for
    // a panel whose content scrolls (its minimum is then lowered as far as it is placed).
    virtual QSize placementMinimum() const { return minimumSize(); }
    // The least height that shows all of the content at a width (wrapping content needs less
    // when wider).
    int leastHeightForWidth(int width) const;

    // Where the panel is moved, collapsed and closed, in screen coordinates: its children marked
    // with titleStripProperty (a title bar), else the band along its top. None for a panel that
    // lets clicks through.
    static constexpr const char* titleStripProperty = "kestrelonTitleStrip";
    QRegion titleStrip() const;
    // What must stay in sight when another panel has to cover part of this one: the title
    // strip and every control (buttons, text inputs, sliders, combo boxes), in screen
    // coordinates. None for a panel that lets clicks through.
    virtual QRegion controlsRegion() const;

signals:
    void moved();
    void resized();
    void dragEnded();

protected:
    // Another of the application's panels was just placed at `frame` while this one shows: a
    // panel that can give way (a strip that keeps its row) does so here.
    virtual void otherPanelPlaced(const QRect& frame) { Q_UNUSED(frame); }
    // A panel went away or shrank: one that gave up room for others may take it back here.
    virtual void roomFreed() {}

    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    // Says the window's kind to the window system again. Also run before the panel is first
    // shown: from the constructor, a subclass's canBecomeKey() is not the one called.
    void applyFlags();

private:
    void stopFade();
    void raisePanelsStayingAbove();
    // Places the panel from `start` (its wanted frame, or where it stands).
    void placeClearOfOthersFrom(const QRect& start);
    // Sets a frame the placement chose, below the minimum size where the placement minimum allows.
    void setPlacedGeometry(const QRect& frame);
    // Once the events of the moment are handled, the panels the application placed take back
    // room that was freed, the first placed first.
    static void giveRoomBackSoon();
    static void giveRoomBack();
    // Where every other place would cover something: the one that covers no title strip of the
    // others (nor lies under a panel kept above the rest), then no control, then least of them.
    QRect leastCoveringPlace(const QRegion& alsoAvoid = {}) const;

    PanelHints::Hints floatingHints() const;
    void applyShape();
    void applyOpacity(double alpha);

    PanelHints::Hints m_hints;
    bool m_belowFrontWindows = false;
    bool m_popover = false;
    QRegion m_shape;
    QRegion m_coveredByWindowsAbove;
    bool m_ignoresMouse = false;
    bool m_placeWhenShown = false;
    bool m_autoPlaced = false;
    QRect m_wanted;
    quint64 m_placedOrder = 0;
    bool m_placing = false;
    bool m_givesWay = false;
    bool m_givesWayLast = false;
    bool m_staysAbove = false;
    double m_alpha = 1.0;
    QPointer<QVariantAnimation> m_fade;
};

} // namespace platform::panels
