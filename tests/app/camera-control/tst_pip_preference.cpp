/*
 * Checks how the stored inset settings reach their two readers: a small JSON sentinel file in the
 * container, and a directive that applyPiPPreference() builds from the same settings and hands to
 * a sink. The tests store values directly or through the PiPPreference setters, then compare the
 * getters, the file and the number of change posts. Placement travels in the directive, while the
 * window or region to show travels in the file, so a setter may touch one path and not the other.
 * The defaults and the container are shared by the tests, and init() empties both before each one.
 */
#include "PiPDirective.h"
#include "PiPPreference.h"
#include "SentinelTestSupport.h"
#include "core/Logger.h"

#include <QTest>
#include <cmath>
#include <limits>

using namespace platform;

namespace {

const char* const kFile = kestrelonPiPModeSentinelFileName;
// The gap between inset and frame as a fraction, about 0.0083. Expected places below are written
// as 1 - size - margin or as the margin itself.
constexpr double kMargin = 1.0 / 120.0;

// Comparing parsed objects makes the order of keys and the spacing irrelevant. Text that does not
// parse gives an empty object.
QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

// Keeps the bytes of each directive it is given and answers with a result that the test chooses,
// so a missing camera can be played through.
struct RecordingSink : PiPDirectiveSink
{
    bool publishPiP(const QByteArray& json) override
    {
        published.append(json);
        return result;
    }
    QList<QByteArray> published;
    bool result = true;
};

} // namespace

class PiPPreferenceTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home;

