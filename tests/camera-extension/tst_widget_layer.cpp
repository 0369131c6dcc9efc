// Widgets drawn from the camera's cached layer look as when drawn straight into the frame, and
// the layer is drawn again exactly when what a widget shows may have changed.
#include "WidgetClock.h"
#include "WidgetLayer.h"
#include "WidgetRenderer.h"
#include "media/SyntheticCamera.h"

#include <QDir>
#include <QTest>

namespace {

// Builds a switched-on widget whose name is its id and whose settings are all JSON strings.
// Position and size are fractions of the frame: 0.02 and 0.30 in a row below mean a left edge at 2
// % and a width of 30 %.
WidgetInfo widget(const char* id, const char* kind, double x, double y, double w, double h,
                  std::initializer_list<std::pair<const char*, const char*>> settings,
                  std::optional<QString> updatedAt = std::nullopt)
{
    WidgetInfo info;
    info.id = QLatin1String(id);
    info.kind = QLatin1String(kind);
    info.name = QLatin1String(id);
    info.enabled = true;
    info.position = {x, y};
    info.size = {w, h};
    WidgetConfig config;
    // Values are read as UTF-8 since the callout text holds a long dash, which Latin-1 has no
    // character for.
    for (const auto& [key, value] : settings)
        config.insert(QString::fromUtf8(key), JSONValue::string(QString::fromUtf8(value)));
    info.config = config;
    info.updatedAt = std::move(updatedAt);
    return info;
}

// A quarter past a second and under two seconds before a minute, so that short steps cross both
// borders: the rows below reach 58.650, 59.350, 00.350, 00.650, 01.000, 01.001 and 01.501.
const QDateTime kStart = QDateTime::fromString(QStringLiteral("2026-03-02T09:14:58.250Z"), Qt::ISODate);

// Overlapping cards, a clock, a countdown to a whole minute and one widget that is switched off.
std::vector<WidgetInfo> widgets()
{
    // Each call builds new objects with equal content, so a layer that is not redrawn must have
    // compared values and not addresses. The end time loses its seconds when formatted: 600 s
    // after the start is 24:58, written as minute 24, which leaves 541.75 s at the start. The
    // qPrintable buffers live until the end of this return statement, and widget() has copied them
    // by then.
    return {
        widget("card", "name_card", 0.02, 0.70, 0.30, 0.20,
               {{"name", "Alex Morgan"}, {"title", "Head of Product"}}),
        widget("clock", "time", 0.20, 0.62, 0.22, 0.12, {{"timezone", "Europe/Berlin"}, {"label", "Berlin"}}),
        widget(
            "stop", "hard_stop", 0.70, 0.70, 0.25, 0.18,
            {{"end_time", qPrintable(kStart.toLocalTime().addSecs(600).toString(QStringLiteral("HH:mm")))}}),
        widget("callout", "callout", 0.30, 0.05, 0.40, 0.12,
               {{"text", "Launch is on track — questions welcome!"}}),
        [] {
            WidgetInfo off = widget("off", "callout", 0.0, 0.0, 1.0, 1.0, {{"text", "hidden"}});
            off.enabled = false;
            return off;
        }(),
    };
}

int largestDifference(const QImage& a, const QImage& b)
{
    // Compares byte by byte, so both images need four bytes per pixel and b must be at least as
    // large as a. Going row by row keeps padding at the end of a line out of the result.
    int worst = 0;
    for (int y = 0; y < a.height(); ++y) {
        const uchar* p = a.constScanLine(y);
        const uchar* q = b.constScanLine(y);
        for (int x = 0; x < a.width() * 4; ++x)
            worst = std::max(worst, std::abs(int(p[x]) - int(q[x])));
    }
    return worst;
}

} // namespace

