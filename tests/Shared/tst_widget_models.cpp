/*
 * Checks how widget and background settings are read from JSON, written back and interpreted. The
 * decoding rows start from one valid widget text, change a fragment of it and wrap it in a
 * document, so a failure points at that change. Missing or null required keys and wrong types are
 * refused with an error that names the place, while unknown keys and null optionals are accepted.
 * Round trips decode the encoded bytes and compare the result with the first value.
 */
#include "WidgetModels.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <cmath>

namespace {

// The smallest complete widget: the six required keys and no optional ones. The rows below replace
// pieces of this exact text, so a change in spacing, order or numbers here can leave their
// replacements without a match.
const char* kWidget = R"({"id":"w1","kind":"name_card","name":"Card","enabled":true,
  "position":{"x":0.1,"y":0.2},"size":{"width":0.3,"height":0.1}})";

// The extra text goes right after the closing bracket of the array, so it must begin with a comma,
// as in ,"hud_layout":null.
QByteArray doc(const QByteArray& widgetJSON, const QByteArray& extra = {})
{
    return "{\"widgets\":[" + widgetJSON + "]" + extra + "}";
}

// Replaces each occurrence, and returns the widget unchanged when nothing matches. A row that
// expects an error then fails, but one that expects success would pass without testing its change.
QByteArray widgetWith(const QByteArray& replaceFrom, const QByteArray& replaceTo)
{
    QByteArray w(kWidget);
    w.replace(replaceFrom, replaceTo);
    return w;
}

} // namespace

class WidgetModelsTest : public QObject
{
    Q_OBJECT
private slots:
    void decodes_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("errorPart"); // empty: must decode

        QTest::newRow("empty widgets") << QByteArray(R"({"widgets":[]})") << "";
        QTest::newRow("one widget") << doc(kWidget) << "";
        QTest::newRow("unknown keys everywhere")
            << doc(widgetWith("\"x\":0.1", "\"x\":0.1,\"z\":9"), ",\"future\":{\"a\":1}") << "";
        // Null counts as absent for an optional key. For the required "widgets" key further down,
        // null is an error.
        QTest::newRow("null optionals") << doc(widgetWith("\"enabled\":true", "\"enabled\":true,\"config\":null,\"render_target\":null"),
                                               ",\"hud_layout\":null,\"loadouts\":null")
                                        << "";
        // The comma and "y" belong to the match because 0.1 is also the height; 0.1 alone would
        // change both.
        QTest::newRow("exponent numbers") << doc(widgetWith("0.1,\"y\"", "1e-1,\"y\"")) << "";
        // Large, but still within the range of a double, unlike 1e400 below, which is refused as
        // invalid JSON and not as a bad field.
        QTest::newRow("huge finite number") << doc(widgetWith("\"x\":0.1", "\"x\":1e300")) << "";
        // An unknown layout does not make the file fail to decode.
        QTest::newRow("unknown hud layout") << doc(kWidget, ",\"hud_layout\":\"Freeform\"") << "";

