// The HUD widget window kit: hex colours, the per-widget font and background from the
// configuration (strings only), the title bar's collapse with its stored state, the pill and
// the input's focus border.
#include "../hud/HUDTestSupport.h"
#include "../shell/PrivateHome.h"
#include "BrandPalette.h"
#include "HUDPanel.h"
#include "HUDWidgetKit.h"
#include "core/UserDefaults.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

// Checks the HUD kit from two sides: colour, font and background lookups run on table rows or
// literal settings, while the title bar, pill and input are placed in windows and read back as
// sizes, geometry and colours. Settings go in as a WidgetInfo built by configured(), the same road
// for fonts, backgrounds and the title bar. Collapse state passes from one window to the next
// through the standard user defaults, so each test has to start with them cleared. The declaration
// here lets an optional colour be stored in a QTest data column.
Q_DECLARE_METATYPE(std::optional<QColor>)

namespace {

// The id is the same on each call, so handles set up from separate calls share the stored collapse
// keys, which are built from that id.
WidgetInfo configured(WidgetConfig config)
{
    return hudWidget(QStringLiteral("kit-widget"), QStringLiteral("question_queue"), 0.3, std::move(config));
}

} // namespace

// One object serves the whole run, so m_home exists before the first slot is called and lasts
// until the final one has ended.
class TestHUDWidgetKit : public QObject
{
    Q_OBJECT
    PrivateHome m_home;

private slots:
    // Qt calls this before each test function and each data row, so a collapse state stored by one
    // test cannot make the next window open collapsed.
    void init() { PrivateHome::clearDefaults(); }

