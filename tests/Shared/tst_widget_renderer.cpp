#include "WidgetContentText.h"
#include "WidgetRenderer.h"
#include "WidgetStyle.h"
#include "graphics/Bitmap.h"
#include "graphics/PainterCanvas.h"
#include "graphics/RecordingCanvas.h"

#include <QTest>
#include <cmath>
#include <limits>

using platform::RecordingCanvas;

namespace {

WidgetInfo makeWidget(const QString& kind, double x, double y, double w, double h, WidgetConfig config = {})
{
    WidgetInfo widget;
    widget.id = QStringLiteral("id-") + kind;
    widget.kind = kind;
    widget.name = QStringLiteral("Widget");
    widget.enabled = true;
    widget.position = {x, y};
    widget.size = {w, h};
    if (!config.isEmpty())
        widget.config = std::move(config);
    return widget;
}

const QRectF kBounds(0, 0, 1280, 720);

// Sets a recognisable state so a call that leaks state changes shows.
void dirtyState(platform::Canvas& canvas)
{
    canvas.setFillColor(QColor(1, 2, 3));
    canvas.setStrokeColor(QColor(4, 5, 6));
    canvas.setLineWidth(3);
    canvas.translate(7, 8);
    canvas.clipToRect(QRectF(0, 0, 1000, 600));
}

} // namespace

class WidgetRendererTest : public QObject
{
    Q_OBJECT
private slots:
    void placement();
    void sizeThreshold_data();
    void sizeThreshold();
    void kindsThatDrawNothing_data();
    void kindsThatDrawNothing();
    void exactKindMatching();
    void stateRestoredAfterEveryCall_data();
    void stateRestoredAfterEveryCall();
    void hitRectsKeptAndOnlyFromInteractiveVariant();
    void hardStopTextsKeepClearOfTheButtons_data();
    void hardStopTextsKeepClearOfTheButtons();
    void sideBySideButtonsKeepAGapThatGrowsWithThem_data();
    void sideBySideButtonsKeepAGapThatGrowsWithThem();
    void localTimeTextsStayInsideANarrowCard();
    void hudCardTextsStayWholeAtEveryFontScale_data();
    void hudCardTextsStayWholeAtEveryFontScale();
    void genericCardLayout();
    void contentText_data();
    void contentText();
    void rendersIntoImageTopDown();
    void drawsIntoWrappedFrame();
    void hostileInputsDoNotCrash_data();
    void hostileInputsDoNotCrash();
    void drawsABoundedNumberOfWidgets();
};

// A configuration of five thousand widgets draws what the first kMaximumDrawnWidgets draw.
void WidgetRendererTest::drawsABoundedNumberOfWidgets()
{
    std::vector<WidgetInfo> widgets;
    for (int i = 0; i < 5000; ++i)
        widgets.push_back(makeWidget(QStringLiteral("unknown"), 0.1, 0.1, 0.3, 0.2));
    RecordingCanvas all(kBounds.size());
    drawWidgets(widgets, all);
    RecordingCanvas bounded(kBounds.size());
    drawWidgets(std::vector<WidgetInfo>(widgets.begin(), widgets.begin() + kMaximumDrawnWidgets), bounded);
    QVERIFY(!bounded.ops().empty());
    QCOMPARE(all.ops().size(), bounded.ops().size());

    widgets[1].enabled = false;
    QCOMPARE(limitDrawnWidgets(widgets), std::size_t(5000 - kMaximumDrawnWidgets - 1));
    QCOMPARE(widgets.size(), kMaximumDrawnWidgets + 1); // the disabled one stays in its place
    QVERIFY(!widgets[1].enabled);
}

