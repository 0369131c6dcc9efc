/*
 * Checks what the AI prompt card draws and which clickable areas it reports, by running
 * drawAiPrompt against a recording canvas and comparing the logged text, fills and strokes with
 * expected positions and colours. state() builds the input, draw() runs the card once, and the
 * test slots read back the canvas and the hit list. The answer area is also published through
 * aiPromptResponseBodyRect, so several tests hold that rectangle against what was drawn.
 * Coordinates grow upwards: bottom() of a QRectF is the upper edge on screen, top() the lower one.
 * The caret depends on the clock, so every drawing test pins the time with FixedNow first.
 */
#include "AiPrompt.h"
#include "WidgetKinds.h"
#include "WidgetStyle.h"
#include "WidgetTestSupport.h"

using namespace widgettest;

namespace {

// Whole and half seconds: the caret is on at even half-second ticks.
const QDateTime kCaretOn = utc("2026-12-14T10:00:00Z");
// 500 ms later is an odd half-second tick, so the caret is off. The two constants give both blink
// phases without waiting.
const QDateTime kCaretOff = kCaretOn.addMSecs(500);

// Expected when the card gets a null state pointer. That is not the same as an idle state, which
// asks the user to send a prompt instead.
const QString kNoStateHint = QStringLiteral("Configure provider and key in Settings (Ctrl+,).");

// The defaults describe an idle, unfocused card outside a panel, so a test spells out only what it
// varies. Arguments are positional: setting embedded means writing all the earlier ones too. For
// the header, nullopt keeps the built-in text while an empty string hides it.
AIPromptState state(QString input = {}, AIResponseState response = AIResponseState::idle(),
                    bool focused = false, bool external = false, bool history = false,
                    std::optional<QString> header = std::nullopt, bool embedded = false)
{
    return AIPromptState(std::move(input), std::move(response), focused, external, history, std::move(header),
                         embedded);
}

// The canvas is held by pointer, so a Drawn can be returned and moved while the recording itself
// stays where it is.
struct Drawn
{
    std::unique_ptr<RecordingCanvas> canvas = std::make_unique<RecordingCanvas>();
    std::vector<HitRect> hits;
};

// Draws one card onto a fresh canvas with an empty hit list, so indices into hits count this
// card's targets alone. A null aiState is a case of its own and is passed through as it is.
Drawn draw(const QRectF& rect, bool interactive, const AIPromptState* aiState,
           std::optional<WidgetConfig> config = std::nullopt)
{
    Drawn drawn;
    drawAiPrompt(makeWidget(QStringLiteral("ai_prompt"), std::move(config)), *drawn.canvas, rect, interactive,
                 drawn.hits, aiState);
    return drawn;
}

} // namespace

// Qt Test runs a slot ending in _data first, then calls the slot of the same name once per row.
// Renaming one without the other would separate a test from its rows.
class AiPromptTest : public QObject
{
    Q_OBJECT
private slots:
    void shortModelLabel_data();
    void shortModelLabel();
    void header_data();
    void header();
    void responseAreaThresholds_data();
    void responseAreaThresholds();
    void answers_data();
    void answers();
    void externalBodyRectMatchesDrawnText();
    void interactiveControls();
    void focusAndCaret();
    void resizeGrip();
    void placeholdersStayWholeAtLargeType_data();
    void placeholdersStayWholeAtLargeType();
};

// The rule behind the rows: split at the hyphens, ignore empty pieces, and drop the first piece
// only when at least three remain. With fewer, the name comes back unchanged.
void AiPromptTest::shortModelLabel_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("label");
    QTest::newRow("claude") << "claude-haiku-4-5"
                            << "haiku-4-5";
    QTest::newRow("gpt mini") << "gpt-4o-mini"
                              << "4o-mini";
    QTest::newRow("two pieces") << "gpt-4o"
                                << "gpt-4o";
    QTest::newRow("one piece") << "o3"
                               << "o3";
    // The pieces are "a", "b" and "c" once the empty one is gone. Three remain, so "a" is dropped
    // and the rest is joined with single hyphens.
    QTest::newRow("empty pieces dropped first") << "a--b-c"
                                                << "b-c";
    // The leading hyphen yields an empty piece that does not count, which leaves two. The text is
    // therefore returned untouched, hyphen included.
    QTest::newRow("two pieces kept as written") << "-a-b"
                                                << "-a-b";
    QTest::newRow("empty") << ""
                           << "";
}