        QTest::newRow("no widgets key") << QByteArray(R"({"hud_layout":"freeform"})") << "widgets: is missing";
        QTest::newRow("widgets null") << QByteArray(R"({"widgets":null})") << "widgets: must not be null";
        QTest::newRow("widgets object") << QByteArray(R"({"widgets":{}})") << "widgets: expected an array";
        // No conversion between types: neither the text "true" nor the number 1 passes for a
        // boolean.
        QTest::newRow("enabled as string") << doc(widgetWith("\"enabled\":true", "\"enabled\":\"true\"")) << "widgets[0].enabled";
        QTest::newRow("enabled as number") << doc(widgetWith("\"enabled\":true", "\"enabled\":1")) << "widgets[0].enabled";
        QTest::newRow("no enabled") << doc(widgetWith("\"enabled\":true,", "")) << "widgets[0].enabled: is missing";
        QTest::newRow("no position") << doc(widgetWith("\"position\":{\"x\":0.1,\"y\":0.2},", "")) << "widgets[0].position";
        QTest::newRow("position x string") << doc(widgetWith("\"x\":0.1", "\"x\":\"0.1\"")) << "widgets[0].position.x";
        QTest::newRow("id number") << doc(widgetWith("\"id\":\"w1\"", "\"id\":5")) << "widgets[0].id";
        QTest::newRow("config not object") << doc(widgetWith("\"enabled\":true", "\"enabled\":true,\"config\":[1]")) << "widgets[0].config";
        QTest::newRow("render target number") << doc(widgetWith("\"enabled\":true", "\"enabled\":true,\"render_target\":1")) << "render_target";
        // The first widget is valid, so the index in the error has to be 1, counted from 0. One
        // bad widget makes the whole file fail; it is not skipped.
        QTest::newRow("second widget bad") << QByteArray("{\"widgets\":[" + QByteArray(kWidget) + ",{\"id\":\"w2\"}]}")
                                           << "widgets[1]";
        QTest::newRow("prefer_high_res as 1") << doc(kWidget, ",\"prefer_high_res\":1") << "prefer_high_res";
        QTest::newRow("loadout without user_id")
            << doc(kWidget, R"(,"loadouts":[{"id":"l","name":"n","match_pattern":"*","widget_ids":[]}])") << "loadouts[0].user_id";
        // The error path goes down to the element inside the nested list.
        QTest::newRow("loadout widget id number")
            << doc(kWidget, R"(,"loadouts":[{"id":"l","user_id":"u","name":"n","match_pattern":"*","widget_ids":[1]}])")
            << "loadouts[0].widget_ids[0]";
        QTest::newRow("overflowing number") << doc(widgetWith("\"x\":0.1", "\"x\":1e400")) << "invalid JSON";
        QTest::newRow("NaN literal") << doc(widgetWith("\"x\":0.1", "\"x\":NaN")) << "invalid JSON";
        QTest::newRow("top-level array") << QByteArray("[1,2]") << "expected an object";
        // The empty error part does not mean success for this row: decodes() picks it out by its
        // name.
        QTest::newRow("top-level string") << QByteArray("\"widgets\"") << "";
        QTest::newRow("truncated") << QByteArray(R"({"widgets":[)") << "invalid JSON";
        QTest::newRow("empty input") << QByteArray() << "invalid JSON";
        // The bytes 0xFF and 0xFE do not occur in valid UTF-8, so the text is refused and not
        // repaired.
        QTest::newRow("non-UTF-8 in string") << doc(widgetWith("Card", "Ca\xff\xfe")) << "invalid JSON";
    }

    void decodes()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, errorPart);
        QString error;
        const auto file = WidgetJSON::decodeWidgetConfigFile(json, &error);
        // Depends on the row's name. If the row were renamed here or there, it would fall through
        // to the branch that expects decoding to succeed.
        if (QByteArray(QTest::currentDataTag()) == "top-level string") {
            QVERIFY(!file); // neither object nor a valid document
            return;
        }
        if (errorPart.isEmpty()) {
            QVERIFY2(file, qPrintable(error));
        } else {
            QVERIFY(!file);
            // Only a part of the message is compared, so its wording may change around the path.
            QVERIFY2(error.contains(errorPart), qPrintable(error));
        }
    }

    void decodedFieldsAndDefaults()
    {
        const auto file = WidgetJSON::decodeWidgetConfigFile(QByteArray(R"({"widgets":[]})"));
        QVERIFY(file);
        QVERIFY(file->widgets.empty());
        // Absent keys stay empty in the decoded file and get no default, so "not set" can be told
        // apart from a set value such as false.
        QVERIFY(!file->hudLayout && !file->preferHighRes && !file->loadouts && !file->userID && !file->userEmail);

        const auto full = WidgetJSON::decodeWidgetConfigFile(doc(widgetWith("\"x\":0.1,\"y\":0.2", "\"x\":1.5,\"y\":-0.2"),
                                                                 ",\"prefer_high_res\":true,\"user_email\":\"a@b.c\""));
        QVERIFY(full);
        const WidgetInfo& w = full->widgets.at(0);
        QCOMPARE(w.position.x, 1.5); // no range check
        QCOMPARE(w.position.y, -0.2);
        QCOMPARE(w.size.width, 0.3);
        QVERIFY(w.enabled);
        QCOMPARE(full->preferHighRes, std::optional(true));
        QCOMPARE(full->userEmail, std::optional(QStringLiteral("a@b.c")));
    }

    // Text, numbers, booleans and null keep their type. Arrays and objects have no counterpart in
    // a config value and turn into null, but their keys do not make decoding fail.
    void configValuesOfEveryJSONType()
    {
        const auto file = WidgetJSON::decodeWidgetConfigFile(doc(widgetWith(
            "\"enabled\":true",
            R"("enabled":true,"config":{"n":1,"s":"x","b":true,"z":null,"a":[1],"o":{"k":1}})")));
        QVERIFY(file);
        const WidgetConfig& c = *file->widgets.at(0).config;
        QCOMPARE(c.value(QStringLiteral("n")), JSONValue::number(1.0));
        QCOMPARE(c.value(QStringLiteral("s")), JSONValue::string(QStringLiteral("x")));
        QCOMPARE(c.value(QStringLiteral("b")), JSONValue::boolean(true));
        QCOMPARE(c.value(QStringLiteral("z")), JSONValue::null());
        QCOMPARE(c.value(QStringLiteral("a")), JSONValue::null());
        QCOMPARE(c.value(QStringLiteral("o")), JSONValue::null());
        QVERIFY(!c.value(QStringLiteral("n")).stringValue()); // numbers are not converted to text
        QCOMPARE(file->widgets.at(0).configString(QStringLiteral("s")), std::optional(QStringLiteral("x")));
        // Gives nothing for the number under "n", just as stringValue() does above.
        QVERIFY(!file->widgets.at(0).configString(QStringLiteral("n")));
    }

    void roundTripDropsUnknownKeys()
    {
        const QByteArray input = doc(widgetWith("\"x\":0.1", "\"x\":0.1,\"extra\":1"),
                                     R"(,"hud_layout":"freeform","prefer_high_res":false,"user_id":"u","unknown":[1],)"
                                     R"("loadouts":[{"id":"l","user_id":"u","name":"n","match_pattern":"Standup","widget_ids":["w1"],"x":0}]})");
        // The extra text already closes the document and doc() adds another brace, so the input
        // ends in "}}". Cutting two characters and adding one back leaves a single brace.
        const QByteArray fixed = input.left(input.size() - 2) + "}";
        QString error;
        const auto file = WidgetJSON::decodeWidgetConfigFile(fixed, &error);
        QVERIFY2(file, qPrintable(error));
        const auto bytes = WidgetJSON::encodeToBytes(*file);
        QVERIFY(bytes);
        QVERIFY(!bytes->contains("extra"));
        QVERIFY(!bytes->contains("unknown"));
        // The closing brace in the pattern is needed: "x":0 alone would also match the position's
        // "x":0.1, which has to stay.
        QVERIFY(!bytes->contains("\"x\":0}"));
        const auto again = WidgetJSON::decodeWidgetConfigFile(*bytes);
        QVERIFY(again);
        // Equal although the unknown keys are gone from the bytes, because decoding had already
        // left them out of the first value.
        QCOMPARE(*again, *file);
    }

    // Unset optionals are left out of the object, not written as null. The position and size keep
    // their defaults and are still written.
    void widgetWithoutOptionalsEncodesSixKeys()
    {
        WidgetInfo w;
        w.id = QStringLiteral("w");
        w.kind = QStringLiteral("clock");
        w.name = QStringLiteral("Clock");
        const auto object = WidgetJSON::encode(w);
        QVERIFY(object);
        QStringList keys = object->keys();
        keys.sort();
        QCOMPARE(keys, (QStringList{"enabled", "id", "kind", "name", "position", "size"}));
    }

    // JSON has no way to write NaN or infinity, so encoding fails as a whole instead of writing a
    // substitute. The three cases put the number in a position, in a config value and in a
    // background's blur radius.
    void nonFiniteNumbersFailEncoding()
    {
        WidgetInfo w;
        w.position.x = std::nan("");
        QString error;
        QVERIFY(!WidgetJSON::encode(w, &error));
        QVERIFY(!error.isEmpty());
        WidgetInfo c;
        c.config = WidgetConfig{{QStringLiteral("k"), JSONValue::number(INFINITY)}};
        QVERIFY(!WidgetJSON::encode(c));
        BackgroundConfig b{QStringLiteral("blur"), std::nullopt, INFINITY, std::nullopt};
        QVERIFY(!WidgetJSON::encodeToBytes(b));
    }

    void privacyAndLayout_data()
    {
        // A QVariant, so that a row can say "not set", which is different from an empty string.
        QTest::addColumn<QVariant>("renderTarget");
        QTest::addColumn<bool>("isPrivate");
        QTest::newRow("absent") << QVariant() << false;
        QTest::newRow("public") << QVariant(QStringLiteral("public")) << false;
        QTest::newRow("private") << QVariant(QStringLiteral("private")) << true;
        // The comparison is exact: only lower-case "private" makes a widget private, and an
        // unknown target counts as not private.
        QTest::newRow("capital P") << QVariant(QStringLiteral("Private")) << false;
        QTest::newRow("other") << QVariant(QStringLiteral("hud")) << false;
    }

    void privacyAndLayout()
    {
        QFETCH(QVariant, renderTarget);
        QFETCH(bool, isPrivate);
        WidgetInfo w;
        if (renderTarget.isValid())
            w.renderTarget = renderTarget.toString();
        QCOMPARE(w.isPrivate(), isPrivate);
    }

    // parse() falls back to panelRight for absent, empty or unknown text, whereas fromRawValue()
    // and decodeHudLayout() give no value, so their callers can notice it. Case matters in all
    // three.
    void hudLayoutParse()
    {
        QCOMPARE(HudLayout::parse(std::nullopt).value, HudLayout::panelRight);
        QCOMPARE(HudLayout::parse(QString()).value, HudLayout::panelRight);
        QCOMPARE(HudLayout::parse(QStringLiteral("Freeform")).value, HudLayout::panelRight);
        QCOMPARE(HudLayout::parse(QStringLiteral("panel-right")).value, HudLayout::panelRight);
        QCOMPARE(HudLayout::parse(QStringLiteral("movable")).value, HudLayout::movable);
        QCOMPARE(HudLayout::parse(QStringLiteral("freeform")).value, HudLayout::freeform);
        QVERIFY(!HudLayout::fromRawValue(QStringLiteral("Movable")));
        QVERIFY(!WidgetJSON::decodeHudLayout(QJsonValue(QStringLiteral("x"))));
        QCOMPARE(WidgetJSON::decodeHudLayout(QJsonValue(QStringLiteral("freeform")))->value, HudLayout::freeform);
        QCOMPARE(WidgetJSON::encode(HudLayout{HudLayout::movable}).toString(), QStringLiteral("movable"));
    }

    void backgroundConfig_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("ok");
        QTest::newRow("none") << QByteArray(R"({"mode":"none"})") << true;
        QTest::newRow("blur with level") << QByteArray(R"({"mode":"blur","blur_level":"strong","blur_radius":20})") << true;
        QTest::newRow("image") << QByteArray(R"({"mode":"image","image_data":"AAAA"})") << true;
        // The mode is required but not checked against a list, so unknown text is kept as it
        // stands and written back.
        QTest::newRow("unknown mode kept") << QByteArray(R"({"mode":"Blur"})") << true;
        QTest::newRow("no mode") << QByteArray(R"({"blur_radius":20})") << false;
        QTest::newRow("radius as text") << QByteArray(R"({"mode":"blur","blur_radius":"20"})") << false;
        // 1e999 is beyond the range of a double, so the decoder refuses the document.
        QTest::newRow("radius overflow") << QByteArray(R"({"mode":"blur","blur_radius":1e999})") << false;
        QTest::newRow("not json") << QByteArray("mode=blur") << false;
    }

    void backgroundConfig()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, ok);
        const auto config = WidgetJSON::decodeBackgroundConfig(json);
        QCOMPARE(bool(config), ok);
        if (config) {
            // Dereferenced without a check, since a config that was just decoded has to encode.
            const auto again = WidgetJSON::decodeBackgroundConfig(*WidgetJSON::encodeToBytes(*config));
            QCOMPARE(*again, *config);
        }
    }

    void backgroundNoneConstant()
    {
        const BackgroundConfig& a = BackgroundConfig::none();
        // Two calls give the same address: one shared object, not a copy per call, so a reference
        // to it stays valid.
        QCOMPARE(&a, &BackgroundConfig::none());
        QCOMPARE(a.mode, QStringLiteral("none"));
        QVERIFY(!a.blurLevel && !a.blurRadius && !a.imageData);
        // Compares the exact bytes, so the output must be compact and leave out the unset fields.
        QCOMPARE(*WidgetJSON::encodeToBytes(a), QByteArray(R"({"mode":"none"})"));
    }

    void promptStateAndHitRects()
    {
        AIPromptState state(QStringLiteral("typed"), AIResponseState::sending(), true, false, true, std::nullopt, false);
        QVERIFY(std::holds_alternative<AIResponseState::Sending>(state.response.value));
        std::vector<HitRect> rects;
        rects.emplace_back(QRectF(0, 0, 10, 10), QStringLiteral("w"), QStringLiteral("send_prompt"));
        // Adds a copy of an element of the same vector. The standard library has to handle this
        // even when the vector moves its storage to grow.
        rects.push_back(rects.front());
        QCOMPARE(rects.back().action, QStringLiteral("send_prompt"));
    }
};

// No GUI application is needed: QRectF, used above, belongs to Qt Core.
QTEST_GUILESS_MAIN(WidgetModelsTest)
#include "tst_widget_models.moc"