private slots:
    void init()
    {
        PrivateHome::clearDefaults();
        // A sentinel left by an earlier test would make the checks for its presence or absence
        // meaningless.
        QDir(containerPath()).removeRecursively();
    }

    void nothingStoredReadsAsDefaults()
    {
        QCOMPARE(PiPPreference::enabled(), false);
        QCOMPARE(PiPPreference::hasBeenEnabledEver(), false);
        QCOMPARE(PiPPreference::source(), PiPSource::window);
        QCOMPARE(PiPPreference::corner(), PiPCorner::bottomRight);
        QCOMPARE(PiPPreference::sizePercent(), 20);
        QCOMPARE(PiPPreference::xFraction(), 0.0);
        QCOMPARE(PiPPreference::yFraction(), 0.0);
        QCOMPARE(PiPPreference::windowID(), 0u);
        QCOMPARE(PiPPreference::windowTitle(), std::nullopt);
        // Joined with a bitwise or, the four values give 0 only if each of them is 0.
        QCOMPARE(PiPPreference::regionX() | PiPPreference::regionY() | PiPPreference::regionWidth()
                     | PiPPreference::regionHeight(),
                 0);
        QCOMPARE(PiPPreference::regionDisplayID(), 0u);
        QVERIFY(UserDefaults::standard().allKeys().isEmpty()); // getters never write
    }

    void badStoredValuesReadAsDefaults()
    {
        // Each value is wrong in its own way: another spelling, an unknown word, a size of zero,
        // an id too large for 32 bits, a negative id, and a list where text belongs. The getters
        // have to fall back one by one instead of passing these on.
        storeAll({{PiPPreference::cornerKey, "BottomLeft"},
                  {PiPPreference::sourceKey, "screen"},
                  {PiPPreference::sizePercentKey, 0},
                  {PiPPreference::windowIDKey, 1e12},
                  {PiPPreference::regionDisplayIDKey, -1},
                  {PiPPreference::windowTitleKey, QVariantList{1, 2}}});
        QCOMPARE(PiPPreference::corner(), PiPCorner::bottomRight);
        QCOMPARE(PiPPreference::source(), PiPSource::window);
        QCOMPARE(PiPPreference::sizePercent(), 20);
        QCOMPARE(PiPPreference::windowID(), 0u);
        QCOMPARE(PiPPreference::regionDisplayID(), 0u);
        QCOMPARE(PiPPreference::windowTitle(), std::nullopt);
    }

    void cornerFractions_data()
    {
        QTest::addColumn<PiPCorner>("corner");
        QTest::addColumn<int>("size");
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        QTest::newRow("topLeft 20") << PiPCorner::topLeft << 20 << kMargin << kMargin;
        // 1 - 0.25 - margin for x, since the inset's left side is what is stored, and the bare
        // margin for y.
        QTest::newRow("topRight 25") << PiPCorner::topRight << 25 << 0.75 - kMargin << kMargin;
        QTest::newRow("bottomLeft 30") << PiPCorner::bottomLeft << 30 << kMargin << 0.7 - kMargin;
        QTest::newRow("bottomRight 20") << PiPCorner::bottomRight << 20 << 0.8 - kMargin << 0.8 - kMargin;
        // The function takes the size as given: 1 - 0 - margin. Replacing 0 by 20 is left to the
        // getter of the stored size.
        QTest::newRow("size 0 is not clamped") << PiPCorner::bottomRight << 0 << 1 - kMargin << 1 - kMargin;
        QTest::newRow("custom gives the stored fractions") << PiPCorner::custom << 40 << 0.3 << 0.6;
    }
    void cornerFractions()
    {
        QFETCH(PiPCorner, corner);
        QFETCH(int, size);
        QFETCH(double, x);
        QFETCH(double, y);
        // Stored for each row, though only the custom one may return them; the others must work
        // from corner and size alone.
        storeAll({{PiPPreference::xFractionKey, 0.3}, {PiPPreference::yFractionKey, 0.6}});
        const auto fractions = PiPPreference::cornerFractions(corner, size);
        // qFuzzyCompare works relative to the size of its operands and is of no use near zero. No
        // expected fraction here is zero.
        QVERIFY(qFuzzyCompare(fractions.x, x));
        QVERIFY(qFuzzyCompare(fractions.y, y));
    }

    void cornerAndSizeStoreTheCornersFractions()
    {
        // The size goes first because the corner setter computes its fractions from the stored
        // size: with 25 the x becomes 1 - 0.25 - margin, about 0.7417.
        PiPPreference::setSizePercent(25);
        PiPPreference::setCorner(PiPCorner::topRight);
        QVERIFY(qFuzzyCompare(PiPPreference::xFraction(), 0.75 - kMargin));
        QVERIFY(qFuzzyCompare(PiPPreference::yFraction(), kMargin));

        // Custom keeps whatever place the user dragged to, also across size changes.
        PiPPreference::setXFraction(0.4);
        PiPPreference::setYFraction(0.1);
        PiPPreference::setCorner(PiPCorner::custom);
        // Under a named corner this would recompute the fractions; under custom it has to leave
        // 0.4 and 0.1 alone.
        PiPPreference::setSizePercent(35);
        QCOMPARE(PiPPreference::xFraction(), 0.4);
        QCOMPARE(PiPPreference::yFraction(), 0.1);

        // The size setter uses the value given, so 0 puts the inset at the far edge.
        PiPPreference::setCorner(PiPCorner::bottomRight);
        PiPPreference::setSizePercent(0);
        QVERIFY(qFuzzyCompare(PiPPreference::xFraction(), 1 - kMargin));
        QVERIFY(qFuzzyCompare(PiPPreference::yFraction(), 1 - kMargin));
        // The stored 0 reads back as 20, so until the next setter runs the fractions belong to
        // size 0 while the getter reports 20.
        QCOMPARE(PiPPreference::sizePercent(), 20);

        // The corner setter reads a stored 0 as 20.
        PiPPreference::setCorner(PiPCorner::bottomLeft);
        // 1 - 0.2 - margin, about 0.7917. With the raw 0 it would have been about 0.9917.
        QVERIFY(qFuzzyCompare(PiPPreference::yFraction(), 0.8 - kMargin));
    }

    // One row per setter: whether it writes the sentinel file and how often it posts the change.
    // Placement setters post without writing, because the file holds no placement. The title and
    // the single region fields write without posting.
    void settersWriteAndPostAsDocumented_data()
    {
        QTest::addColumn<QString>("setter");
        QTest::addColumn<bool>("writesSentinel");
        QTest::addColumn<int>("posts");
        QTest::newRow("enabled") << "enabled" << true << 1;
        QTest::newRow("windowID") << "windowID" << true << 1;
        QTest::newRow("windowTitle") << "windowTitle" << true << 0;
        QTest::newRow("sizePercent") << "sizePercent" << false << 1;
        QTest::newRow("corner") << "corner" << false << 1;
        QTest::newRow("xFraction") << "xFraction" << false << 1;
        QTest::newRow("yFraction") << "yFraction" << false << 1;
        QTest::newRow("source") << "source" << true << 1;
        QTest::newRow("regionX") << "regionX" << true << 0;
        QTest::newRow("regionY") << "regionY" << true << 0;
        QTest::newRow("regionWidth") << "regionWidth" << true << 0;
        QTest::newRow("regionHeight") << "regionHeight" << true << 0;
        QTest::newRow("regionDisplayID") << "regionDisplayID" << true << 0;
        // Changes id, title, source and the enabled flag, yet posts once, so observers do not
        // react to a half-changed choice.
        QTest::newRow("setWindow") << "setWindow" << true << 1;
        QTest::newRow("setRegion") << "setRegion" << true << 1;
    }
    void settersWriteAndPostAsDocumented()
    {
        QFETCH(QString, setter);
        QFETCH(bool, writesSentinel);
        QFETCH(int, posts);
        // Has to exist before the setter runs, or the post would go uncounted.
        PostCounter changed(kestrelonPiPEnabledChanged);
        if (setter == u"enabled")
            PiPPreference::setEnabled(true);
        else if (setter == u"windowID")
            PiPPreference::setWindowID(5);
        else if (setter == u"windowTitle")
            PiPPreference::setWindowTitle(QStringLiteral("Board"));
        else if (setter == u"sizePercent")
            PiPPreference::setSizePercent(30);
        else if (setter == u"corner")
            PiPPreference::setCorner(PiPCorner::topLeft);
        else if (setter == u"xFraction")
            PiPPreference::setXFraction(0.5);
        else if (setter == u"yFraction")
            PiPPreference::setYFraction(0.5);
        else if (setter == u"source")
            PiPPreference::setSource(PiPSource::region);
        else if (setter == u"regionX")
            PiPPreference::setRegionX(10);
        else if (setter == u"regionY")
            PiPPreference::setRegionY(10);
        else if (setter == u"regionWidth")
            PiPPreference::setRegionWidth(10);
        else if (setter == u"regionHeight")
            PiPPreference::setRegionHeight(10);
        else if (setter == u"regionDisplayID")
            PiPPreference::setRegionDisplayID(69);
        else if (setter == u"setWindow")
            PiPPreference::setWindow(5, std::nullopt);
        else if (setter == u"setRegion")
            QVERIFY(PiPPreference::setRegion(QRectF(0, 0, 640, 360), 69));
        else
            QFAIL("unknown setter");
        // init() removed the container, so a file found here was written by the setter under test.
        QCOMPARE(QFile::exists(sentinelPath(kFile)), writesSentinel);
        QCOMPARE(changed.count, posts);
    }

    // Each row gives stored values and the exact set of keys expected in the file, so a
    // superfluous key fails just as a missing one does.
    void sentinelHoldsExactlyTheKeysOfItsState_data()
    {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<QJsonObject>("expected");
        const QString enabled = PiPPreference::enabledKey;
        const QString source = PiPPreference::sourceKey;
        const QString id = PiPPreference::windowIDKey;
        const QString title = PiPPreference::windowTitleKey;
        // A negative x is an ordinary value: a display to the left of the main one has negative
        // coordinates.
        const QVariantMap region{{PiPPreference::regionXKey, -1920},
                                 {PiPPreference::regionYKey, 40},
                                 {PiPPreference::regionWidthKey, 640},
                                 {PiPPreference::regionHeightKey, 360},
                                 {PiPPreference::regionDisplayIDKey, 69}};
        QTest::newRow("nothing stored") << QVariantMap{} << json(R"({"enabled":false,"source":"window"})");
        // A title without a window id says nothing about which window is meant, so both keys stay
        // out of the file.
        QTest::newRow("window id 0 hides the title")
            << QVariantMap{{enabled, true}, {title, "Doc"}} << json(R"({"enabled":true,"source":"window"})");
        QTest::newRow("window without title") << QVariantMap{{enabled, true}, {id, 12}}
                                              << json(R"({"enabled":true,"source":"window","window_id":12})");
        QTest::newRow("window with title")
            << QVariantMap{{enabled, true}, {id, 12}, {title, "Doc \"A\""}}
            << QJsonObject{{"enabled", true}, {"source", "window"}, {"window_id", 12}, {"window_title", "Doc \"A\""}};
        // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit id can hold. It
        // reads as 0, and the title disappears along with the id.
        QTest::newRow("window id beyond 32 bits is none")
            << QVariantMap{{enabled, true}, {id, 4294967296.0}, {title, "Doc"}}
            << json(R"({"enabled":true,"source":"window"})");
        QVariantMap regionWithWindow = region;
        // Both choices are stored at once here; the source alone decides which group of keys is
        // written.
        regionWithWindow.insert({{enabled, true}, {source, "region"}, {id, 12}, {title, "Doc"}});
        QTest::newRow("region hides the window keys")
            << regionWithWindow
            << json(R"({"enabled":true,"source":"region","region_x":-1920,"region_y":40,)"
                    R"("region_width":640,"region_height":360,"region_display_id":69})");
        // Unlike a window id of 0, region values of 0 are written out: with the region source the
        // five keys are present in any case.
        QTest::newRow("region never picked")
            << QVariantMap{{source, "region"}}
            << json(R"({"enabled":false,"source":"region","region_x":0,"region_y":0,)"
                    R"("region_width":0,"region_height":0,"region_display_id":0})");
        QVariantMap unknownSourceWithRegion = region;
        // The capital letter makes the source unknown, so it reads as window. The region values
        // stay stored but do not reach the file.
        unknownSourceWithRegion.insert({{source, "Region"}, {id, 3}});
        QTest::newRow("unknown source is a window")
            << unknownSourceWithRegion << json(R"({"enabled":false,"source":"window","window_id":3})");
    }
    void sentinelHoldsExactlyTheKeysOfItsState()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(QJsonObject, expected);
        storeAll(stored);
        // Called directly because storing the raw values is not expected to write the file; the
        // setters do that.
        PiPPreference::writeSentinel();
        const QByteArray bytes = sentinelBytes(kFile).value_or(QByteArray());
        QCOMPARE(QJsonDocument::fromJson(bytes).object(), expected);
        // The file is compact JSON: no line break at the end and no indented lines.
        QVERIFY2(!bytes.endsWith('\n') && !bytes.contains("\n "), bytes.constData());
    }

    void setWindowReplacesTheSourceAndTurnsOn()
    {
        // Starts from a region and an old title, so the call below has something to replace in
        // both.
        PiPPreference::setRegion(QRectF(0, 0, 300, 200), 69);
        PiPPreference::setWindowTitle(QStringLiteral("Old title"));
        std::optional<QJsonObject> seen;
        // Reads the file at the moment of the post. An observer that reacts by opening the file
        // must find the new content already there.
        auto token = NotificationCenter::defaultCenter().addObserver(
            kestrelonPiPEnabledChanged, [&](const Notification&) { seen = sentinelObject(kFile); });
        PiPPreference::setWindow(31, std::nullopt);
        QVERIFY(seen); // the file was on disk before the post
        QCOMPARE(*seen, json(R"({"enabled":true,"source":"window","window_id":31})"));
        // Passing no title removes the stored one; keeping it would label window 31 with the old
        // window's title.
        QCOMPARE(PiPPreference::windowTitle(), std::nullopt);
        QVERIFY(PiPPreference::hasBeenEnabledEver());

        PiPPreference::setWindow(32, QStringLiteral("Board"));
        QCOMPARE(*seen, json(R"({"enabled":true,"source":"window","window_id":32,"window_title":"Board"})"));
    }

    void turningOffKeepsTheSourceAndRecordsTheFirstUse()
    {
        // Switching off something that was never on must not count as having used it.
        PiPPreference::setEnabled(false);
        QVERIFY(!PiPPreference::hasBeenEnabledEver());
        // Choosing a window also switches the inset on, and that sets the lasting "enabled ever"
        // mark.
        PiPPreference::setWindow(8, QStringLiteral("T"));
        PiPPreference::setEnabled(false);
        // The window keys stay in the file while enabled is false, so switching on again finds the
        // same window.
        QCOMPARE(sentinelObject(kFile), json(R"({"enabled":false,"source":"window","window_id":8,"window_title":"T"})"));
        QVERIFY(PiPPreference::hasBeenEnabledEver());
    }

    void setRegionTruncatesTowardZero_data()
    {
        QTest::addColumn<QRectF>("rect");
        QTest::addColumn<QList<qint64>>("stored");
        QTest::newRow("fractions dropped") << QRectF(100.9, 50.2, 640.5, 360.99) << QList<qint64>{100, 50, 640, 360};
        // -10.7 becomes -10 and -0.4 becomes 0. Rounding down would give -11 and -1 instead.
        QTest::newRow("negative towards zero") << QRectF(-10.7, -0.4, 200, 100) << QList<qint64>{-10, 0, 200, 100};
        QTest::newRow("left display") << QRectF(-2560, 0, 1280, 720) << QList<qint64>{-2560, 0, 1280, 720};
    }
    void setRegionTruncatesTowardZero()
    {
        QFETCH(QRectF, rect);
        QFETCH(QList<qint64>, stored);
        // The display id 4000000000 is beyond the signed 32-bit limit of 2147483647, so it would
        // come back wrong if any step on its way treated it as a signed 32-bit number.
        QVERIFY(PiPPreference::setRegion(rect, 4000000000u));
        QCOMPARE((QList<qint64>{PiPPreference::regionX(), PiPPreference::regionY(), PiPPreference::regionWidth(),
                                PiPPreference::regionHeight()}),
                 stored);
        QCOMPARE(PiPPreference::regionDisplayID(), 4000000000u);
        QCOMPARE(PiPPreference::source(), PiPSource::region);
        QVERIFY(PiPPreference::enabled());
        QVERIFY(PiPPreference::hasBeenEnabledEver());
        // The file must carry the truncated values too, not the fractions of the original
        // rectangle.
        const QJsonObject file = sentinelObject(kFile);
        QCOMPARE(file.value(QStringLiteral("region_x")).toInteger(), stored[0]);
        QCOMPARE(file.value(QStringLiteral("region_display_id")).toInteger(), 4000000000);
    }

    // Values that cannot become a whole-number region on a display: not a number, infinite, far
    // outside any screen, or without a display. The call returns false and has to leave everything
    // as it was.
    void setRegionRefusesWhatNoScreenHas_data()
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        QTest::addColumn<QRectF>("rect");
        QTest::addColumn<quint32>("display");
        QTest::newRow("NaN x") << QRectF(nan, 0, 100, 100) << 69u;
        QTest::newRow("infinite width") << QRectF(0, 0, inf, 100) << 69u;
        QTest::newRow("beyond any screen") << QRectF(0, 1e12, 100, 100) << 69u;
        QTest::newRow("display 0") << QRectF(0, 0, 100, 100) << 0u;
    }
    void setRegionRefusesWhatNoScreenHas()
    {
        QFETCH(QRectF, rect);
        QFETCH(quint32, display);
        // Gives the test a known state with a file on disk, so an unwanted change of source or
        // content would show.
        PiPPreference::setWindow(4, std::nullopt);
        const QByteArray before = sentinelBytes(kFile).value_or(QByteArray());
        PostCounter changed(kestrelonPiPEnabledChanged);
        QVERIFY(!PiPPreference::setRegion(rect, display));
        QCOMPARE(changed.count, 0);
        QCOMPARE(PiPPreference::source(), PiPSource::window);
        // The check comes before the first write: not even the x of a refused region gets stored.
        QVERIFY(!UserDefaults::standard().contains(PiPPreference::regionXKey));
        QCOMPARE(sentinelBytes(kFile).value_or(QByteArray()), before);
    }

    void directiveCarriesTheStoredPlacement_data()
    {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<QJsonObject>("expected");
        // With nothing stored the corner reads bottomRight, yet the fractions are 0: they are sent
        // as stored and not derived from the corner.
        QTest::newRow("nothing stored")
            << QVariantMap{}
            << json(R"({"enabled":false,"width":640,"height":360,"size_percent":20,"corner":"bottomRight",)"
                    R"("x_fraction":0,"y_fraction":0})");
        // The size is corrected to 20 on reading, but the fractions are still not recomputed.
        QTest::newRow("stored size 0 is 20")
            << QVariantMap{{PiPPreference::enabledKey, true}, {PiPPreference::sizePercentKey, 0}}
            << json(R"({"enabled":true,"width":640,"height":360,"size_percent":20,"corner":"bottomRight",)"
                    R"("x_fraction":0,"y_fraction":0})");
        QTest::newRow("custom place")
            << QVariantMap{{PiPPreference::enabledKey, true},
                           {PiPPreference::sizePercentKey, 35},
                           {PiPPreference::cornerKey, "custom"},
                           {PiPPreference::xFractionKey, 0.25},
                           {PiPPreference::yFractionKey, 0.5}}
            << json(R"({"enabled":true,"width":640,"height":360,"size_percent":35,"corner":"custom",)"
                    R"("x_fraction":0.25,"y_fraction":0.5})");
    }
    void directiveCarriesTheStoredPlacement()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(QJsonObject, expected);
        storeAll(stored);
        RecordingSink sink;
        sink.result = false; // a missing camera changes nothing here
        QStringList logged;
        // The previous log sink is kept to be put back. Other categories are ignored, so unrelated
        // messages cannot upset the count.
        const Logger::Sink previous = Logger::setTestSink([&](const LogEntry& entry) {
            if (entry.category == u"AppDelegate")
                logged << entry.message;
        });
        const PiPDirective sent = applyPiPPreference(sink);
        // Put back before the first check, because a failing QCOMPARE leaves the function at once
        // and would leave the logger with a lambda that refers to dead locals.
        Logger::setTestSink(previous);
        QCOMPARE(logged.size(), 1);
        // The fractions are logged with six decimals, so 0.25 has to appear as 0.250000. The
        // percent sign after the size is literal.
        QCOMPARE(logged.first(),
                 QStringLiteral("PiP: applied pref enabled=%1 size=%2% corner=%3 x=%4 y=%5")
                     .arg(expected.value(QStringLiteral("enabled")).toBool() ? "true" : "false")
                     .arg(expected.value(QStringLiteral("size_percent")).toInt())
                     .arg(expected.value(QStringLiteral("corner")).toString())
                     .arg(expected.value(QStringLiteral("x_fraction")).toDouble(), 0, 'f', 6)
                     .arg(expected.value(QStringLiteral("y_fraction")).toDouble(), 0, 'f', 6));
        QCOMPARE(sent.sizePercent, expected.value(QStringLiteral("size_percent")).toInt());
        // One directive, even though the sink reported failure: there is no second try.
        QCOMPARE(sink.published.size(), 1);
        QCOMPARE(QJsonDocument::fromJson(sink.published.first()).object(), expected);
        QCOMPARE(sent.enabled, expected.value(QStringLiteral("enabled")).toBool());
        QVERIFY(!QFile::exists(sentinelPath(kFile))); // applying never touches the sentinel
    }

    void directiveFollowsEveryChange()
    {
        // What the start-up observer does: apply on each change.
        RecordingSink sink;
        // The token has to live as long as the changes below, since it keeps the observer
        // registered.
        auto token = NotificationCenter::defaultCenter().addObserver(
            kestrelonPiPEnabledChanged, [&](const Notification&) { applyPiPPreference(sink); });
        PiPPreference::setWindow(44, QStringLiteral("Board"));
        PiPPreference::setSizePercent(25);
        PiPPreference::setCorner(PiPCorner::topRight);
        PiPPreference::setWindowTitle(QStringLiteral("Renamed")); // no directive
        // Window, size and corner each post once. The fractions that the size and corner setters
        // store along the way cause no posts of their own.
        QCOMPARE(sink.published.size(), 3);
        const QJsonObject last = QJsonDocument::fromJson(sink.published.last()).object();
        QCOMPARE(last.value(QStringLiteral("corner")).toString(), QStringLiteral("topRight"));
        QCOMPARE(last.value(QStringLiteral("size_percent")).toInt(), 25);
        QVERIFY(qFuzzyCompare(last.value(QStringLiteral("x_fraction")).toDouble(), 0.75 - kMargin));
        QVERIFY(qFuzzyCompare(last.value(QStringLiteral("y_fraction")).toDouble(), kMargin));
        QCOMPARE(last.value(QStringLiteral("enabled")).toBool(), true);
    }

    // JSON has no notation for NaN or infinity, so encoding gives no value at all, and applying
    // the preference then skips the sink.
    void nonFiniteFractionIsNotSent()
    {
        PiPDirective directive;
        directive.xFraction = std::numeric_limits<double>::quiet_NaN();
        QCOMPARE(directive.encoded(), std::nullopt);
        // Back to a finite x, so the next refusal can only come from y.
        directive.xFraction = 0.1;
        directive.yFraction = -std::numeric_limits<double>::infinity();
        QCOMPARE(directive.encoded(), std::nullopt);

        // The same rule on the whole path: the NaN is stored, read again and stopped before the
        // sink is called.
        PiPPreference::setXFraction(std::numeric_limits<double>::quiet_NaN());
        RecordingSink sink;
        applyPiPPreference(sink);
        QVERIFY(sink.published.isEmpty());
    }

    void foreignContainerGetsNothing()
    {
        QDir().mkpath(containerPath());
        // These flags grant reading, writing and entering to the owner, the group and everyone
        // else. The sentinel is not written into a directory as open as that.
        QFile::setPermissions(containerPath(), QFileDevice::Permissions(0x7777));
        PostCounter changed(kestrelonPiPEnabledChanged);
        PiPPreference::setWindow(5, QStringLiteral("T"));
        // Without the file the setting itself still takes effect: the id is stored and observers
        // are told.
        QCOMPARE(changed.count, 1);
        QCOMPARE(PiPPreference::windowID(), 5u);
        QVERIFY(!QFile::exists(sentinelPath(kFile)));
    }
};

// Needs no widgets, so the test runs with a core application only.
QTEST_GUILESS_MAIN(PiPPreferenceTest)
#include "tst_pip_preference.moc"