void AiPromptTest::shortModelLabel()
{
    QFETCH(QString, model);
    QFETCH(QString, label);
    // The leading :: is needed: inside this class the plain name finds the test slot, which takes
    // no argument.
    QCOMPARE(::shortModelLabel(model), label);
}

void AiPromptTest::header_data()
{
    QTest::addColumn<std::optional<WidgetConfig>>("config");
    QTest::addColumn<std::optional<QString>>("headerOverride");
    QTest::addColumn<bool>("embedded");
    QTest::addColumn<QString>("header"); // empty: none drawn
    const std::optional<QString> none;
    // Without a configured model the model part is empty, so the expected text ends in the space
    // that separates it from the provider.
    QTest::newRow("defaults") << std::optional<WidgetConfig>() << none << false << "AI · ANTHROPIC ";
    // A value of the wrong type counts as not set and falls back to the default provider.
    QTest::newRow("provider a number") << std::optional(WidgetConfig{{"provider", JSONValue::number(1)}})
                                       << none << false << "AI · ANTHROPIC ";
    QTest::newRow("openai mini") << std::optional(WidgetConfig{{"provider", str("openai")},
                                                               {"model", str("gpt-4o-mini")}})
                                 << none << false << "AI · OPENAI 4o-mini";
    QTest::newRow("override") << std::optional<WidgetConfig>() << std::optional<QString>("Ask me") << false
                              << "Ask me";
    QTest::newRow("empty override hides")
        << std::optional<WidgetConfig>() << std::optional<QString>("") << false << "";
    // Embedding wins over an override: even a non-empty header text is not drawn.
    QTest::newRow("embedded never") << std::optional<WidgetConfig>() << std::optional<QString>("Ask me")
                                    << true << "";
}

void AiPromptTest::header()
{
    QFETCH(std::optional<WidgetConfig>, config);
    QFETCH(std::optional<QString>, headerOverride);
    QFETCH(bool, embedded);
    QFETCH(QString, header);
    FixedNow now(kCaretOn);
    const AIPromptState s = state({}, AIResponseState::idle(), false, false, false, headerOverride, embedded);
    const Drawn drawn = draw(kRect, false, &s, config);
    const QStringList texts = drawn.canvas->texts();
    // With no header the RESPONSE label moves up to be the first text drawn, which is how its
    // absence shows.
    if (header.isEmpty()) {
        QCOMPARE(texts.first(), QStringLiteral("RESPONSE"));
        return;
    }
    QCOMPARE(texts.first(), header);
    const Op op = textOps(*drawn.canvas).front();
    // The baseline is 12 right of the card's left edge at 100 and 28 below its upper edge at 250.
    QCOMPARE(op.baseline, QPointF(112, 250 - 28));
    QCOMPARE(op.fontSize, 12.0);
    QVERIFY(op.fontBold);
    QCOMPARE(op.color, widgetColors(QStringLiteral("ai_prompt")).fg);
}

// The input controls cost the same 104 pixels in both layouts: 90 becomes 194 on a card and 40
// becomes 144 when embedded. Embedding itself saves 50.
void AiPromptTest::responseAreaThresholds_data()
{
    QTest::addColumn<bool>("embedded");
    QTest::addColumn<bool>("interactive");
    QTest::addColumn<double>("threshold"); // the area shows only above this height
    QTest::newRow("card") << false << false << 90.0;
    QTest::newRow("interactive card") << false << true << 194.0;
    QTest::newRow("embedded interactive") << true << true << 144.0;
    QTest::newRow("embedded") << true << false << 40.0;
}

