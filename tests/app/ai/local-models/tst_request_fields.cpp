// Typed fields of the model processes' request records, with the values a fuzzing peer sends:
// under the sanitizers a conversion out of range would end the run.
#include "LineServer.h"
#include "RequestFields.h"

#include <QJsonDocument>
#include <QTest>
#include <optional>

// Lets an optional travel as a test data column; an empty one marks a record that must be refused.
Q_DECLARE_METATYPE(std::optional<qint64>)

class RequestFieldsTest : public QObject
{
    Q_OBJECT

private slots:
    void integers_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<std::optional<qint64>>("value");
        QTest::addColumn<QString>("complaint");
        const auto none = std::optional<qint64>();
        QTest::newRow("whole") << QByteArray("{\"n\":16000}") << std::optional<qint64>(16000) << QString();
        // -2^63 is the lowest qint64 and is still accepted.
        QTest::newRow("smallest") << QByteArray("{\"n\":-9223372036854775808}")
                                  << std::optional<qint64>(std::numeric_limits<qint64>::min()) << QString();
        QTest::newRow("1e300") << QByteArray("{\"n\":1e300}") << none << QStringLiteral("n is out of range");
        QTest::newRow("-1e300") << QByteArray("{\"n\":-1e300}") << none
                                << QStringLiteral("n is out of range");
        // One above the largest qint64, 2^63 - 1. That maximum has no exact double and rounds up
        // to 2^63, so a check of value <= double(max) would let this record through to an
        // overflowing conversion.
        QTest::newRow("2^63") << QByteArray("{\"n\":9223372036854775808}") << none
                              << QStringLiteral("n is out of range");
        QTest::newRow("fraction") << QByteArray("{\"n\":1.5}") << none
                                  << QStringLiteral("n must be an integer");
        QTest::newRow("text") << QByteArray("{\"n\":\"16000\"}") << none
                              << QStringLiteral("n must be an integer");
        // An absent field gets the same complaint as one of the wrong type.
        QTest::newRow("missing") << QByteArray("{}") << none << QStringLiteral("n must be an integer");
    }

    void integers()
    {
        QFETCH(QByteArray, record);
        QFETCH(std::optional<qint64>, value);
        QFETCH(QString, complaint);
        const QJsonObject object = QJsonDocument::fromJson(record).object();
        try {
            const qint64 got = RequestFields::integer(object, "n");
            // A returned number is right only when the row expects one. This check leaves the
            // function on failure, so an empty optional is not dereferenced below.
            QVERIFY2(value, qPrintable(QString::number(got)));
            QCOMPARE(got, *value);
        } catch (const RequestError& error) {
            QVERIFY2(!value, qPrintable(error.message()));
            QCOMPARE(error.message(), complaint);
        }
    }

    void numbersStayInTheirRange_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("inside") << QByteArray("{\"n\":4294967295}") << true;
        QTest::newRow("above") << QByteArray("{\"n\":4294967296}") << false;
        QTest::newRow("1e300") << QByteArray("{\"n\":1e300}") << false;
        // 2.5 lies between the limits, yet the complaint expected for it is the range one, unlike
        // integer(), which has to answer 1.5 with "n must be an integer".
        QTest::newRow("not whole") << QByteArray("{\"n\":2.5}") << false;
        QTest::newRow("null") << QByteArray("{\"n\":null}") << false;
    }

    void numbersStayInTheirRange()
    {
        QFETCH(QByteArray, record);
        QFETCH(bool, accepted);
        const QJsonObject object = QJsonDocument::fromJson(record).object();
        bool passed = true;
        try {
            // The limits are those of quint32, 0 to 2^32 - 1. A value such as 1e300 has to be
            // refused before the cast, whose result could not hold it.
            const auto n = quint32(RequestFields::number(object, "n", 0, 4294967295.0, true));
            // Fits the single accepted row; a row accepting another value would need a column for
            // the expected number.
            QCOMPARE(n, 4294967295u);
        } catch (const RequestError& error) {
            QCOMPARE(error.message(), QStringLiteral("n is out of range"));
            passed = false;
        }
        QCOMPARE(passed, accepted);
    }
};

QTEST_GUILESS_MAIN(RequestFieldsTest)
#include "tst_request_fields.moc"
