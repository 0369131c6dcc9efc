/*
 * Runs WeatherFetch::enrich() against a local HTTP server in a child process and checks which
 * answers end up as weather_text in a widget's config. The server prints its port at start, and
 * the base URL built from it serves the tests until the process is killed at the end. A test
 * builds a document from weather widgets, passes it through enrich() and reads the text back by
 * widget index. The server speaks plain HTTP, so fetching from it needs the loopback options; the
 * default options refuse it.
 */
#include "WeatherFetch.h"

#include <QJsonArray>
#include <QProcess>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// The URL is a QJsonValue so that a test can pass a number, or Undefined to leave the key out
// altogether. A non-empty previous text stands for the result of an earlier fetch.
QJsonObject weatherWidget(const QString& id, const QJsonValue& url,
                          const QString& kind = QStringLiteral("weather"), const QString& previous = {})
{
    QJsonObject config;
    if (!url.isUndefined())
        config.insert(QStringLiteral("url"), url);
    if (!previous.isEmpty())
        config.insert(QStringLiteral("weather_text"), previous);
    return {{"id", id},
            {"kind", kind},
            {"name", id},
            {"enabled", true},
            {"position", QJsonObject{{"x", 0}, {"y", 0}}},
            {"size", QJsonObject{{"width", 0.2}, {"height", 0.1}}},
            {"config", config}};
}

// A missing key, or an index past the end, comes out as Undefined, which keeps "no text" apart
// from an empty string.
QJsonValue weatherText(const QJsonObject& config, int index)
{
    return config.value("widgets").toArray().at(index).toObject().value("config").toObject().value(
        "weather_text");
}

} // namespace

class WeatherFetchTest : public QObject
{
    Q_OBJECT
    QProcess m_server;
    QString m_base;

    // Five seconds leaves room for a normal local answer; the test of the deadline itself passes a
    // much shorter one.
    WeatherFetch::Options loopback(std::chrono::milliseconds deadline = 5s) const
    {
        WeatherFetch::Options options;
        options.allowLoopbackHTTP = true;
        options.deadline = deadline;
        return options;
    }
    // Asks the server for its count through enrich() itself, with the number arriving as the
    // weather text of a single widget. Comparing two calls shows whether anything was requested in
    // between.
    int requestsServed()
    {
        const QJsonObject config{{"widgets", QJsonArray{weatherWidget("n", m_base + "/count")}}};
        return weatherText(WeatherFetch::enrich(config, loopback()), 0).toString().toInt();
    }

private slots:
    void initTestCase()
    {
        m_server.start(QStringLiteral(WEATHER_SERVER), {});
        QVERIFY(m_server.waitForStarted());
        // Waits for a whole line, since the output may arrive some time after the process has
        // started.
        QTRY_VERIFY(m_server.canReadLine());
        const QByteArray line = m_server.readLine().trimmed();
        QVERIFY2(line.startsWith("PORT "), line.constData());
        m_base = QStringLiteral("http://127.0.0.1:%1").arg(QString::fromLatin1(line.mid(5)));
    }
    void cleanupTestCase()
    {
        m_server.kill();
        // kill() only asks for the end; waiting makes sure the child is gone before m_server is
        // destroyed.
        m_server.waitForFinished();
    }