class WidgetLayerTest : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this after each data row too, so a test has to set the clock again in every
    // row.
    void cleanup() { setWidgetNowForTesting(std::nullopt); }

    void cachedFrameLooksLikeAFreshlyDrawnOne_data()
    {
        // Each step adds to the time of the row before, so the rows only work in this order and
        // all together. The second row run alone would meet an empty layer and count a redraw
        // where it expects none.
        QTest::addColumn<int>("afterMs");
        QTest::addColumn<bool>("redrawn");
        // Steps from the previous row's time.
        QTest::newRow("first frame") << 0 << true;
        QTest::newRow("same second, from the layer") << 400 << false;
        // From 58.650 to 59.350: the minute is the same, so only the countdown has anything new to
        // show.
        QTest::newRow("next second: the countdown moves") << 700 << true;
        QTest::newRow("next minute: the clock moves") << 1000 << true;
        QTest::newRow("a later frame of that second") << 300 << false;
        // Reaches 01.000 exactly, when 539 s are left to the whole minute of the countdown's end.
        QTest::newRow("on the whole second") << 350 << true;
        // Still the same clock second, but the time left falls from 539 s to 538.999 s. A layer
        // that compared only the number of the current second would keep a stale countdown here.
        QTest::newRow("right after the whole second") << 1 << true;
        QTest::newRow("later in that second") << 500 << false;
    }

    void cachedFrameLooksLikeAFreshlyDrawnOne()
    {
        QFETCH(int, afterMs);
        QFETCH(bool, redrawn);
        static WidgetLayer layer; // kept from row to row, as the frame loop keeps it
        static QDateTime now = kStart;
        now = now.addMSecs(afterMs);
        // drawWidgets takes no time and reads this clock, while compose is also handed the time.
        // Both must be the same instant or the two pictures could differ.
        setWidgetNowForTesting(now);

        const QImage camera = platform::SyntheticCamera::picture(QSize(1280, 720), 11);
        QImage fresh = camera.copy();
        drawWidgets(widgets(), fresh);
        QImage cached = camera.copy();
        // The counter runs on over all rows, so only its growth during this one call is compared.
        const int before = layer.redraws();
        layer.compose(cached, widgets(), now.toMSecsSinceEpoch());
        QCOMPARE(layer.redraws() - before, redrawn ? 1 : 0);

        // The layer blends what was drawn on transparent pixels: overlaps may round one level apart.
        QVERIFY(fresh != camera);
        const int difference = largestDifference(cached, fresh);
        // Saved before the check below, because a failing QVERIFY2 leaves the function at once.
        if (difference > 2) {
            fresh.save(QDir(QStringLiteral(KESTRELON_TEST_OUTPUT))
                           .filePath(QStringLiteral("widget-layer-fresh.png")));
            cached.save(QDir(QStringLiteral(KESTRELON_TEST_OUTPUT))
                            .filePath(QStringLiteral("widget-layer-cached.png")));
        }
        QVERIFY2(difference <= 2, qPrintable(QStringLiteral("channels differ by up to %1").arg(difference)));
    }

    // The layer keeps only the pixels it covers, packed: the frame must be the one every layer
    // pixel blended over it in place gives.
    void layerBlendsAsEveryPixelOverTheFrame()
    {
        setWidgetNowForTesting(kStart);
        const QImage camera = platform::SyntheticCamera::picture(QSize(1280, 720), 11);
        QImage drawn(camera.size(), QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined pixels; without the fill, places no widget covers would carry
        // garbage into the blend.
        drawn.fill(Qt::transparent);
        drawWidgets(widgets(), drawn);
        QImage expected = camera.copy();
        for (int y = 0; y < expected.height(); ++y) {
            const auto* from = reinterpret_cast<const quint32*>(drawn.constScanLine(y));
            uchar* to = expected.scanLine(y);
            for (int x = 0; x < expected.width(); ++x) {
                // Source over destination for premultiplied colours: the widget's channel plus the
                // frame's channel times (255 - alpha) / 255. The shifts divide by 255 with
                // rounding: a frame value of 200 under alpha 128 gives t = 200 * 127 = 25400, and
                // (25400 + 99 + 128) >> 8 = 100. Alpha 0 leaves the frame byte as it is and alpha
                // 255 replaces it.
                const quint32 inverse = 255 - (from[x] >> 24);
                // Byte c of a pixel is matched with bits 8c and up of the 32-bit value, which
                // holds on little-endian machines.
                for (int c = 0; c < 4; ++c) {
                    const quint32 t = to[x * 4 + c] * inverse;
                    to[x * 4 + c] = uchar(((from[x] >> (8 * c)) & 0xff) + ((t + (t >> 8) + 128) >> 8));
                }
            }
        }
        WidgetLayer layer;
        QImage frame = camera.copy();
        layer.compose(frame, widgets(), kStart.toMSecsSinceEpoch());
        QVERIFY(frame != camera);
        QCOMPARE(frame, expected);
        // Taken in pieces, as the frame loop takes it row by row.
        QImage pieces = camera.copy();
        // blendRows takes neither widgets nor time: it uses what compose left in the layer. 720 is
        // not a multiple of 7, so the last piece asks for rows 714 to 721 and the end has to be
        // cut to the frame.
        for (int y = 0; y < pieces.height(); y += 7)
            layer.blendRows(pieces, y, y + 7);
        QCOMPARE(pieces, expected);
    }

    void changedWidgetsOrSizeRedraw()
    {
        // The clock stands still for the whole test, so a redraw can only come from the list or
        // the frame size.
        setWidgetNowForTesting(kStart);
        WidgetLayer layer;
        QImage frame(640, 360, QImage::Format_ARGB32_Premultiplied);
        frame.fill(Qt::black);
        std::vector<WidgetInfo> list = widgets();
        layer.compose(frame, list, kStart.toMSecsSinceEpoch());
        // Entry 3 is the callout. Its updatedAt stays empty, so the changed text itself has to
        // cause the redraw.
        list[3].config->insert(QStringLiteral("text"), JSONValue::string(QStringLiteral("Moved to Friday")));
        layer.compose(frame, list, kStart.toMSecsSinceEpoch());
        QCOMPARE(layer.redraws(), 2);
        QImage larger(1280, 720, QImage::Format_ARGB32_Premultiplied);
        larger.fill(Qt::black);
        layer.compose(larger, list, kStart.toMSecsSinceEpoch());
        QCOMPARE(layer.redraws(), 3);
        // No widgets: the frame stays as it is.
        QImage plain(1280, 720, QImage::Format_ARGB32_Premultiplied);
        plain.fill(Qt::black);
        const QImage black = plain.copy();
        // The layer still holds widgets drawn for this very size; an empty list must not blend
        // them again.
        layer.compose(plain, {}, kStart.toMSecsSinceEpoch());
        QCOMPARE(plain, black);
    }
};

// Text drawing needs the fonts of a GUI application, so the variant without one would not do here.
QTEST_MAIN(WidgetLayerTest)
#include "tst_widget_layer.moc"