void AiPromptTest::responseAreaThresholds()
{
    QFETCH(bool, embedded);
    QFETCH(bool, interactive);
    QFETCH(double, threshold);
    FixedNow now(kCaretOn);
    const AIPromptState s = state({}, AIResponseState::idle(), false, false, false, std::nullopt, embedded);
    // The threshold itself must still hide the area and one pixel more must show it, so a change
    // from > to >= in the layout fails here.
    for (const double h : {threshold, threshold + 1}) {
        const QRectF rect(10, 20, 300, h);
        const Drawn drawn = draw(rect, interactive, &s);
        const bool shown = h > threshold;
        QCOMPARE(bool(findText(*drawn.canvas, QStringLiteral("RESPONSE"))), shown);
        // Just above the threshold the answer box is 2 pixels high: too low for a line of text.
        QVERIFY(!findText(*drawn.canvas, QStringLiteral("Send a prompt to see a response here.")));
        // The host learns that there is no room through a null rectangle, and this has to agree
        // with whether the label was drawn.
        const QRectF body = aiPromptResponseBodyRect(rect, interactive, embedded);
        QCOMPARE(body.isNull(), !shown);
        if (shown) {
            const Op label = *findText(*drawn.canvas, QStringLiteral("RESPONSE"));
            QCOMPARE(label.baseline.x(), 22.0);
            QCOMPARE(body.left(), 22.0);
            QCOMPARE(body.width(), 300.0 - 24);
            // The lower edge keeps 26 free on a card but only 12 when embedded, where no resize
            // grip is drawn.
            QCOMPARE(body.top(), 20.0 + (embedded ? 12 : 26));
            // The answer area starts 4 below the label's baseline (11 up, then 15 down). The sum
            // involves fractions, hence the tolerance.
            QVERIFY(std::abs(body.bottom() - (label.baseline.y() + 11 - 15)) < 1e-9);
        }
    }
}

void AiPromptTest::answers_data()
{
    QTest::addColumn<bool>("hasState");
    QTest::addColumn<AIResponseState>("response");
    QTest::addColumn<QString>("text"); // empty: no answer text
    QTest::addColumn<QColor>("color");
    // The response in this row is not used, because hasState is false and the card gets a null
    // pointer.
    QTest::newRow("no state") << false << AIResponseState::idle() << kNoStateHint << white(0.55);
    QTest::newRow("response") << true << AIResponseState::response("Paris.") << "Paris." << white();
    QTest::newRow("empty response") << true << AIResponseState::response("") << "" << white();
    QTest::newRow("error") << true << AIResponseState::error("timed out") << "Error: timed out"
                           << QColor::fromRgbF(1.0f, 0.5f, 0.5f, 1);
    // The prefix is drawn even without a message, so an error never looks like an empty answer.
    QTest::newRow("empty error") << true << AIResponseState::error("")
                                 << "Error: " << QColor::fromRgbF(1.0f, 0.5f, 0.5f, 1);
    QTest::newRow("idle") << true << AIResponseState::idle() << "Send a prompt to see a response here."
                          << white(0.55);
    QTest::newRow("sending") << true << AIResponseState::sending() << "Thinking…" << white();
}

void AiPromptTest::answers()
{
    QFETCH(bool, hasState);
    QFETCH(AIResponseState, response);
    QFETCH(QString, text);
    QFETCH(QColor, color);
    FixedNow now(kCaretOn);
    const AIPromptState s = state({}, response);
    const Drawn drawn = draw(kRect, false, hasState ? &s : nullptr);
    // The header and the label are taken off the front in drawing order; whatever is left is the
    // answer, one entry per wrapped line.
    QStringList texts = drawn.canvas->texts();
    QCOMPARE(texts.takeFirst(), QStringLiteral("AI · ANTHROPIC "));
    QCOMPARE(texts.takeFirst(), QStringLiteral("RESPONSE"));
    QCOMPARE(texts.join(u' '), text); // may wrap over several lines
    // The answer is drawn last, so back() is its final line. With an empty answer back() would be
    // the RESPONSE label, whose colour is not under test here.
    if (!text.isEmpty())
        QCOMPARE(textOps(*drawn.canvas).back().color, color);
    // A card that is not interactive reports no clickable area, with or without a state.
    QVERIFY(drawn.hits.empty());
}