void WidgetRendererTest::placement()
{
    const auto rect = widgetRect(makeWidget(QStringLiteral("x"), 0, 0, 0.5, 0.25), kBounds);
    QVERIFY(rect);
    QCOMPARE(*rect, QRectF(0, 540, 640, 180));
    // Offset bounds: the rectangle moves with them.
    QCOMPARE(*widgetRect(makeWidget(QStringLiteral("x"), 0.5, 0.5, 0.25, 0.25), QRectF(100, 50, 400, 200)),
             QRectF(300, 100, 100, 50));

    RecordingCanvas canvas(kBounds.size());
    drawWidget(makeWidget(QStringLiteral("unknown"), 0, 0, 0.5, 0.25), canvas, kBounds);
    QVERIFY(!canvas.ops().empty());
    QCOMPARE(canvas.ops().front().rect, QRectF(1, 541, 638, 178)); // the card, inset by 1
}

void WidgetRendererTest::sizeThreshold_data()
{
    QTest::addColumn<QRectF>("bounds");
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("height");
    QTest::addColumn<bool>("drawn");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("w 3.84") << kBounds << 0.003 << 0.5 << false;
    QTest::newRow("w 5.12") << kBounds << 0.004 << 0.5 << true;
    QTest::newRow("h exactly 4") << QRectF(0, 0, 1280, 8) << 0.5 << 0.5 << false;
    QTest::newRow("h 4.8") << QRectF(0, 0, 1280, 8) << 0.5 << 0.6 << true;
    QTest::newRow("nan width") << kBounds << nan << 0.5 << false;
    QTest::newRow("nan height") << kBounds << 0.5 << nan << false;
    QTest::newRow("negative") << kBounds << -0.5 << 0.5 << false;
    QTest::newRow("zero") << kBounds << 0.0 << 0.0 << false;
    QTest::newRow("empty bounds") << QRectF() << 0.5 << 0.5 << false;
}

void WidgetRendererTest::sizeThreshold()
{
    QFETCH(QRectF, bounds);
    QFETCH(double, width);
    QFETCH(double, height);
    QFETCH(bool, drawn);
    RecordingCanvas canvas(kBounds.size());
    dirtyState(canvas);
    const auto before = canvas.gState();
    std::vector<HitRect> hits;
    drawWidget(makeWidget(QStringLiteral("unknown"), 0, 0, width, height), canvas, bounds, true, hits,
               nullptr);
    QCOMPARE(!canvas.ops().empty(), drawn);
    QVERIFY(canvas.gState() == before);
    QCOMPARE(canvas.gStateDepth(), 0);
}

