// The floating widget windows share one look: the widget-window kit's title bar with the
// feature's own name, its colours and fonts from the widget's configuration (with the kit's
// colour parser), and a collapsed state that outlives the window. Drawn on a 1366x768 screen.
#include "../shell/PrivateHome.h"
#include "ActionItemStore.h"
#include "ActionItemsCanvasView.h"
#include "ActionItemsWindowController.h"
#include "BrandPalette.h"
#include "CalloutComposerCanvasView.h"
#include "CalloutComposerWindow.h"
#include "CoachWindowController.h"
#include "HUDPanel.h"
#include "HUDTestSupport.h"
#include "HUDWidgetKit.h"
#include "QuestionQueueCanvasView.h"
#include "QuestionQueueWindowController.h"
#include "SentimentWindowController.h"
#include "panels/Panel.h"
#include "panels/ResizeGrip.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QTemporaryFile>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <memory>

namespace {

// One window of a kind, built as the application builds it, with a way to apply a new
// configuration of its widget.
struct Built
{
    std::shared_ptr<QObject> owner;
    QWidget* window = nullptr;
    QWidget* canvas = nullptr;
    HUDDragHandle* handle = nullptr;
    std::function<void(const WidgetInfo&)> apply;
};

Built build(const QString& kind, const WidgetInfo& widget)
{
    Built b;
    if (kind == QLatin1String("callout_composer")) {
        auto window = std::make_shared<CalloutComposerWindow>(widget);
        b = {window, window.get(), window->canvas(), window->canvas()->dragHandle(),
             [c = window->canvas()](const WidgetInfo& w) { c->applyWidgetConfig(w); }};
    } else if (kind == QLatin1String("action_items")) {
        auto window = std::make_shared<ActionItemsWindow>(widget);
        b = {window, window->window(), window->canvas(), window->canvas()->dragHandle(),
             [c = window->canvas()](const WidgetInfo& w) { c->applyWidgetConfig(w); }};
    } else if (kind == QLatin1String("sentiment")) {
        auto window = std::make_shared<SentimentWindow>(widget);
        b = {window, window->panel(), window->canvas(), window->canvas()->dragHandle(),
             [c = window->canvas()](const WidgetInfo& w) { c->applyWidget(w); }};
    } else if (kind == QLatin1String("question_queue")) {
        auto window = std::make_shared<QuestionQueueWindow>(widget);
        b = {window, window->window(), window->canvas(), window->canvas()->dragHandle(),
             [c = window->canvas()](const WidgetInfo& w) { c->applyWidgetConfig(w); }};
    } else if (kind == QLatin1String("coach")) {
        auto window = std::make_shared<CoachWindow>(widget);
        b = {window, window->panel(), window->canvas(), window->canvas()->dragHandle(),
             [c = window->canvas()](const WidgetInfo& w) { c->applyWidgetConfig(w); }};
    }
    return b;
}

WidgetConfig config(const QString& bg, const QString& scale)
{
    return WidgetConfig{{QStringLiteral("bg_color"), JSONValue::string(bg)},
                        {QStringLiteral("font_scale"), JSONValue::string(scale)}};
}

void show(const Built& b)
{
    if (auto* panel = qobject_cast<platform::panels::Panel*>(b.window))
        panel->setAlphaValue(1.0);
    b.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(b.window, 30000));
    QCoreApplication::processEvents(); // the title bar restores its state on the next turn
}

} // namespace