    void hexColours_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QColor>>("expected");
        const QColor amber(245, 166, 35);
        QTest::newRow("hash") << "#F5A623" << std::optional(amber);
        QTest::newRow("bare") << "F5A623" << std::optional(amber);
        QTest::newRow("lower, spaces and newline") << "  #f5a623 \n" << std::optional(amber);
        // With eight digits the last two are the alpha, 80 hex being 128. Qt's own eight-digit
        // form puts alpha first, so QColor's parser would read this text as another colour.
        QTest::newRow("alpha") << "#F5A62380" << std::optional(QColor(245, 166, 35, 128));
        // Near misses that must give no colour at all. "-5A623" and "0x1234" are six characters
        // long, so a length check followed by a lenient number parse would let them through.
        const std::optional<QColor> none;
        for (const char* bad : {"#FFF", "#F5A6230", "##F5A623", "#GG0000", "", "#12GG56", "-5A623", "0x1234",
                                "+F5A623", "#F5 A623"})
            QTest::newRow(bad) << QString::fromLatin1(bad) << none;
    }
    void hexColours()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QColor>, expected);
        const auto colour = colorFromKestrelonHex(text);
        // Presence is compared first and a mismatch ends the test, so the colour is dereferenced
        // below only when it exists. The comparison there takes in alpha as well.
        QCOMPARE(colour.has_value(), expected.has_value());
        if (expected)
            QCOMPARE(colour->rgba(), expected->rgba());
    }

    // Each row starts from 12 pixels. The scale is held between 0.5 and 2, so 3 gives 24 and 0.25
    // gives 6, and a setting that cannot be used counts as scale 1 and leaves 12.
    void fontScale_data()
    {
        QTest::addColumn<WidgetConfig>("config");
        QTest::addColumn<int>("pixels");
        const auto scale = [](JSONValue v) { return WidgetConfig{{QStringLiteral("font_scale"), v}}; };
        QTest::newRow("1.5") << scale(JSONValue::string("1.5")) << 18;
        QTest::newRow("3 clamps to 2") << scale(JSONValue::string("3")) << 24;
        QTest::newRow("0.25 clamps to 0.5") << scale(JSONValue::string("0.25")) << 6;
        QTest::newRow("a word") << scale(JSONValue::string("large")) << 12;
        // The scale is not trimmed, unlike the hex colours: one leading space discards it and
        // leaves 12 where "1.5" gives 18.
        QTest::newRow("leading space") << scale(JSONValue::string(" 1.5")) << 12;
        QTest::newRow("unit suffix") << scale(JSONValue::string("1.5x")) << 12;
        QTest::newRow("a number is no string") << scale(JSONValue::number(1.5)) << 12;
        // Many number parsers accept "nan" and "inf" as doubles, and a clamped infinity would give
        // 24. Expecting 12 for both means that a value which is not finite counts as no scale.
        QTest::newRow("nan") << scale(JSONValue::string("nan")) << 12;
        QTest::newRow("inf") << scale(JSONValue::string("inf")) << 12;
        QTest::newRow("absent") << WidgetConfig{} << 12;
    }
    void fontScale()
    {
        QFETCH(WidgetConfig, config);
        QFETCH(int, pixels);
        // pixelSize() is -1 for a font set in points, so a match also shows that the size was set
        // in pixels.
        QCOMPARE(hudFont(configured(config), 12, QFont::Bold, false).pixelSize(), pixels);
    }

    void fontFamilyAndBackground()
    {
        const QString installed = QStringLiteral("Liberation Serif");
        // Without this face installed the named font could not be told from the fallback, so the
        // test stops here with a clear reason.
        QVERIFY(QFontDatabase::hasFamily(installed));
        const QFont named =
            hudFont(configured({{QStringLiteral("font_family"), JSONValue::string(installed)}}), 12,
                    QFont::Bold, false);
        QCOMPARE(named.family(), installed);
        QCOMPARE(named.weight(), QFont::Bold);
        const QFont unknown = hudFont(
            configured({{QStringLiteral("font_family"), JSONValue::string(QStringLiteral("No Such Face"))}}),
            12, QFont::Normal, false);
        // The fallback is compared with what hudSystemFont() gives and not with a literal name,
        // since the system face can differ between machines.
        QCOMPARE(unknown.family(), hudSystemFont(12).family());

        QCOMPARE(hudBackgroundColor(configured({{QStringLiteral("bg_color"), JSONValue::string("#102030")}}))
                     ->rgb(),
                 QColor(0x10, 0x20, 0x30).rgb());
        QVERIFY(
            !hudBackgroundColor(configured({{QStringLiteral("bg_color"), JSONValue::string("teal-ish")}})));
        // This number has the same value as the accepted string "#102030", so its type alone is
        // the reason it gives no colour.
        QVERIFY(!hudBackgroundColor(configured({{QStringLiteral("bg_color"), JSONValue::number(0x102030)}})));
        QVERIFY(!hudBackgroundColor(configured({})));
    }

    void collapseKeepsTheTopEdgeAndComesBackAfterARelaunch()
    {
        // Without animation the final geometry can be read as soon as a toggle returns.
        HUDDragHandle::setAnimationsEnabled(false);
        const WidgetInfo widget = configured({});
        {
            HUDPanel panel;
            auto* stack = new QVBoxLayout(&panel);
            stack->setContentsMargins(0, 0, 0, 0); // the bar at the top: collapsed, the window is 32
            auto* handle = new HUDDragHandle(QStringLiteral("Question Queue"));
            auto* body = new QLabel(QStringLiteral("body"));
            stack->addWidget(handle);
            stack->addWidget(body);
            panel.setGeometry(100, 200, 300, 400);
            panel.show();
            handle->applyConfig(widget);
            QCoreApplication::processEvents(); // the deferred restore: nothing stored yet
            QVERIFY(!handle->collapsed());

            handle->toggleCollapseClicked();
            // Only the height changes, from 400 to 32; the left edge, top edge and width stay as
            // they were.
            QCOMPARE(panel.geometry(), QRect(100, 200, 300, 32));
            QVERIFY(body->isHidden());
            QCOMPARE(handle->collapseButton()->toolTip(), QStringLiteral("Expand widget"));
            handle->toggleCollapseClicked();
            QCOMPARE(panel.geometry(), QRect(100, 200, 300, 400));
            QVERIFY(!body->isHidden());

            // The height to come back to is the one at the moment of collapsing, so 450 has to
            // replace the 400 of the first round.
            panel.resize(300, 450);
            handle->toggleCollapseClicked();
            auto& defaults = platform::UserDefaults::standard();
            QCOMPARE(defaults.boolForKey(HUDDragHandle::collapsedKey(widget.id)), true);
            QCOMPARE(defaults.doubleForKey(HUDDragHandle::expandedHeightKey(widget.id)), 450.0);
        }
        // A new window for the same widget (as after a relaunch) opens collapsed and expands to 450.
        HUDPanel panel;
        auto* stack = new QVBoxLayout(&panel);
        stack->setContentsMargins(0, 0, 0, 0);
        auto* handle = new HUDDragHandle(QStringLiteral("Question Queue"));
        stack->addWidget(handle);
        // 250 is neither 32 nor 450, so the heights checked below cannot be left over from this
        // call.
        panel.setGeometry(100, 200, 300, 250);
        panel.show();
        handle->applyConfig(widget);
        // The stored state is applied from the event loop, so checking before this call would
        // still find the bar expanded.
        QCoreApplication::processEvents();
        QVERIFY(handle->collapsed());
        QCOMPARE(panel.height(), 32);
        handle->toggleCollapseClicked();
        QCOMPARE(panel.height(), 450);
    }

    void expandingWithoutAStoredHeightGives300AndAHandleOutsideAStackStillResizes()
    {
        HUDDragHandle::setAnimationsEnabled(false);
        HUDPanel panel;
        auto* handle = new HUDDragHandle(QStringLiteral("T"), &panel);
        auto* sibling = new QLabel(QStringLiteral("stays"), &panel);
        panel.setGeometry(0, 0, 200, 20);
        panel.show();
        handle->applyCollapsed(true, false);
        // The panel grows here, from 20 to 32: the collapsed height is a fixed size and not an
        // upper limit.
        QCOMPARE(panel.height(), 32);
        QVERIFY(!sibling->isHidden()); // no stack: nothing hidden
        handle->applyCollapsed(false, false);
        QCOMPARE(panel.height(), 300);
        // Never configured: nothing is stored.
        handle->toggleCollapseClicked();
        // This handle never received a widget, so it has no id to build a key from. The check
        // counts on init() having emptied the defaults.
        QVERIFY(platform::UserDefaults::standard().allKeys().isEmpty());
    }

    // A larger font scale makes the title bar, the pill and the input taller, never cuts their text.
    void scaledTitlesKeepTheirLetters_data()
    {
        QTest::addColumn<QString>("scale");
        QTest::addColumn<bool>("taller");
        QTest::newRow("usual type keeps 28") << "1" << false;
        QTest::newRow("1.5") << "1.5" << true;
        QTest::newRow("2") << "2" << true;
    }
    void scaledTitlesKeepTheirLetters()
    {
        QFETCH(QString, scale);
        QFETCH(bool, taller);
        const WidgetInfo widget = configured({{QStringLiteral("font_scale"), JSONValue::string(scale)}});
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* handle = new HUDDragHandle(QStringLiteral("Question Queue"));
        auto* pill = new HUDPillButton(QStringLiteral("Send All"));
        auto* field = new HUDInputField;
        layout->addWidget(handle);
        layout->addWidget(pill);
        layout->addWidget(field);
        handle->applyConfig(widget);
        pill->setTitleFont(hudFont(widget, 12, QFont::Bold, false));
        window.resize(400, 200);
        window.show();
        QCoreApplication::processEvents();

        const QRect title = handle->titleLabel()->geometry();
        QVERIFY2(title.top() >= 10, qPrintable(QString::number(title.top()))); // below the grip
        // QRect::bottom() is the last row inside the rectangle, so being below the height means
        // the whole label fits in the bar.
        QVERIFY(title.bottom() < handle->height());
        QCOMPARE(handle->height() > 28, taller);
        const QFontMetrics metrics(pill->font());
        QVERIFY(pill->height() >= metrics.height() + 4);
        QCOMPARE(pill->height() > 28, taller);
        QCOMPARE(pill->sizeHint().height(), pill->height());
        field->setFont(hudFont(widget, 12, QFont::Normal, false));
        // A new font changes the size hint, but the layout gives the field its new height only
        // once posted events have run.
        QCoreApplication::processEvents();
        QVERIFY(field->height() >= QFontMetrics(field->font()).height() + 8);
        QCOMPARE(field->height() > 28, taller);
    }

    void closeShowsOnlyWithAnActionAndPillAndInputLook()
    {
        HUDDragHandle handle(QStringLiteral("T"));
        // isHidden() tells whether the button itself was hidden. isVisible() would be false either
        // way, because the handle is never shown.
        QVERIFY(handle.closeButton()->isHidden());
        handle.closeClicked(); // unset: nothing happens
        int closed = 0;
        handle.setOnClose([&] { ++closed; });
        QVERIFY(!handle.closeButton()->isHidden());
        handle.closeButton()->click();
        QCOMPARE(closed, 1);

        HUDPillButton pill(QStringLiteral("Add"));
        const QFontMetricsF metrics(pill.font());
        // The text width is rounded up before 28 is added, so an advance of 21.3 gives 22 + 28 =
        // 50 and no fraction of a letter is cut.
        QCOMPARE(pill.sizeHint(),
                 QSize(int(std::ceil(metrics.horizontalAdvance(QStringLiteral("Add")))) + 28, 28));
        QCOMPARE(pill.drawnOpacity(), 1.0);
        pill.setDown(true);
        QCOMPARE(pill.drawnOpacity(), 0.7);
        // Released before it is disabled, so the 0.4 below belongs to the disabled state alone.
        pill.setDown(false);
        pill.setEnabled(false);
        QCOMPARE(pill.drawnOpacity(), 0.4);

        HUDPanel panel;
        auto* field = new HUDInputField(&panel);
        auto* other = new QLineEdit(&panel);
        new QVBoxLayout(&panel);
        panel.layout()->addWidget(field);
        panel.layout()->addWidget(other);
        panel.makeKeyAndOrderFront();
        // A widget gets keyboard focus only in the active window, and the focus change may arrive
        // later, hence the retrying comparisons below.
        QApplication::setActiveWindow(&panel);
        field->setFocus();
        QTRY_COMPARE(field->borderColor(), HUDColors::titleAmber());
        other->setFocus();
        QTRY_COMPARE(field->borderColor().alpha(), 0);

        QWidget card;
        applyHUDChrome(&card, 12);
        QCOMPARE(hudChromeColor(&card), BrandPalette::brandCard());
        card.resize(80, 40);
        saveHUDScreenshot(card.grab().toImage(), QStringLiteral("hud-kit-card"));

        // Inside a window with a style sheet (as in the Cockpit) the field keeps its dark fill.
        QWidget styled;
        styled.setStyleSheet(QStringLiteral("QSplitter::handle { background: transparent; }"));
        applyHUDChrome(&styled, 12);
        auto* inside = new HUDInputField(&styled);
        inside->setGeometry(10, 10, 160, 28);
        styled.resize(180, 48);
        const QImage drawn = styled.grab().toImage();
        // Lightness runs from 0 to 255, so a usual light input background would be far above this
        // limit.
        QVERIFY(drawn.pixelColor(inside->geometry().center()).lightness() < 100);
    }
};

QTEST_MAIN(TestHUDWidgetKit)
#include "tst_widget_kit.moc"