// Draws the same answer twice, once by the card and once marked as external. The first drawing
// shows where the text belongs, so the rectangle given to an outside view can be checked against
// it.
void AiPromptTest::externalBodyRectMatchesDrawnText()
{
    FixedNow now(kCaretOn);
    for (const bool embedded : {false, true}) {
        const AIPromptState inside =
            state({}, AIResponseState::response("Answer"), false, false, false, std::nullopt, embedded);
        const AIPromptState outside =
            state({}, AIResponseState::response("Answer"), false, true, false, std::nullopt, embedded);
        const QRectF rect(100, 50, 400, 400);
        const Drawn drawnInside = draw(rect, true, &inside);
        const Drawn drawnOutside = draw(rect, true, &outside);
        // Handled outside: the label stays, the answer goes.
        QVERIFY(findText(*drawnOutside.canvas, QStringLiteral("RESPONSE")));
        QVERIFY(!findText(*drawnOutside.canvas, QStringLiteral("Answer")));
        // The host's rectangle is where the card puts the answer: its first line hangs from the top.
        const Op answer = *findText(*drawnInside.canvas, QStringLiteral("Answer"));
        // Interactive and embedded must match the flags used for drawing, since both move the
        // area.
        const QRectF body = aiPromptResponseBodyRect(rect, true, embedded);
        QCOMPARE(answer.baseline.x(), body.left());
        QVERIFY(std::abs(answer.rect.bottom() - body.bottom()) < 1e-6); // ascent box top at the body's top
        QVERIFY(answer.rect.top() >= body.top());
    }
}

void AiPromptTest::interactiveControls()
{
    FixedNow now(kCaretOn);
    // No state: unfocused placeholder, SEND, no history hint, two targets in order.
    const Drawn plain = draw(kRect, true, nullptr);
    QVERIFY(findText(*plain.canvas, QStringLiteral("Click to focus, then type a prompt…")));
    QVERIFY(!findText(*plain.canvas, QStringLiteral("Ctrl+K clears history")));
    // For a card 250 at its upper edge, the input spans y 146 to 202 and the button 110 to 138,
    // leaving 8 pixels between them. The button ends 12 short of the right edge: 392 + 96 = 488.
    const QRectF input(112, 250 - 104, 376, 56), send(500 - 108, 250 - 140, 96, 28);
    // The order matters as well as the count: other tests here take hits[0] as the input and
    // hits[1] as the button.
    QCOMPARE(plain.hits.size(), size_t(2));
    QCOMPARE(plain.hits[0].action, QStringLiteral("focus_input"));
    QCOMPARE(plain.hits[0].rect, input);
    QCOMPARE(plain.hits[1].action, QStringLiteral("send_prompt"));
    QCOMPARE(plain.hits[1].rect, send);
    QCOMPARE(plain.hits[1].widgetID, QStringLiteral("w-ai_prompt"));
    const Op label = *findText(*plain.canvas, QStringLiteral("SEND ⏎"));
    QCOMPARE(label.fontName, QStringLiteral("Helvetica-Bold"));
    QCOMPARE(label.fontSize, 12.0);
    // Text is centred by placing the baseline 0.32 of the font size below the middle: 0.32 × 12 =
    // 3.84. The 11-point hint further down uses the same rule, 0.32 × 11 = 3.52.
    QCOMPARE(label.baseline.y(), send.center().y() - 3.84);
    QVERIFY(std::abs(label.rect.center().x() - send.center().x()) < 3);
    QVERIFY(plain.canvas->ops(OpKind::StrokePath).size() == 1); // the grip only: no focus ring

    // History hint right-aligned 8 pixels left of the button; the caller's earlier targets kept.
    const AIPromptState withHistory = state({}, AIResponseState::idle(), false, false, true);
    Drawn drawn;
    // A target from another widget goes in first, to show that drawing appends to the list and
    // does not clear it.
    drawn.hits.emplace_back(QRectF(), QStringLiteral("other"), QStringLiteral("x"));
    drawAiPrompt(makeWidget(QStringLiteral("ai_prompt")), *drawn.canvas, kRect, true, drawn.hits,
                 &withHistory);
    QCOMPARE(drawn.hits.size(), size_t(3));
    QCOMPARE(drawn.hits[0].widgetID, QStringLiteral("other"));
    const Op hint = *findText(*drawn.canvas, QStringLiteral("Ctrl+K clears history"));
    QCOMPARE(hint.fontName, QStringLiteral("Helvetica"));
    QCOMPARE(hint.fontSize, 11.0);
    // The target edge is 392 - 8 = 384. The right end of the measured text may lie above 380 and
    // up to 386, as glyph widths vary with the font.
    QVERIFY(hint.rect.right() <= send.left() - 8 + 2 && hint.rect.right() > send.left() - 8 - 4);
    QCOMPARE(hint.baseline.y(), send.center().y() - 3.52);
}