void WidgetRendererTest::kindsThatDrawNothing_data()
{
    QTest::addColumn<QString>("kind");
    for (const char* kind : {"callout_composer", "action_items", "coach", "live_captions"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

void WidgetRendererTest::kindsThatDrawNothing()
{
    QFETCH(QString, kind);
    const WidgetInfo widget = makeWidget(kind, 0.1, 0.1, 0.3, 0.3);
    RecordingCanvas canvas(kBounds.size());
    std::vector<HitRect> hits;
    drawWidget(widget, canvas, kBounds);
    drawWidget(widget, canvas, kBounds, true, hits);
    const AIPromptState state(QStringLiteral("typed"), AIResponseState::idle(), true, false, false,
                              std::nullopt, false);
    drawWidget(widget, canvas, kBounds, true, hits, &state);
    QVERIFY(canvas.ops().empty());
    QVERIFY(hits.empty());
    QCOMPARE(canvas.gStateDepth(), 0);
}

void WidgetRendererTest::exactKindMatching()
{
    RecordingCanvas lower(kBounds.size());
    drawWidget(makeWidget(QStringLiteral("coach"), 0, 0, 0.5, 0.5), lower, kBounds);
    QVERIFY(lower.ops().empty());
    // Any other spelling is an unknown kind: the generic card, headed by the kind in capitals.
    for (const QString& kind : {QStringLiteral("Coach"), QStringLiteral("coach "), QStringLiteral("COACH")}) {
        RecordingCanvas canvas(kBounds.size());
        drawWidget(makeWidget(kind, 0, 0, 0.5, 0.5), canvas, kBounds);
        QVERIFY2(!canvas.texts().isEmpty(), qPrintable(kind));
        QCOMPARE(canvas.texts().first(), kind.toUpper());
    }
}

void WidgetRendererTest::stateRestoredAfterEveryCall_data()
{
    QTest::addColumn<QString>("kind");
    for (const char* kind : {"name_card", "social_handle", "time", "weather", "stock_quote", "company_logo",
                             "qr_code", "callout", "calendar_peek", "question_queue", "hard_stop", "pomodoro",
                             "agenda", "ai_prompt", "coach", "something_else"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

void WidgetRendererTest::stateRestoredAfterEveryCall()
{
    QFETCH(QString, kind);
    const WidgetInfo widget = makeWidget(kind, 0.1, 0.1, 0.4, 0.3);
    const AIPromptState state(QStringLiteral("typed"), AIResponseState::sending(), true, false, true,
                              std::nullopt, false);
    for (int variant = 0; variant < 3; ++variant) {
        RecordingCanvas canvas(kBounds.size());
        dirtyState(canvas);
        canvas.saveGState();
        const auto before = canvas.gState();
        std::vector<HitRect> hits;
        if (variant == 0)
            drawWidget(widget, canvas, kBounds);
        else if (variant == 1)
            drawWidget(widget, canvas, kBounds, true, hits);
        else
            drawWidget(widget, canvas, kBounds, true, hits, &state);
        QVERIFY(canvas.gState() == before);
        QCOMPARE(canvas.gStateDepth(), 1);
        // Everything the routine drew happened inside its own saved state.
        for (const auto& op : canvas.ops())
            QVERIFY(op.depth >= 2);
    }
}

void WidgetRendererTest::hitRectsKeptAndOnlyFromInteractiveVariant()
{
    // Rect (128, 432, 512, 216): pad 25.92 and buttons of 64.8 in the top-right corner, a quarter of
    // their size apart.
    const WidgetInfo widget = makeWidget(QStringLiteral("hard_stop"), 0.1, 0.1, 0.4, 0.3);
    const double pad = 0.12 * 216, b = 0.3 * 216;
    const QRectF plus(640 - pad - b, 648 - pad - b, b, b);
    const QRectF minus(plus.left() - b - b / 4, plus.top(), b, b);
    std::vector<HitRect> hits;
    hits.emplace_back(QRectF(1, 2, 3, 4), QStringLiteral("earlier"), QStringLiteral("start_timer"));
    RecordingCanvas canvas(kBounds.size());
    drawWidget(widget, canvas, kBounds, true, hits);
    QCOMPARE(hits.size(), size_t(3));
    QCOMPARE(hits[0].widgetID, QStringLiteral("earlier"));
    QCOMPARE(hits[0].rect, QRectF(1, 2, 3, 4));
    QCOMPARE(hits[1].action, QStringLiteral("shift_end_time_minus"));
    QCOMPARE(hits[2].action, QStringLiteral("shift_end_time_plus"));
    for (size_t i = 1; i < 3; ++i) {
        QCOMPARE(hits[i].widgetID, widget.id);
        const QRectF expected = i == 1 ? minus : plus;
        QVERIFY(std::abs(hits[i].rect.x() - expected.x()) < 1e-9 &&
                std::abs(hits[i].rect.y() - expected.y()) < 1e-9);
        QVERIFY(std::abs(hits[i].rect.width() - b) < 1e-9 && std::abs(hits[i].rect.height() - b) < 1e-9);
    }

    // Interactive = false through the interactive variant, and the plain variant: no buttons, no targets.
    std::vector<HitRect> nonInteractive;
    RecordingCanvas off(kBounds.size()), plain(kBounds.size());
    drawWidget(widget, off, kBounds, false, nonInteractive);
    drawWidget(widget, plain, kBounds);
    QVERIFY(nonInteractive.empty());
    QCOMPARE(off.ops(RecordingCanvas::OpKind::FillPath).size(), size_t(1));
    QCOMPARE(plain.ops(RecordingCanvas::OpKind::FillPath).size(), size_t(1));
    QCOMPARE(canvas.ops(RecordingCanvas::OpKind::FillPath).size(), size_t(3));
}

void WidgetRendererTest::hardStopTextsKeepClearOfTheButtons_data()
{
    QTest::addColumn<QSizeF>("card");
    QTest::addColumn<QString>("endTime");
    // Cockpit cards: wide and short, narrow, and the compact height; an ended stop and a long one.
    for (const QSizeF card : {QSizeF(280, 120), QSizeF(276, 80), QSizeF(200, 120), QSizeF(300, 60)})
        for (const char* end : {"00:00", "23:59"})
            QTest::newRow(
                qPrintable(QStringLiteral("%1x%2 ends %3").arg(card.width()).arg(card.height()).arg(end)))
                << card << QString::fromLatin1(end);
}

// In the private HUD's card the −/+ buttons have their own space: no text runs under them, and the
// big figure ("ENDED", "1h 20m") does not run into "ends at …".
void WidgetRendererTest::hardStopTextsKeepClearOfTheButtons()
{
    QFETCH(QSizeF, card);
    QFETCH(QString, endTime);
    const WidgetInfo widget =
        makeWidget(QStringLiteral("hard_stop"), 0, 0, card.width() / kBounds.width(),
                   card.height() / kBounds.height(), WidgetConfig{{"end_time", JSONValue::string(endTime)}});
    std::vector<HitRect> hits;
    RecordingCanvas canvas(kBounds.size());
    drawWidget(widget, canvas, kBounds, true, hits);
    QCOMPARE(hits.size(), size_t(2));
    const auto texts = canvas.ops(RecordingCanvas::OpKind::Text);
    QCOMPARE(texts.size(), size_t(5)); // title, figure, footnote, −, +
    for (const auto& text : texts) {
        if (text.text == QStringLiteral("−") || text.text == QStringLiteral("+"))
            continue;
        for (const HitRect& hit : hits)
            QVERIFY2(!text.rect.intersects(hit.rect),
                     qPrintable(text.text + QStringLiteral(" under ") + hit.action));
    }
    QVERIFY2(!texts[1].rect.intersects(texts[2].rect), qPrintable(texts[1].text + " over " + texts[2].text));
    QVERIFY(texts[2].text.startsWith(QStringLiteral("ends at ")));
}

void WidgetRendererTest::sideBySideButtonsKeepAGapThatGrowsWithThem_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<double>("height");
    for (const QString& kind : {QStringLiteral("hard_stop"), QStringLiteral("pomodoro")})
        for (const double height : {60.0, 120.0, 240.0})
            QTest::newRow(qPrintable(kind + QStringLiteral(" %1 high").arg(height))) << kind << height;
}

// The hard stop's −/+ and a running pomodoro's chip and ↻ sit side by side: the taller the card,
// the larger they are, and the space between them grows with them so they never read as one.
void WidgetRendererTest::sideBySideButtonsKeepAGapThatGrowsWithThem()
{
    QFETCH(QString, kind);
    QFETCH(double, height);
    WidgetInfo widget = makeWidget(kind, 0, 0, 320 / kBounds.width(), height / kBounds.height(),
                                   WidgetConfig{{"end_time", JSONValue::string(QStringLiteral("23:59"))},
                                                {"duration_minutes", JSONValue::string(QStringLiteral("25"))}});
    widget.updatedAt = QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODate); // running
    std::vector<HitRect> hits;
    RecordingCanvas canvas(kBounds.size());
    drawWidget(widget, canvas, kBounds, true, hits);
    QCOMPARE(hits.size(), size_t(2));
    const QRectF left = hits[0].rect, right = hits[1].rect;
    QVERIFY2(std::abs(left.center().y() - right.center().y()) < left.height(), "not side by side");
    const double size = std::min(left.height(), right.height());
    const double gap = right.left() - left.right();
    QVERIFY2(gap >= std::max(4.0, 0.2 * size) - 1e-9,
             qPrintable(QStringLiteral("gap %1 between buttons of %2").arg(gap).arg(size)));
}

// The cards the HUD draws, in the side column's width and the Cockpit's, at font scales 1 to 2:
// every text stays inside its card, none lies over another, and each is whole or ends in "…".
void WidgetRendererTest::hudCardTextsStayWholeAtEveryFontScale_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<WidgetConfig>("config");
    QTest::addColumn<QSizeF>("card");
    QTest::addColumn<QString>("scale");
    QTest::addColumn<QStringList>("whole"); // texts that must show in full
    const auto strings = [](std::initializer_list<std::pair<const char*, const char*>> pairs) {
        WidgetConfig config;
        for (const auto& [key, value] : pairs)
            config[QString::fromLatin1(key)] = JSONValue::string(QString::fromUtf8(value));
        return config;
    };
    struct Kind
    {
        const char* kind;
        WidgetConfig config;
        QStringList whole;
    };
    const std::vector<Kind> kinds{
        {"pomodoro", strings({{"duration_minutes", "25"}}), {"FOCUS"}},
        {"hard_stop", strings({{"end_time", "23:50"}}), {"HARD STOP", "ends at 23:50"}},
        {"time", strings({{"template", "card"}, {"timezone", "UTC"}}), {"LOCAL TIME"}},
        {"weather", strings({{"weather_text", "21°C Sunny, E wind"}}), {}},
        {"stock_quote",
         strings({{"ticker", "KSTR"}, {"stock_price", "42.00"}, {"stock_change_percent", "+1.2%"},
                  {"stock_direction", "up"}}),
         {"KSTR  ", "42.00  ", "\u25B2 +1.2%"}},
        {"calendar_peek", strings({{"calendar_event_title", "Quarterly planning review"}}), {"NEXT UP"}},
    };
    // The side column (296 wide, 61 high at scale 1 and taller with the scale) and a Cockpit card,
    // also as tall as the Cockpit docks it at the scale (its canvas 96 high times the scale).
    for (const Kind& k : kinds)
        for (const auto& [scale, docked] : {std::pair{"1", 76.0}, {"1.5", 122.0}, {"2", 170.0}}) {
            const double s = QString::fromLatin1(scale).toDouble();
            const QStringList whole = k.whole;
            QTest::addRow("%s column at %s", k.kind, scale)
                << QString::fromLatin1(k.kind) << k.config << QSizeF(296, 61 * s) << QString::fromLatin1(scale)
                << whole;
            QTest::addRow("%s cockpit at %s", k.kind, scale)
                << QString::fromLatin1(k.kind) << k.config << QSizeF(332, 98) << QString::fromLatin1(scale)
                << whole;
            QTest::addRow("%s docked in the cockpit at %s", k.kind, scale)
                << QString::fromLatin1(k.kind) << k.config << QSizeF(318, docked) << QString::fromLatin1(scale)
                << whole;
        }
}

void WidgetRendererTest::hudCardTextsStayWholeAtEveryFontScale()
{
    QFETCH(QString, kind);
    QFETCH(WidgetConfig, config);
    QFETCH(QSizeF, card);
    QFETCH(QString, scale);
    QFETCH(QStringList, whole);
    config[QStringLiteral("font_scale")] = JSONValue::string(scale);
    const QRectF bounds(0, 0, 1366, 768);
    const WidgetInfo widget = makeWidget(kind, 12 / bounds.width(), 12 / bounds.height(),
                                         card.width() / bounds.width(), card.height() / bounds.height(), config);
    std::vector<HitRect> hits;
    RecordingCanvas canvas(bounds.size());
    drawWidget(widget, canvas, bounds, true, hits);
    // The card in y-up space: 12 from the left, 12 below the top.
    const QRectF area(12, bounds.height() - 12 - card.height(), card.width(), card.height());
    std::vector<RecordingCanvas::Op> texts;
    for (const auto& op : canvas.ops(RecordingCanvas::OpKind::Text))
        if (op.text != QStringLiteral("−") && op.text != QStringLiteral("+") && op.text != QStringLiteral("↻"))
            texts.push_back(op); // the round buttons' glyphs
    QVERIFY(!texts.empty());
    for (const auto& text : texts) {
        // The inked line, not its typographic box (whose leading may reach past a tight card).
        const double ink = 0.8 * text.fontSize;
        const QRectF line(text.baseline.x(), text.baseline.y(), text.rect.width(), ink);
        QVERIFY2(line.left() >= area.left() - 0.5 && line.right() <= area.right() + 0.5,
                 qPrintable(text.text + QStringLiteral(" runs past the card's side")));
        QVERIFY2(line.bottom() >= area.top() - 0.5 && line.top() <= area.bottom() + 0.5,
                 qPrintable(text.text + QStringLiteral(" runs past the card's top or bottom")));
        for (const auto& other : texts) {
            if (&other == &text)
                continue;
            const QRectF otherLine(other.baseline.x(), other.baseline.y(), other.rect.width(), 0.8 * other.fontSize);
            QVERIFY2(!line.adjusted(0.5, 0.5, -0.5, -0.5).intersects(otherLine.adjusted(0.5, 0.5, -0.5, -0.5)),
                     qPrintable(text.text + QStringLiteral(" over ") + other.text));
        }
        // A chip or button the user taps lies over no text but its own label.
        for (const HitRect& hit : hits)
            QVERIFY2(!line.adjusted(0.5, 0.5, -0.5, -0.5).intersects(hit.rect) ||
                         hit.rect.adjusted(-0.5, -0.5, 0.5, 0.5).contains(line),
                     qPrintable(QStringLiteral("the %1 target lies over ").arg(hit.action) + text.text));
    }
    QStringList drawn;
    for (const auto& text : texts)
        drawn << text.text;
    for (const QString& text : whole)
        QVERIFY2(drawn.contains(text), qPrintable(text + QStringLiteral(" not whole in: ") + drawn.join(u'|')));
}

// The HUD's side column gives the clock a card taller than its width suits (296 x 270): the
// label and the time shrink to stay inside it rather than run past its right edge.
void WidgetRendererTest::localTimeTextsStayInsideANarrowCard()
{
    const WidgetInfo widget =
        makeWidget(QStringLiteral("time"), 0, 0, 296 / kBounds.width(), 270 / kBounds.height());
    RecordingCanvas canvas(kBounds.size());
    std::vector<HitRect> hits;
    drawWidget(widget, canvas, kBounds, true, hits);
    const auto cards = canvas.ops(RecordingCanvas::OpKind::FillPath);
    QVERIFY(!cards.empty());
    const QRectF card = cards.front().rect;
    const auto texts = canvas.ops(RecordingCanvas::OpKind::Text);
    QCOMPARE(texts.size(), size_t(3)); // label, time, zone
    for (const auto& text : texts)
        QVERIFY2(text.rect.right() <= card.right() + 0.5, qPrintable(text.text));
}

void WidgetRendererTest::genericCardLayout()
{
    const WidgetInfo widget = makeWidget(QStringLiteral("mystery"), 0, 0, 0.5, 0.25,
                                         {{"b_text", JSONValue::string("second")},
                                          {"a_text", JSONValue::string("first")},
                                          {"text_color", JSONValue::string("#112233")}});
    RecordingCanvas canvas(kBounds.size());
    drawWidget(widget, canvas, kBounds); // rect (0, 540, 640, 180)
    const double header = 0.4 * 180, kindSize = 0.4 * header, nameSize = 0.35 * header;

    const auto fills = canvas.ops(RecordingCanvas::OpKind::FillPath);
    QCOMPARE(fills.size(), size_t(1));
    QCOMPARE(fills[0].color, widgetColors(QStringLiteral("mystery")).bg);

    const auto texts = canvas.ops(RecordingCanvas::OpKind::Text);
    QCOMPARE(texts.size(), size_t(3));
    QCOMPARE(texts[0].text, QStringLiteral("MYSTERY"));
    QCOMPARE(texts[0].baseline, QPointF(8, 720 - kindSize - 4));
    QCOMPARE(texts[0].fontSize, kindSize);
    QVERIFY(texts[0].fontBold);
    QCOMPARE(texts[0].color, widgetColors(QStringLiteral("mystery")).fg);
    QCOMPARE(texts[1].text, QStringLiteral("Widget"));
    QCOMPARE(texts[1].baseline, QPointF(8, 720 - header + 4));
    QCOMPARE(texts[1].fontSize, nameSize);
    QCOMPARE(texts[1].color, *parseHexColor(QStringLiteral("#112233")));
    QCOMPARE(texts[2].text, QStringLiteral("first"));
    QCOMPARE(texts[2].baseline, QPointF(8, 540 + 0.22 * 180));
    QCOMPARE(texts[2].fontSize, 0.2 * 180);

    const auto lines = canvas.ops(RecordingCanvas::OpKind::StrokePath);
    QCOMPARE(lines.size(), size_t(1));
    QCOMPARE(lines[0].rect, QRectF(8, 720 - header, 640 - 16, 0));
    QCOMPARE(lines[0].color, QColor::fromRgbF(1, 1, 1, 0.2f));

    // Small cards keep readable minimum sizes.
    RecordingCanvas small(kBounds.size());
    drawWidget(makeWidget(QStringLiteral("mystery"), 0, 0, 0.1, 10.0 / 720), small, kBounds);
    QCOMPARE(small.ops(RecordingCanvas::OpKind::Text)[0].fontSize, 8.0);
    QCOMPARE(small.ops(RecordingCanvas::OpKind::Text)[1].fontSize, 7.0);
}

void WidgetRendererTest::contentText_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<std::optional<WidgetConfig>>("config");
    QTest::addColumn<QString>("text");
    const auto s = [](const char* t) { return JSONValue::string(QString::fromUtf8(t)); };
    QTest::newRow("qr label") << "qr_code"
                              << std::optional(WidgetConfig{{"label", s("Scan")}, {"url", s("u")}}) << "Scan";
    QTest::newRow("qr empty label") << "qr_code"
                                    << std::optional(WidgetConfig{{"label", s("")}, {"url", s("u")}}) << "u";
    QTest::newRow("qr number label") << "qr_code"
                                     << std::optional(
                                            WidgetConfig{{"label", JSONValue::number(1)}, {"url", s("u")}})
                                     << "u";
    QTest::newRow("qr neither") << "qr_code" << std::optional(WidgetConfig{{"x", s("y")}}) << "";
    QTest::newRow("qr no config") << "qr_code" << std::optional<WidgetConfig>() << "";
    QTest::newRow("logo company") << "company_logo" << std::optional(WidgetConfig{{"company", s("Acme")}})
                                  << "Acme";
    QTest::newRow("logo number") << "company_logo"
                                 << std::optional(WidgetConfig{{"company", JSONValue::number(4)}}) << "";
    QTest::newRow("unknown nothing textual")
        << "gizmo"
        << std::optional(
               WidgetConfig{{"a", JSONValue::number(1)}, {"b", JSONValue::boolean(true)}, {"c", s("")}})
        << "";
    QTest::newRow("unknown one string")
        << "gizmo" << std::optional(WidgetConfig{{"a", JSONValue::number(1)}, {"z", s("only")}}) << "only";
    QTest::newRow("unknown smallest key")
        << "gizmo" << std::optional(WidgetConfig{{"m", s("m")}, {"k", s("k")}}) << "k";
    QTest::newRow("unknown empty config") << "gizmo" << std::optional(WidgetConfig{}) << "";
}

void WidgetRendererTest::contentText()
{
    QFETCH(QString, kind);
    QFETCH(std::optional<WidgetConfig>, config);
    QFETCH(QString, text);
    WidgetInfo widget;
    widget.kind = kind;
    widget.config = config;
    QCOMPARE(widgetContentText(widget), text);
}

void WidgetRendererTest::rendersIntoImageTopDown()
{
    // Normalised y runs from the top: a widget at (0, 0) covers the image's first rows.
    std::vector<WidgetInfo> widgets{
        makeWidget(QStringLiteral("gizmo"), 0, 0, 0.5, 0.5, {{"bg_color", JSONValue::string("#FF0000")}}),
        makeWidget(QStringLiteral("gizmo"), 0.5, 0.5, 0.5, 0.5,
                   {{"bg_color", JSONValue::string("#0000FF")}})};
    widgets[1].enabled = false;
    const QImage image = renderWidgets(widgets, QSize(400, 200));
    QCOMPARE(image.size(), QSize(400, 200));
    QCOMPARE(image.format(), QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(QColor(image.pixel(180, 90)), QColor(Qt::red));
    QCOMPARE(qAlpha(image.pixel(180, 110)), 0);
    QCOMPARE(qAlpha(image.pixel(300, 150)), 0); // the disabled widget
}

void WidgetRendererTest::drawsIntoWrappedFrame()
{
    std::vector<uchar> frame(size_t(64 * 32 * 4), 0);
    QImage wrapped = platform::wrapBitmap(frame.data(), 64, 32, 64 * 4);
    drawWidgets(
        {makeWidget(QStringLiteral("gizmo"), 0, 0, 1, 1, {{"bg_color", JSONValue::string("#00FF00")}})},
        wrapped);
    const size_t middle = (size_t(16) * 64 + 32) * 4;
    QCOMPARE(frame[middle + 1], uchar(0xff)); // G of B, G, R, A
    QCOMPARE(frame[middle + 3], uchar(0xff));
}

void WidgetRendererTest::hostileInputsDoNotCrash_data()
{
    QTest::addColumn<WidgetInfo>("widget");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const QString huge(100000, u'W');
    const WidgetConfig bad{{"bg_color", JSONValue::string("#ZZZ")},
                           {"text_color", JSONValue::string("not a colour")},
                           {"font_scale", JSONValue::string("nan")},
                           {"font_family", JSONValue::string(QString(300, u'x'))},
                           {"text", JSONValue::string(huge)}};
    const QStringList kinds{"name_card", "qr_code", "hard_stop", "ai_prompt", "gizmo", ""};
    for (const QString& kind : kinds) {
        const QByteArray k = kind.toUtf8();
        QTest::newRow(k + " nan position") << makeWidget(kind, nan, nan, 0.5, 0.5);
        QTest::newRow(k + " inf size") << makeWidget(kind, 0, 0, inf, inf);
        QTest::newRow(k + " 1e300 size") << makeWidget(kind, 0, 0, 1e300, 1e300);
        QTest::newRow(k + " 1e9 size") << makeWidget(kind, -1e9, 1e9, 1e9, 1e9);
        QTest::newRow(k + " bad settings") << makeWidget(kind, 0.1, 0.1, 0.5, 0.5, bad);
        QTest::newRow(k + " huge name") << [&] {
            WidgetInfo w = makeWidget(kind, 0.1, 0.1, 0.5, 0.5);
            w.name = huge;
            return w;
        }();
    }
}

void WidgetRendererTest::hostileInputsDoNotCrash()
{
    QFETCH(WidgetInfo, widget);
    QImage image = platform::makeBitmap(QSize(320, 180));
    platform::PainterCanvas canvas(image);
    std::vector<HitRect> hits;
    const AIPromptState state(QString(5000, u'x'), AIResponseState::error(QString()), true, false, true,
                              QString(), true);
    drawWidget(widget, canvas, canvas.bounds(), true, hits, &state);
    QCOMPARE(canvas.gStateDepth(), 0);
    for (const HitRect& hit : hits)
        QVERIFY(std::isfinite(hit.rect.x()) && std::isfinite(hit.rect.width()));
}

QTEST_MAIN(WidgetRendererTest)
#include "tst_widget_renderer.moc"
