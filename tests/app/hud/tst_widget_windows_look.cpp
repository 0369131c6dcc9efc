// The floating widget windows share one look: the widget-window kit's title bar with the
// feature's own name, its colours and fonts from the widget's configuration (with the kit's
// colour parser), and a collapsed state that outlives the window. Drawn on a 1366x768 screen.
#include "../shell/PrivateHome.h"
#include "ActionItemStore.h"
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

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTemporaryFile>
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
    QVERIFY(QTest::qWaitForWindowExposed(b.window));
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
            QCOMPARE(
                int(platform::UserDefaults::standard().doubleForKey(HUDDragHandle::expandedHeightKey(widget.id))),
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