// The caret takes two forms: a filled bar when the input is empty, and a block character appended
// to the text otherwise. Both need focus, an even tick and an interactive card, and the test
// removes these one at a time.
void AiPromptTest::focusAndCaret()
{
    // The text starts 8 inside the input box (112 + 8) and 4 below its upper edge, 202 - 4 = 198.
    const double textLeft = 120, textTop = 250 - 104 + 4 + 48;
    const QRectF caretBar(textLeft + 1, textTop - 14, 2, 13);
    // Looks for the bar by its rectangle among all fills, because the card, its controls and the
    // caret are recorded as the same kind of operation.
    const auto caretDrawn = [&](const RecordingCanvas& canvas) {
        for (const Op& op : canvas.ops(OpKind::FillPath))
            if (fuzzyRect(op.rect, caretBar))
                return true;
        return false;
    };
    const AIPromptState focusedEmpty = state({}, AIResponseState::idle(), true);
    const AIPromptState unfocusedEmpty = state({}, AIResponseState::idle(), false);
    const AIPromptState focusedText = state(QStringLiteral("Hello"), AIResponseState::idle(), true);
    const AIPromptState unfocusedText = state(QStringLiteral("Hello"), AIResponseState::idle(), false);
    const QString focusedPlaceholder =
        QStringLiteral("Type your prompt — Enter to send, Shift+Enter for newline");
    {
        FixedNow now(kCaretOn);
        const Drawn focused = draw(kRect, true, &focusedEmpty);
        const Drawn unfocused = draw(kRect, true, &unfocusedEmpty);
        QVERIFY(caretDrawn(*focused.canvas));
        QVERIFY(!caretDrawn(*unfocused.canvas));
        // The focused placeholder starts 8 pixels further right (it may wrap: take its first line).
        const auto firstLineOf = [](const RecordingCanvas& canvas, const QString& prefix) {
            for (const Op& op : canvas.ops(OpKind::Text))
                if (prefix.startsWith(op.text.left(8)) && !op.text.isEmpty())
                    return op;
            return Op{};
        };
        const Op f = firstLineOf(*focused.canvas, focusedPlaceholder);
        const Op u = firstLineOf(*unfocused.canvas, QStringLiteral("Click to focus, then type a prompt…"));
        // The bar covers x 121 to 123, so text starting at 128 stays clear of it.
        QCOMPARE(f.baseline.x(), textLeft + 8);
        QCOMPARE(u.baseline.x(), textLeft);
        QCOMPARE(f.color, white(0.35));
        // The focus ring: fg at 1.5 around the input box.
        const auto strokes = focused.canvas->ops(OpKind::StrokePath);
        // The ring is drawn before the grip, so it is strokes[0]; without focus only the grip
        // remains.
        QCOMPARE(strokes.size(), size_t(2));
        QCOMPARE(strokes[0].rect, QRectF(112, 250 - 104, 376, 56));
        QCOMPARE(strokes[0].color, widgetColors(QStringLiteral("ai_prompt")).fg);
        QCOMPARE(strokes[0].lineWidth, 1.5);

        QVERIFY(findText(*draw(kRect, true, &focusedText).canvas, QStringLiteral("Hello▍")));
        QVERIFY(findText(*draw(kRect, true, &unfocusedText).canvas, QStringLiteral("Hello")));
    }
    {
        FixedNow now(kCaretOff);
        // Same state as above, with only the clock moved by half a second.
        QVERIFY(!caretDrawn(*draw(kRect, true, &focusedEmpty).canvas));
        const Drawn text = draw(kRect, true, &focusedText);
        QVERIFY(findText(*text.canvas, QStringLiteral("Hello")));
        QVERIFY(!findText(*text.canvas, QStringLiteral("Hello▍")));
    }
    {
        // Not interactive: no input box, whatever the state says.
        FixedNow now(kCaretOn);
        const Drawn camera = draw(kRect, false, &focusedText);
        QVERIFY(!findText(*camera.canvas, QStringLiteral("Hello▍")));
        QVERIFY(!caretDrawn(*camera.canvas));
    }
}

