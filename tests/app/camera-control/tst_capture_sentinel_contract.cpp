// The capture services read the two sentinels with their own, strict readers: a key they do not
// know is ignored, and a key of the wrong JSON type (or a number with a fraction) reads as
// missing. These tests read what the application writes the way those readers do.

#include "DeskModePreference.h"
#include "PiPPreference.h"
#include "SentinelTestSupport.h"
#include "core/Logger.h"

#include <QFileInfo>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QTest>
#include <cmath>

using namespace platform;

namespace {

// JSON has one number type, so the two integer kinds exist to separate the accepted ranges: UInt32
// runs from 0 to 4294967295, while Int64 also takes negative values such as a region's left edge.
enum class Kind { Boolean, String, Int64, UInt32 };

// One row of a reader's table: the exact key and the type its value must have. The tables stand in
// for the readers, so they have to change together with them.
struct ReaderField
{
    const char* key;
    Kind kind;
};

// The fields each reader takes, with the JSON type it accepts.
const ReaderField kPiPReader[] = {
    {"enabled", Kind::Boolean},    {"source", Kind::String},        {"window_id", Kind::UInt32},
    {"window_title", Kind::String}, {"region_x", Kind::Int64},      {"region_y", Kind::Int64},
    {"region_width", Kind::Int64}, {"region_height", Kind::Int64}, {"region_display_id", Kind::UInt32},
};
// No region keys here, so one turning up in the desk sentinel fails as unknown. The table says
// only which keys may appear; whether window_id belongs in the current mode is checked in the desk
// test itself.
const ReaderField kDeskReader[] = {
    {"enabled", Kind::Boolean},
    {"source", Kind::String},
    {"window_id", Kind::UInt32},
    {"window_title", Kind::String},
};

// The array is taken by reference so that N is deduced and the loop knows its length. The match is
// exact, case included, and nullptr means the reader would ignore the key.
template <std::size_t N>
const ReaderField* findField(const ReaderField (&reader)[N], const QString& key)
{
    for (const ReaderField& field : reader)
        if (key == QLatin1String(field.key))
            return &field;
    return nullptr;
}

// Mirrors the readers' type check without converting anything: the string "5" is not accepted as a
// number, nor is 1 as a boolean.
bool accepts(Kind kind, const QJsonValue& value)
{
    switch (kind) {
    case Kind::Boolean:
        return value.isBool();
    case Kind::String:
        return value.isString();
    case Kind::Int64:
    case Kind::UInt32: {
        if (!value.isDouble())
            return false;
        const double d = value.toDouble();
        // A whole number equals its truncated self: -2560 passes, while 12.5 becomes 12 and is
        // refused.
        if (!std::isfinite(d) || d != std::trunc(d))
            return false;
        // Int64 needs no further check here, but UInt32 is bounded at both ends: 4294967295
        // passes, 4294967296 and -1 do not.
        return kind == Kind::Int64 || (d >= 0 && d <= 4294967295.0);
    }
    }
    return false;
}

// Parses the file as the services do; a failure is a broken contract here, not a default.
QJsonObject readStrictly(const char* fileName)
{
    const std::optional<QByteArray> bytes = sentinelBytes(fileName);
    if (!bytes) {
        // QVERIFY ends in a plain return and so cannot be used in a function that returns a value.
        // The empty object makes the caller fail instead, at the check that "enabled" is present.
        qWarning("no sentinel written");
        return {};
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        qWarning("sentinel is not a JSON object: %s", bytes->constData());
        return {};
    }
    return document.object();
}

template <std::size_t N>
void verifyEveryKeyIsReadAsWritten(const QJsonObject& object, const ReaderField (&reader)[N])
{
    // These two keys must be there in every state. Checking them first also catches the empty
    // object that readStrictly returns on failure, over which the loop below would pass without
    // looking at anything.
    QVERIFY(object.contains(QStringLiteral("enabled")));
    QVERIFY(object.contains(QStringLiteral("source")));
    for (auto it = object.begin(); it != object.end(); ++it) {
        const ReaderField* field = findField(reader, it.key());
        QVERIFY2(field, qPrintable(QStringLiteral("the reader does not know \"%1\"").arg(it.key())));
        QVERIFY2(accepts(field->kind, it.value()),
                 qPrintable(QStringLiteral("the reader would drop \"%1\" as the wrong type").arg(it.key())));
    }
}

// Integers must be written as plain digits: an exponent or a fraction is no integer to them.
void verifyIntegersArePlainDigits(const char* fileName)
{
    // Works on the raw bytes because parsing would hide the difference: 1e3 and 1000 give the same
    // QJsonValue. A missing file yields no match here and is reported by readStrictly instead.
    const QByteArray bytes = sentinelBytes(fileName).value_or(QByteArray());
    // Expects the number right after the colon, which holds for compact JSON. The class includes
    // '.', 'e' and signs so that 1.5e+3 is captured whole and then rejected.
    static const QRegularExpression number(QStringLiteral(R"(:(-?[0-9][0-9.eE+-]*))"));
    auto it = number.globalMatch(QString::fromUtf8(bytes));
    while (it.hasNext()) {
        const QString digits = it.next().captured(1);
        QVERIFY2(!digits.contains(u'.') && !digits.contains(u'e') && !digits.contains(u'E'), bytes.constData());
    }
}

} // namespace

class CaptureSentinelContractTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home;

private slots:
    void init()
    {
        PrivateHome::clearDefaults();
        QDir(containerPath()).removeRecursively();
        // Marks both one-time migrations as done. Otherwise a pending one would switch Desk Mode
        // off and write a sentinel of its own in the middle of a test.
        storeAll({{DeskModePreference::migratedFromSpotlightKey, true}, {DeskModePreference::resetForMenuBarKey, true}});
    }

    void pipSentinelReadsBackAsTheUserChose_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("largest window with a title") << "window";
        QTest::newRow("window without title") << "windowNoTitle";
        QTest::newRow("region on a left display") << "region";
        QTest::newRow("off after a region") << "regionOff";
        // "nothing" has no branch of its own in the test and takes the final else, as "desktop"
        // does in the desk test.
        QTest::newRow("window source never picked") << "nothing";
    }
    void pipSentinelReadsBackAsTheUserChose()
    {
        QFETCH(QString, change);
        if (change == u"window") {
            // The largest 32-bit id, with a title whose quotes and line break must be escaped and
            // whose accents must survive the trip through UTF-8.
            PiPPreference::setWindow(4294967295u, QStringLiteral("Ünïcode \"board\"\n2"));
        } else if (change == u"windowNoTitle") {
            PiPPreference::setWindow(1, std::nullopt);
        } else if (change == u"region" || change == u"regionOff") {
            // Stores a window first, so that the region rows prove it is left out of the file and
            // not merely absent from the start.
            PiPPreference::setWindow(9, QStringLiteral("left behind"));
            QVERIFY(PiPPreference::setRegion(QRectF(-2560.7, 12.2, 800.9, 450.1), 4294967295u));
            if (change == u"regionOff")
                PiPPreference::setEnabled(false);
        } else {
            PiPPreference::setSource(PiPSource::window);
        }
        const QJsonObject object = readStrictly(kestrelonPiPModeSentinelFileName);
        verifyEveryKeyIsReadAsWritten(object, kPiPReader);
        verifyIntegersArePlainDigits(kestrelonPiPModeSentinelFileName);

        QCOMPARE(object.value(QStringLiteral("enabled")).toBool(), PiPPreference::enabled());
        const bool region = PiPPreference::source() == PiPSource::region;
        QCOMPARE(object.value(QStringLiteral("source")).toString(), QString::fromLatin1(region ? "region" : "window"));
        if (region) {
            // Region mode: every rectangle field is there; no window field to confuse the reader.
            QCOMPARE(object.value(QStringLiteral("region_x")).toInteger(), PiPPreference::regionX());
            QCOMPARE(object.value(QStringLiteral("region_y")).toInteger(), PiPPreference::regionY());
            QCOMPARE(object.value(QStringLiteral("region_width")).toInteger(), PiPPreference::regionWidth());
            QCOMPARE(object.value(QStringLiteral("region_height")).toInteger(), PiPPreference::regionHeight());
            QCOMPARE(object.value(QStringLiteral("region_display_id")).toInteger(), 4294967295);
            // The stored edge was -2560.7, so the fraction is dropped toward zero; rounding down
            // would give -2561.
            QCOMPARE(object.value(QStringLiteral("region_x")).toInteger(), -2560);
            QVERIFY(!object.contains(QStringLiteral("window_id")));
        } else {
            for (const char* key : {"region_x", "region_y", "region_width", "region_height", "region_display_id"})
                QVERIFY(!object.contains(QLatin1String(key)));
            // No window picked: the reader sees none and shows its test pattern, not window 0.
            const quint32 id = PiPPreference::windowID();
            // Presence is checked on its own because toInteger() returns 0 for a missing key too,
            // which would hide a written 0.
            QCOMPARE(object.contains(QStringLiteral("window_id")), id != 0);
            if (id != 0)
                QCOMPARE(object.value(QStringLiteral("window_id")).toInteger(), qint64(id));
            QCOMPARE(object.value(QStringLiteral("window_title")).toString(),
                     PiPPreference::windowTitle().value_or(QString()));
        }
    }

    void deskSentinelReadsBackAsTheUserChose_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("picked window") << "window";
        QTest::newRow("window never picked") << "windowUnpicked";
        QTest::newRow("whole desktop") << "desktop";
        QTest::newRow("off keeps the window") << "off";
    }
    void deskSentinelReadsBackAsTheUserChose()
    {
        QFETCH(QString, change);
        if (change == u"window" || change == u"off") {
            DeskModePreference::setSource(DeskModeSource::window);
            DeskModePreference::setWindowID(4294967295u);
            DeskModePreference::setWindowTitle(QStringLiteral("Ünïcode \"slides\""));
            DeskModePreference::setEnabled(change == u"window");
        } else if (change == u"windowUnpicked") {
            DeskModePreference::setSource(DeskModeSource::window);
            DeskModePreference::setEnabled(true);
        } else {
            // Leaves the source at its default, the whole desktop, so the stored 5 is the stale
            // number that must stay out of the file.
            DeskModePreference::setWindowID(5);
            DeskModePreference::setEnabled(true);
        }
        const QJsonObject object = readStrictly(kestrelonDeskModeSentinelFileName);
        verifyEveryKeyIsReadAsWritten(object, kDeskReader);
        verifyIntegersArePlainDigits(kestrelonDeskModeSentinelFileName);

        QCOMPARE(object.value(QStringLiteral("enabled")).toBool(), DeskModePreference::enabled());
        const bool window = DeskModePreference::source() == DeskModeSource::window;
        QCOMPARE(object.value(QStringLiteral("source")).toString(),
                 QString::fromLatin1(window ? "window" : "wholeDesktop"));
        // The desk service needs the window number in window mode, 0 included (it then finds
        // no window); in desktop mode a stale number must not be there.
        QCOMPARE(object.contains(QStringLiteral("window_id")), window);
        if (window)
            QCOMPARE(object.value(QStringLiteral("window_id")).toInteger(), qint64(DeskModePreference::windowID()));
        // A missing title reads as an empty string, so this one comparison covers a title, no
        // title and desktop mode.
        QCOMPARE(object.value(QStringLiteral("window_title")).toString(),
                 window ? DeskModePreference::windowTitle().value_or(QString()) : QString());
    }

    // A folder at the sentinel's name kept every directive from the desk service: it is kept aside
    // and logged, and the user's switch reaches the service.
    void aFolderAtTheSentinelIsKeptAsideAndDeskModeReachesTheService()
    {
        QStringList lines;
        platform::Logger::setTestSink([&](const platform::LogEntry& entry) { lines << entry.message; });
        const QString path = sentinelPath(kestrelonDeskModeSentinelFileName);
        // The inner folder makes the obstacle non-empty and serves as a marker: finding it under
        // the new name shows that the folder was moved with its contents, not deleted and
        // recreated.
        QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
        DeskModePreference::setEnabled(true);
        // The sink holds a reference to the local list, so it must be removed before the test
        // returns.
        platform::Logger::setTestSink(nullptr);

        QCOMPARE(readStrictly(kestrelonDeskModeSentinelFileName).value(QStringLiteral("enabled")).toBool(), true);
        const QString kept = path + QStringLiteral(".unusable");
        QVERIFY(QFileInfo(kept + QStringLiteral("/inside")).isDir());
        QVERIFY2(!lines.filter(kept).isEmpty(), qPrintable(lines.join(u'\n')));
    }
};

QTEST_GUILESS_MAIN(CaptureSentinelContractTest)
#include "tst_capture_sentinel_contract.moc"