    void onlyGoodAnswersBecomeWeather_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected"); // empty: no weather text
        QTest::newRow("trimmed body") << "/ok" << QStringLiteral("Sunny 21°C");
        QTest::newRow("server error page") << "/err" << QString();
        QTest::newRow("not found") << "/nowhere" << QString();
        // This row and the next cover a size that is announced and one that shows only as the body
        // arrives.
        QTest::newRow("huge body") << "/huge" << QString();
        QTest::newRow("huge body without length") << "/chunked-huge" << QString();
        QTest::newRow("not UTF-8") << "/latin1" << QString();
        QTest::newRow("redirect off https") << "/away" << QString();
    }
    void onlyGoodAnswersBecomeWeather()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        const QJsonObject config{{"widgets", QJsonArray{weatherWidget("w", m_base + path)}},
                                 {"user_id", "u"}};
        const QJsonObject result = WeatherFetch::enrich(config, loopback());
        // Fields outside the widgets have to survive the rewrite.
        QCOMPARE(result.value("user_id").toString(), QStringLiteral("u"));
        // A rejected answer leaves the key out; an empty string would not pass.
        if (expected.isEmpty())
            QVERIFY(weatherText(result, 0).isUndefined());
        else
            QCOMPARE(weatherText(result, 0).toString(), expected);
    }

    void failedRefreshKeepsThePreviousText()
    {
        // Uses the same error path as the table above, this time with a text already present,
        // which has to stay.
        const QJsonObject config{
            {"widgets", QJsonArray{weatherWidget("w", m_base + "/err", "weather", "Rain 9°C")}}};
        QCOMPARE(weatherText(WeatherFetch::enrich(config, loopback()), 0).toString(),
                 QStringLiteral("Rain 9°C"));
    }

    void unsuitableWidgetsAreNeverFetched()
    {
        // Taken first, so that the later count reveals a request even if its answer was thrown
        // away.
        const int before = requestsServed();
        const QJsonObject config{{"widgets", QJsonArray{
                                                 weatherWidget("plain-http", m_base + "/ok"),
                                                 weatherWidget("file", "file:///etc/hostname"),
                                                 weatherWidget("not-a-string", 42),
                                                 weatherWidget("no-url", QJsonValue::Undefined),
                                                 weatherWidget("capital", m_base + "/ok", "Weather"),
                                             }}};
        // The application's own setting: https only.
        const QJsonObject result = WeatherFetch::enrich(config, WeatherFetch::Options());
        // Whole documents are compared, so an added key or a changed value in any widget would
        // fail.
        QCOMPARE(result, config);
        QCOMPARE(requestsServed(), before);

        // QUrl lowercases the scheme, so capitals in the address make no difference.
        QVERIFY(WeatherFetch::isFetchableURL(QUrl("HTTPS://weather.example/now")));
        QVERIFY(!WeatherFetch::isFetchableURL(QUrl("http://127.0.0.1/now")));
        // The loopback option does not extend to other addresses on a local network.
        QVERIFY(!WeatherFetch::isFetchableURL(QUrl("http://192.168.1.2/now"), loopback()));
        QVERIFY(WeatherFetch::isFetchableURL(QUrl("http://localhost:8080/now"), loopback()));

        // Without a widgets array of objects the document passes through.
        const QJsonObject odd{{"widgets", QJsonArray{1}}};
        QCOMPARE(WeatherFetch::enrich(odd, loopback()), odd);
        QCOMPARE(WeatherFetch::enrich(QJsonObject(), loopback()), QJsonObject());
    }

    void fetchesRunTogether()
    {
        // Each gate answers only once the other has arrived.
        const QJsonObject config{{"widgets", QJsonArray{weatherWidget("a", m_base + "/gate/a"),
                                                        weatherWidget("b", m_base + "/gate/b")}}};
        // Fetched one after the other, the first gate would wait for a second request that is not
        // sent yet, and would run into the deadline without a text.
        const QJsonObject result = WeatherFetch::enrich(config, loopback());
        QCOMPARE(weatherText(result, 0).toString(), QStringLiteral("Gate a"));
        QCOMPARE(weatherText(result, 1).toString(), QStringLiteral("Gate b"));
    }

    void aTricklingServerCannotHoldThePublish()
    {
        const QJsonObject config{{"widgets", QJsonArray{weatherWidget("slow", m_base + "/slow"),
                                                        weatherWidget("fast", m_base + "/ok")}}};
        // The deadline of 400 ms ends the slow fetch without discarding the fast one: its finished
        // text is still merged, and the slow widget simply gets none.
        const QJsonObject result = WeatherFetch::enrich(config, loopback(400ms));
        QVERIFY(weatherText(result, 0).isUndefined());
        QCOMPARE(weatherText(result, 1).toString(), QStringLiteral("Sunny 21°C"));
    }
};

// A core application is enough here: process and network need an event loop but no display.
QTEST_GUILESS_MAIN(WeatherFetchTest)
#include "tst_weather_fetch.moc"