class TestWidgetWindowsLook : public QObject
{
    Q_OBJECT
    PrivateHome m_home;

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::primaryScreen()->size(), QSize(1366, 768));
        platform::panels::Panel::setAnimationsEnabled(false);
        HUDDragHandle::setAnimationsEnabled(false);
    }
    void init() { PrivateHome::clearDefaults(); }

    void oneLook_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("title");
        QTest::newRow("callout composer") << "callout_composer"
                                          << "Callout Composer";
        QTest::newRow("action items") << "action_items"
                                      << "Action Items";
        QTest::newRow("room vibe") << "sentiment"
                                   << "Room Vibe";
        QTest::newRow("question queue") << "question_queue"
                                        << "Question Queue";
        QTest::newRow("coach") << "coach"
                               << "Coach";
    }
    void oneLook()
    {
        QFETCH(QString, kind);
        QFETCH(QString, title);
        const WidgetInfo widget =
            hudWidget(kind + QStringLiteral("-1"), kind, 0.45, config("#203040", "1.5"));
        {
            const Built b = build(kind, widget);
            QVERIFY(b.handle);
            show(b);

            // The feature's own name, in the kit's title style, scaled by the widget.
            QCOMPARE(b.handle->titleLabel()->text(), title);
            QCOMPARE(b.handle->titleLabel()->palette().color(QPalette::WindowText), HUDColors::titleAmber());
            QCOMPARE(b.handle->titleLabel()->font().pixelSize(), 18);
            QVERIFY(b.handle->isVisibleTo(b.window));
            QCOMPARE(hudChromeColor(b.canvas), QColor(0x20, 0x30, 0x40));

            // Colours the kit refuses leave the brand card.
            for (const QString& refused : {QStringLiteral("#FFF"), QStringLiteral("red")}) {
                WidgetInfo other = widget;
                other.config = config(refused, "1");
                b.apply(other);
                QCOMPARE(hudChromeColor(b.canvas), BrandPalette::brandCard());
            }
            WidgetInfo plain = widget;
            plain.config = config("#203040", "1");
            b.apply(plain);
            QTest::qWait(50); // laid out again
            saveHUDScreenshot(b.window->grab().toImage(), QStringLiteral("look-") + kind);

            // Collapsed to its title bar...
            const int expanded = b.window->height();
            b.handle->collapseButton()->click();
            QVERIFY(b.handle->collapsed());
            QTRY_VERIFY(b.window->height() < 60);
            saveHUDScreenshot(b.window->grab().toImage(),
                              QStringLiteral("look-") + kind + QStringLiteral("-collapsed"));
            QCOMPARE(int(platform::UserDefaults::standard().doubleForKey(
                         HUDDragHandle::expandedHeightKey(widget.id))),
                     expanded);
        }
        // ...it comes back collapsed as a new window of the widget (a restart), and expands to the
        // height it had.
        const Built again = build(kind, widget);
        show(again);
        QTRY_VERIFY(again.handle->collapsed());
        QVERIFY(again.window->height() < 60);
        again.handle->collapseButton()->click();
        QVERIFY(!again.handle->collapsed());
        QTRY_VERIFY(again.window->height() > 100);
    }

    // At every font scale the title bar holds its whole title below the grip, clear of its
    // buttons and of the content below it, also when collapsed.
    void theTitleBarHoldsItsTitleAtEveryFontScale_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("scale");
        for (const char* kind : {"callout_composer", "action_items", "sentiment", "question_queue", "coach"})
            for (const char* scale : {"1", "1.5", "2"})
                QTest::newRow(
                    qPrintable(QStringLiteral("%1 at %2").arg(QLatin1String(kind), QLatin1String(scale))))
                    << QString::fromLatin1(kind) << QString::fromLatin1(scale);
    }
    void theTitleBarHoldsItsTitleAtEveryFontScale()
    {
        QFETCH(QString, kind);
        QFETCH(QString, scale);
        const WidgetInfo widget =
            hudWidget(kind + QStringLiteral("-scaled"), kind, 0.3, config("#203040", scale));
        const Built b = build(kind, widget);
        QVERIFY(b.handle);
        show(b);
        QTest::qWait(50); // laid out
        HUDDragHandle* handle = b.handle;
        QLabel* title = handle->titleLabel();
        const QRect titleRect = title->geometry();
        const int gripBottom = 10; // the grip bar's lower edge
        QVERIFY2(titleRect.top() >= gripBottom,
                 qPrintable(QStringLiteral("title at %1 over the grip").arg(titleRect.top())));
        QVERIFY(titleRect.bottom() < handle->height());
        QVERIFY(titleRect.height() >= title->sizeHint().height());
        QVERIFY(titleRect.width() >= title->sizeHint().width());
        QVERIFY(!titleRect.intersects(handle->collapseButton()->geometry()));
        const QRect inWindow(handle->mapTo(b.window, QPoint(0, 0)), handle->size());
        QVERIFY(b.window->rect().contains(inWindow));
        // Nothing laid out beside the bar reaches into it.
        for (QWidget* sibling : handle->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (sibling != handle && sibling->isVisibleTo(b.window) && !sibling->isWindow())
                QVERIFY2(
                    !sibling->geometry().intersects(handle->geometry()),
                    qPrintable(sibling->metaObject()->className() + QStringLiteral(" over the title bar")));
        if (scale == QLatin1String("2"))
            saveHUDScreenshot(b.window->grab().toImage(),
                              QStringLiteral("look-") + kind + QStringLiteral("-scale-2"));

        const int expanded = b.window->height();
        handle->collapseButton()->click();
        QTRY_VERIFY(b.window->height() < expanded);
        QVERIFY2(b.window->height() > inWindow.bottom(),
                 qPrintable(QStringLiteral("collapsed to %1, the bar ends at %2")
                                .arg(b.window->height())
                                .arg(inWindow.bottom() + 1)));
        // Nothing of the content is left over the collapsed bar.
        for (QWidget* other : b.window->findChildren<QWidget*>())
            if (other->isVisibleTo(b.window) && other != handle && !other->isAncestorOf(handle) &&
                !handle->isAncestorOf(other) && !qobject_cast<platform::panels::ResizeGrip*>(other))
                QVERIFY2(
                    !QRect(other->mapTo(b.window, QPoint(0, 0)), other->size()).intersects(inWindow),
                    qPrintable(other->metaObject()->className() + QStringLiteral(" over the collapsed bar")));
        if (scale == QLatin1String("2"))
            saveHUDScreenshot(b.window->grab().toImage(),
                              QStringLiteral("look-") + kind + QStringLiteral("-scale-2-collapsed"));
    }

    // Larger type makes the composer taller than its smallest size: the window grows with its
    // content (on the screen), every row at its own height, the last row inside the window. Made
    // smaller, its content scrolls below the title bar.
    void theComposerFitsItsContentAtEveryFontScale_data()
    {
        QTest::addColumn<QString>("scale");
        for (const char* scale : {"1", "1.5", "2"})
            QTest::newRow(scale) << QString::fromLatin1(scale);
    }
    void theComposerFitsItsContentAtEveryFontScale()
    {
        QFETCH(QString, scale);
        platform::UserDefaults::standard().setValue(QStringLiteral("kestrelon.composer.recentEmojis"),
                                                    QByteArray(R"(["👍","🎉"])"));
        WidgetInfo widget = hudWidget(QStringLiteral("composer-fit"), QStringLiteral("callout_composer"), 0.2,
                                      config("#203040", scale));
        widget.size = {0.25, 0.3}; // asks for less than the content needs
        CalloutComposerWindow window(widget);
        window.setAlphaValue(1.0);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 30000));
        QTest::qWait(50); // laid out

        CalloutComposerCanvasView* canvas = window.canvas();
        QVERIFY(canvas->recentsTitleLabel()->isVisible());
        QVERIFY(window.height() >= canvas->minimumSizeHint().height());
        QVERIFY(window.minimumHeight() >= canvas->minimumSizeHint().height());
        QVERIFY(window.minimumHeight() >= int(CalloutComposerWindow::minHeight));
        QVERIFY(window.geometry().bottom() < 768);
        QVERIFY(window.geometry().right() < 1366);
        for (QWidget* child : canvas->findChildren<QWidget*>()) {
            // What the layout may give it at least: a set minimum, else the widget's own hint.
            const int least =
                child->minimumHeight() > 0 ? child->minimumHeight() : child->minimumSizeHint().height();
            // The title bar places its buttons itself, the text view its own parts.
            if (!child->isVisibleTo(&window) || least <= 0 || child->parentWidget() == canvas->textView() ||
                canvas->dragHandle()->isAncestorOf(child))
                continue;
            QVERIFY2(child->height() >= least,
                     qPrintable(child->metaObject()->className() +
                                QStringLiteral(" squeezed: %1 < %2 in ").arg(child->height()).arg(least) +
                                child->parentWidget()->metaObject()->className()));
            // Nor is any text cut at the side (the slot names, the buttons' titles).
            const int leastWidth =
                child->minimumWidth() > 0 ? child->minimumWidth() : child->minimumSizeHint().width();
            QVERIFY2(child->width() >= leastWidth,
                     qPrintable(child->metaObject()->className() +
                                QStringLiteral(" narrowed: %1 < %2 in ").arg(child->width()).arg(leastWidth) +
                                child->parentWidget()->metaObject()->className()));
        }
        // Nothing the composer arranges lies over its neighbour.
        QWidget* content = canvas->content();
        QList<QWidget*> arranged;
        for (QWidget* child : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (child->isVisibleTo(&window) && !child->isWindow())
                arranged << child;
        for (qsizetype i = 0; i < arranged.size(); ++i)
            for (qsizetype j = i + 1; j < arranged.size(); ++j)
                QVERIFY2(!arranged[i]->geometry().intersects(arranged[j]->geometry()),
                         qPrintable(QStringLiteral("%1 over %2")
                                        .arg(arranged[i]->metaObject()->className(),
                                             arranged[j]->metaObject()->className())));
        const QRect clear(canvas->clearButton()->mapTo(&window, QPoint(0, 0)), canvas->clearButton()->size());
        QVERIFY(window.rect().contains(clear));
        saveHUDScreenshot(window.grab().toImage(), QStringLiteral("look-callout_composer-scale-") + scale);

        // The small texts follow the scale with the rest.
        const double factor = scale.toDouble();
        QCOMPARE(canvas->recentsTitleLabel()->fontInfo().pixelSize(), int(std::lround(11 * factor)));
        for (QWidget* small : std::initializer_list<QWidget*>{
                 canvas->slotCheckboxes().first(), canvas->slotCheckboxes().last(), canvas->clearButton(),
                 canvas->pasteImageButton()})
            QCOMPARE(small->fontInfo().pixelSize(), int(std::lround(12 * factor)));

        // Made as small as it goes (beside other panels at large type) it keeps its title bar,
        // and its content scrolls: the text field and the last buttons are reached.
        QCOMPARE(window.minimumHeight(), int(CalloutComposerWindow::minHeight));
        window.resize(window.width(), window.minimumHeight());
        QTRY_COMPARE(window.height(), int(CalloutComposerWindow::minHeight));
        QCoreApplication::processEvents();
        QVERIFY(canvas->dragHandle()->isVisible() && canvas->dragHandle()->y() >= 0);
        QScrollArea* scroll = canvas->contentScroll();
        for (QWidget* control : std::initializer_list<QWidget*>{canvas->textView(), canvas->clearButton()}) {
            // Its whole frame scrolled into view (a text field alone would bring only its cursor).
            const QRect frame(control->mapTo(scroll->widget(), QPoint(0, 0)), control->size());
            QScrollBar* bar = scroll->verticalScrollBar();
            bar->setValue(std::min(frame.top(), frame.y() + frame.height() - scroll->viewport()->height()));
            QCoreApplication::processEvents();
            const QRect inView(control->mapTo(scroll->viewport(), QPoint(0, 0)), control->size());
            QVERIFY2(scroll->viewport()->rect().contains(inView),
                     qPrintable(control->metaObject()->className() + QStringLiteral(" out of reach")));
        }
        if (scale == QLatin1String("2"))
            saveHUDScreenshot(window.grab().toImage(), QStringLiteral("look-callout_composer-scale-2-least"));
    }

    // The action-item window asked for less than its content needs: at any type size it grows,
    // every row at its height (wrapped text included) and clear of the next.
    void theActionItemsWindowFitsItsContentAtEveryFontScale_data()
    {
        QTest::addColumn<QString>("scale");
        for (const char* scale : {"1", "1.5", "2"})
            QTest::newRow(scale) << QString::fromLatin1(scale);
    }
    void theActionItemsWindowFitsItsContentAtEveryFontScale()
    {
        QFETCH(QString, scale);
        WidgetInfo widget = hudWidget(QStringLiteral("action-items-fit"), QStringLiteral("action_items"), 0.2,
                                      config("#203040", scale));
        widget.size = {0.5, 0.2};
        ActionItemsWindow window(widget);
        HUDPanel* panel = window.window();
        panel->setAlphaValue(1.0);
        panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(panel, 30000));
        QTest::qWait(50); // laid out

        ActionItemsCanvasView* canvas = window.canvas();
        QVERIFY(panel->geometry().bottom() < 768);
        // The rows stacked with the input field: title bar, subtitle, field, buttons, list.
        QWidget* rows = canvas->inputField()->parentWidget();
        QList<QWidget*> stacked;
        for (QWidget* child : rows->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (child->isVisibleTo(panel) && !child->isWindow())
                stacked << child;
        QVERIFY(stacked.size() > 3);
        for (QWidget* child : stacked) {
            int least =
                child->minimumHeight() > 0 ? child->minimumHeight() : child->minimumSizeHint().height();
            if (child->hasHeightForWidth())
                least = std::max(least, child->heightForWidth(child->width()));
            QVERIFY2(child->height() >= least,
                     qPrintable(child->metaObject()->className() +
                                QStringLiteral(" squeezed: %1 < %2").arg(child->height()).arg(least)));
        }
        for (qsizetype i = 0; i < stacked.size(); ++i)
            for (qsizetype j = i + 1; j < stacked.size(); ++j)
                QVERIFY2(!stacked[i]->geometry().intersects(stacked[j]->geometry()),
                         qPrintable(QStringLiteral("%1 over %2")
                                        .arg(stacked[i]->metaObject()->className(),
                                             stacked[j]->metaObject()->className())));
        saveHUDScreenshot(panel->grab().toImage(), QStringLiteral("look-action_items-fit-scale-") + scale);
    }
};

// A 1366x768 screen, the smallest laptop screen the windows must suit.
int main(int argc, char** argv)
{
    QTemporaryFile screens;
    if (!screens.open())
        return 1;
    screens.write(R"({"screens":[{"name":"test","x":0,"y":0,"width":1366,"height":768,)"
                  R"("logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})");
    screens.flush();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(screens.fileName()));
    QApplication app(argc, argv);
    TestWidgetWindowsLook test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_widget_windows_look.moc"