void AiPromptTest::resizeGrip()
{
    FixedNow now(kCaretOn);
    const Drawn card = draw(kRect, false, nullptr);
    const auto strokes = card.canvas->ops(OpKind::StrokePath);
    QCOMPARE(strokes.size(), size_t(1));
    // The grip is 14 square and sits 4 from the right and lower edges, in the corner that is lower
    // right on screen.
    QCOMPARE(strokes[0].rect, QRectF(500 - 4 - 14, 54, 14, 14));
    QCOMPARE(strokes[0].color, white(0.55));
    QCOMPARE(strokes[0].lineWidth, 1.25);
    QCOMPARE(strokes[0].lineCap, platform::LineCap::Round);
    // The handle above the header.
    const auto fills = card.canvas->ops(OpKind::FillPath);
    // fills[0] is the card itself. The handle is 36 wide and centred on x 300, with its upper edge
    // 6 below the card's.
    QCOMPARE(fills[1].rect, QRectF(300 - 18, 240, 36, 4));

    const AIPromptState embedded =
        state({}, AIResponseState::idle(), false, false, false, std::nullopt, true);
    const Drawn inPanel = draw(kRect, false, &embedded);
    QVERIFY(inPanel.canvas->ops(OpKind::StrokePath).empty());
    QCOMPARE(inPanel.canvas->ops(OpKind::FillPath).size(), size_t(1)); // the card: no handle
}

// At a large font scale the input's placeholders wrap onto more lines: the input box grows to hold
// them all (pushing the send button and the answer down) instead of cutting their last line off,
// and the host's answer rectangle follows the drawn one.
void AiPromptTest::placeholdersStayWholeAtLargeType_data()
{
    QTest::addColumn<QString>("scale");
    QTest::addColumn<bool>("focused");
    QTest::addColumn<bool>("embedded");
    // Twelve rows: three scales, each with both focus states and both layouts. The scale stays a
    // string because the config stores it as one.
    for (const char* scale : {"1", "1.5", "2"})
        for (const bool focused : {false, true})
            for (const bool embedded : {false, true})
                QTest::addRow("scale %s%s%s", scale, focused ? ", focused" : "", embedded ? ", embedded" : "")
                    << QString::fromLatin1(scale) << focused << embedded;
}

void AiPromptTest::placeholdersStayWholeAtLargeType()
{
    QFETCH(QString, scale);
    QFETCH(bool, focused);
    QFETCH(bool, embedded);
    // The caret is off here, so the wrapped placeholder is the only thing in the input box.
    FixedNow now(kCaretOff);
    const QString placeholder =
        focused ? QStringLiteral("Type your prompt — Enter to send, Shift+Enter for newline")
                : QStringLiteral("Click to focus, then type a prompt…");
    // The Cockpit's assistant card at its width.
    const QRectF rect(0, 0, 318, 420);
    const AIPromptState empty =
        state({}, AIResponseState::response("Answer"), focused, false, false, std::nullopt, embedded);
    // The placeholder colour, white at 0.35, is what picks its lines out of all the text below; a
    // change to that colour must be made here as well.
    const Drawn drawn = draw(rect, true, &empty, WidgetConfig{{"font_scale", JSONValue::string(scale)}});
    QStringList lines;
    for (const Op& op : drawn.canvas->ops(OpKind::Text))
        if (op.color == white(0.35))
            lines << op.text;
    // Joining the lines again must give the full sentence, so a lost last line or an ellipsis
    // fails. simplified() evens out spaces left at the breaks.
    QCOMPARE(lines.join(u' ').simplified(), placeholder);
    const QRectF input = drawn.hits[0].rect;
    for (const Op& op : drawn.canvas->ops(OpKind::Text))
        if (op.color == white(0.35))
            QVERIFY2(op.rect.top() >= input.top() && op.rect.bottom() <= input.bottom() + 1e-6,
                     qPrintable(op.text));
    // The send button and the answer stay below the grown input.
    QVERIFY(drawn.hits[1].rect.bottom() <= input.top());
    const double fontScale = scale.toDouble();
    // The scale has to be passed in by hand, as this function sees no config. It is not told about
    // focus either, so the drawn answer must start at the same height for both placeholders,
    // although they differ in length.
    const QRectF body = aiPromptResponseBodyRect(rect, true, embedded, fontScale);
    QVERIFY(body.bottom() < drawn.hits[1].rect.top());
    const Op answer = *findText(*drawn.canvas, QStringLiteral("Answer"));
    QVERIFY(std::abs(answer.rect.bottom() - body.bottom()) < 1e-6);
}

// QTEST_MAIN supplies main(). The class has Q_OBJECT inside a .cpp file, so the moc output is
// included below, after the class definition it needs.
QTEST_MAIN(AiPromptTest)
#include "tst_widget_ai_prompt.moc"
