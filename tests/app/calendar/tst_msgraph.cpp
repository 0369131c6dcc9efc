/*
 * Runs sign-in helpers, token storage, the Graph client and the calendar provider against a test
 * peer that answers for both the identity platform and Graph. The provider asks the client, which
 * works with the stored tokens and, when the peer rejects one, refreshes it and repeats the
 * request. Failures come back as values, and the provider turns them into its own error kinds.
 * Tests steer the peer with control() and read its counters with stats(). Peer, keychain and log
 * are shared by the whole run, so each test starts from cleared tokens, and the collected log is
 * searched at the end.
 */
#include "GraphPeer.h"
#include "MSGraphAuth.h"
#include "MSGraphCalendarProvider.h"
#include "MSGraphClient.h"
#include "MSGraphTokenStore.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "keychain/InMemoryKeychainBackend.h"
#include "keychain/Keychain.h"
#include "net/URLPolicy.h"

#include <QJsonArray>
#include <QUrlQuery>
#include <thread>

namespace {

// Has to name the same item as the token store uses, because tests read and write the stored
// document directly through it.
const platform::KeychainQuery kItem{
    QStringLiteral("com.kestrelon.app.outlook"), QStringLiteral("default"), {}};

// Gives an event with the fields the tests need for a valid reply. Entries of extra go in last and
// replace a default of the same name, which is how a test sets the subject to null.
QJsonObject graphEvent(const QString& id, const QString& start, const QString& end,
                       const QJsonObject& extra = {})
{
    QJsonObject e{{"id", id},
                  {"subject", "Subject " + id},
                  {"start", QJsonObject{{"dateTime", start}, {"timeZone", "UTC"}}},
                  {"end", QJsonObject{{"dateTime", end}, {"timeZone", "UTC"}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        e.insert(it.key(), it.value());
    return e;
}

} // namespace

class MSGraphTest : public QObject
{
    Q_OBJECT
    GraphPeer m_peer;
    // Shared with the Keychain, so the tests can count and read the items that the token store
    // writes.
    std::shared_ptr<platform::InMemoryKeychainBackend> m_keychain;
    QStringList m_log;

    // A signed-in state as the sign-in leaves it, with tokens the peer knows.
    MSGraphTokenBundle signIn()
    {
        const QJsonObject tokens = m_peer.control({{"grantRefreshToken", true}});
        MSGraphTokenBundle bundle{
            tokens.value("access_token").toString(),
            tokens.value("refresh_token").toString(),
            QDateTime::currentDateTimeUtc().addSecs(3599),
            {QStringLiteral("user-1"), QStringLiteral("ada@example.com"), QStringLiteral("Ada")}};
        // QVERIFY contains a plain return, which does not compile in a function that returns a
        // value, so it sits in a lambda. A failure is recorded, but signIn() itself goes on.
        // save() gives back something that tests true on failure, hence the negation.
        [&] { QVERIFY(!MSGraphTokenStore::save(bundle)); }();
        return bundle;
    }
    // A running total over the whole test run, so callers read it before and after and compare the
    // two.
    int refreshGrants() { return m_peer.stats().value("refreshGrants").toInt(); }

private slots:
    // Prepares what the whole run shares. The keychain is replaced here, before a test can store a
    // token, so the user's own keychain is not touched. The log sink stays in place until
    // cleanupTestCase() and so gathers the lines of all tests.
    void initTestCase()
    {
        platform::net::setLoopbackHTTPAllowed(true);
        m_keychain = std::make_shared<platform::InMemoryKeychainBackend>();
        platform::Keychain::setBackendForTesting(m_keychain);
        QVERIFY(m_peer.start());
        platform::Logger::setTestSink([this](const platform::LogEntry& e) { m_log << e.message; });
    }
    // Runs before each test and each data row. It does not reset calendarViewError, so a test that
    // sets this has to put it back itself. The page size of 1000 keeps replies on one page unless
    // a test lowers it.
    void init()
    {
        MSGraphTokenStore::clear();
        m_peer.control({{"refresh", "ok"},
                        {"refreshDelayMs", 0},
                        {"pageSize", 1000},
                        {"events", QJsonArray()},
                        {"expiresIn", 3599}});
    }

    // Whatever lifetime the token reply states, the expiry lands between now and a day from now.
    void tokenLifetimeIsBounded_data()
    {
        QTest::addColumn<double>("expiresIn");
        QTest::addColumn<int>("expected");
        QTest::newRow("an hour") << 3599.0 << 3599;
        // A signed 64-bit count ends near 9.2e18, so 1e19 does not fit. The lifetime has to be
        // bounded while it is still a floating-point number.
        QTest::newRow("past what a 64-bit count holds") << 1e19 << 86400;
        QTest::newRow("absurd") << 1e300 << 86400;
        // A negative lifetime becomes zero: the token counts as expired at once, not as expired in
        // the past.
        QTest::newRow("negative") << -60.0 << 0;
    }
    void tokenLifetimeIsBounded()
    {
        QFETCH(double, expiresIn);
        QFETCH(int, expected);
        const MSGraphTokenBundle bundle = signIn();
        m_peer.control({{"expiresIn", expiresIn}});
        // Taken before the request, so the measured lifetime also contains the time the request
        // took. The five seconds either way absorb that: for 3599, values from 3594 to 3604 pass.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const auto result = MSGraphAuth::refresh(bundle.refreshToken, bundle.account, m_peer.configuration());
        QVERIFY2(result.ok(), qPrintable(result.error ? result.error->description() : QString()));
        const qint64 lifetime = before.secsTo(result.value->accessTokenExpiresAt);
        QVERIFY2(lifetime >= expected - 5 && lifetime <= expected + 5, qPrintable(QString::number(lifetime)));
    }

    // A refused token request is told by its status and error code only; the body, which may
    // echo the token sent, never reaches the text that is shown and logged.
    void tokenErrorTextIsNotTheBody()
    {
        const MSGraphTokenBundle bundle = signIn();
        m_peer.control({{"refresh", "verbose"}});
        const auto result = MSGraphAuth::refresh(bundle.refreshToken, bundle.account, m_peer.configuration());
        QVERIFY(!result.ok());
        // The refusal comes down to the HTTP status and the short error code, with nothing else
        // from the reply.
        QCOMPARE(result.error->description(),
                 QStringLiteral("Token exchange failed: HTTP 400: invalid_request"));
    }

    // Graph's error replies are told by status and code; a 404 without a body by its status.
    void graphErrorTextIsStatusAndCode()
    {
        signIn();
        m_peer.control({{"calendarViewError", 403}});
        MSGraphCalendarProvider provider(std::make_shared<MSGraphClient>(m_peer.configuration()),
                                         platform::Clock::system());
        const CalendarEventsResult result = provider.upcomingEvents(300);
        // Put back before the first check, because a failing check returns at once and would leave
        // the error switched on for the tests that follow.
        m_peer.control({{"calendarViewError", 0}});
        QVERIFY(!result.ok());
        QCOMPARE(result.error->description(),
                 QStringLiteral("Calendar unavailable: Graph HTTP 403: ErrorAccessDenied"));
        MSGraphClient client(m_peer.configuration());
        const MSGraphResult<QByteArray> missing = client.getRaw(QStringLiteral("/nothing/here"), {});
        QVERIFY(!missing.ok());
        // With no body there is no code to add, so the text ends after the colon and its space.
        QCOMPARE(missing.error->description(), QStringLiteral("Graph HTTP 404: "));
    }

    // Only a code shaped like one is repeated: a token or an address in its place is not.
    void replyCodes_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("code");
        QTest::newRow("OAuth") << QByteArray(
                                      R"({"error":"invalid_grant","error_description":"AADSTS70000 rt-1"})")
                               << "invalid_grant";
        // OAuth replies carry the code directly as a string, Graph replies inside an object. Both
        // shapes are read, and the message or description beside the code is left out.
        QTest::newRow("Graph") << QByteArray(R"({"error":{"code":"ErrorAccessDenied","message":"a@b.c"}})")
                               << "ErrorAccessDenied";
        QTest::newRow("a token as the code")
            << QByteArray(R"({"error":"eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.eyJhdWQiOiIwMDAwMDAwMy"})")
            << "unrecognised error code";
        // A code that is refused gives a fixed text, different from the one for a reply that holds
        // no code at all, so the two cases can be told apart in a log.
        QTest::newRow("an address as the code")
            << QByteArray(R"({"error":{"code":"ada@example.com"}})") << "unrecognised error code";
        QTest::newRow("not JSON") << QByteArray("<html>busy</html>") << "no error code in the reply";
    }
    void replyCodes()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, code);
        QCOMPARE(MSGraphError::replyCode(body), code);
    }

    void cleanupTestCase()
    {
        // No token, e-mail address or join link (with its passcode) ever reached a log line.
        for (const QString& line : m_log) {
            QVERIFY2(!line.contains(QLatin1String("at-")) && !line.contains(QLatin1String("rt-")),
                     qPrintable(line));
            // Any at sign fails the line, which is broader than matching an address. A new log
            // message with that sign in it would break this check.
            QVERIFY2(!line.contains(u'@'), qPrintable(line));
            QVERIFY2(!line.contains(QLatin1String("pwd=")) && !line.contains(QLatin1String("/j/")),
                     qPrintable(line));
        }
        // The sink refers to this object, so it has to be detached before the object is destroyed.
        platform::Logger::setTestSink({});
        platform::Keychain::setBackendForTesting(nullptr);
    }

    void tokenStoreDocument()
    {
        // The 123 milliseconds are there to show that the fraction of a second survives saving and
        // loading.
        const QDateTime expiry = QDateTime::fromMSecsSinceEpoch(1765700000123, Qt::UTC);
        const MSGraphTokenBundle bundle{"a", "r", expiry, {"id", "", "Outlook user"}};
        QVERIFY(!MSGraphTokenStore::save(bundle));
        // Saving again replaces the item, so the count below stays at one.
        QVERIFY(!MSGraphTokenStore::save(bundle));
        QCOMPARE(m_keychain->itemCount(), 1);
        const QJsonObject stored = QJsonDocument::fromJson(m_keychain->read(kItem).data).object();
        // The document counts seconds from the start of 2001, not of 1970, and 978307200 is the
        // distance between the two. The stored value is thus 787392800.123.
        QCOMPARE(stored.value("accessTokenExpiresAt").toDouble(), 1765700000.123 - 978307200.0);
        const auto loaded = MSGraphTokenStore::load();
        QVERIFY(loaded);
        QCOMPARE(loaded->accessTokenExpiresAt, expiry);
        QCOMPARE(loaded->account, bundle.account);
        MSGraphTokenStore::clear();
        // Clearing a second time finds nothing to remove and has to pass without harm.
        MSGraphTokenStore::clear();
        QVERIFY(!MSGraphTokenStore::load());
    }

    void malformedDocumentsReadAsNone_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("loads");
        const QByteArray account = R"("account":{"id":"i","email":"e","displayName":"d"})";
        QTest::newRow("complete")
            << QByteArray(R"({"accessToken":"a","refreshToken":"r","accessTokenExpiresAt":1.5,)" + account +
                          "}")
            << true;
        // Unknown keys are ignored, so a document with additional fields still loads.
        QTest::newRow("extra key")
            << QByteArray(R"({"x":1,"accessToken":"a","refreshToken":"r","accessTokenExpiresAt":1.5,)" +
                          account + "}")
            << true;
        // The expiry has to be a JSON number; a string that holds one is not converted.
        QTest::newRow("string expiry")
            << QByteArray(R"({"accessToken":"a","refreshToken":"r","accessTokenExpiresAt":"1.5",)" + account +
                          "}")
            << false;
        QTest::newRow("no account")
            << QByteArray(R"({"accessToken":"a","refreshToken":"r","accessTokenExpiresAt":1.5})") << false;
        // A missing address makes the document unreadable, while an empty one is accepted, as
        // tokenStoreDocument() shows by loading an account with an empty address.
        QTest::newRow("account without email")
            << QByteArray(
                   R"({"accessToken":"a","refreshToken":"r","accessTokenExpiresAt":1.5,"account":{"id":"i","displayName":"d"}})")
            << false;
        QTest::newRow("not JSON") << QByteArray("tokens") << false;
    }
    void malformedDocumentsReadAsNone()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, loads);
        // Written straight to the keychain, past save(), so that the document can have a shape
        // that save() would not produce.
        QVERIFY(m_keychain->write(kItem, document).ok());
        QCOMPARE(MSGraphTokenStore::load().has_value(), loads);
        QCOMPARE(m_keychain->itemCount(), 1); // a bad document is left alone
    }

    void signInRequestPieces()
    {
        // RFC 7636, appendix B.
        QCOMPARE(
            MSGraphAuth::sha256CodeChallenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
        // 43 characters is what 32 bytes take in base64url without padding: 256 bits at 6 bits a
        // character, rounded up.
        QCOMPARE(MSGraphAuth::randomCodeVerifier().size(), 43);
        QVERIFY(MSGraphAuth::randomState() != MSGraphAuth::randomState());
        const QUrl url = MSGraphAuth::buildAuthorizeURL(m_peer.configuration(), QStringLiteral("CH"),
                                                        QStringLiteral("ST"));
        QCOMPARE(url.path(), QStringLiteral("/common/oauth2/v2.0/authorize"));
        // Compared in fully encoded form, since the default form would show the spaces decoded.
        // The scopes have to be parted by %20.
        QVERIFY(url.query(QUrl::FullyEncoded)
                    .contains(QLatin1String("scope=Calendars.Read%20User.Read%20offline_access")));
        QStringList names;
        for (const auto& item : QUrlQuery(url).queryItems())
            names << item.first;
        // Compares the whole list in order, so an added, missing or moved parameter fails the
        // test.
        QCOMPARE(names, (QStringList{"client_id", "response_type", "redirect_uri", "response_mode", "scope",
                                     "code_challenge", "code_challenge_method", "prompt", "state"}));
        // In a form body a bare plus sign reads as a space, so a token that contains one would
        // arrive changed. It has to be sent as %2B.
        QCOMPARE(MSGraphAuth::formBody({{"refresh_token", "a+b/c= d"}}),
                 QByteArray("refresh_token=a%2Bb%2Fc%3D%20d"));
    }

    void extractCode_data()
    {
        QTest::addColumn<QString>("callback");
        QTest::addColumn<QString>("code"); // empty: missingCode
        QTest::newRow("code and more") << "kestrelon://oauth/microsoft?code=abc&session_state=x"
                                       << "abc";
        // When the code is given twice, the first one is used.
        QTest::newRow("code twice") << "kestrelon://oauth/microsoft?code=first&code=second"
                                    << "first";
        QTest::newRow("oauth error") << "kestrelon://oauth/microsoft?error=access_denied&error_description=no"
                                     << "";
        QTest::newRow("empty code") << "kestrelon://oauth/microsoft?code="
                                    << "";
        QTest::newRow("no query") << "kestrelon://oauth/microsoft"
                                  << "";
    }
    void extractCode()
    {
        QFETCH(QString, callback);
        QFETCH(QString, code);
        const MSGraphResult<QString> result = MSGraphAuth::extractCode(QUrl(callback));
        // A missing and an empty code both come out as an empty string here, and both have to give
        // the same error text below.
        QCOMPARE(result.value.value_or(QString()), code);
        if (code.isEmpty())
            QCOMPARE(result.error->description(),
                     QStringLiteral("Microsoft didn't return an authorization code."));
    }

    void profileFallbacks()
    {
        const MSGraphTokenBundle bundle = signIn();
        const MSGraphResult<MSGraphAccount> account =
            MSGraphAuth::fetchAccount(m_peer.configuration(), bundle.accessToken);
        QVERIFY(account.ok());
        // "mail" is null: the principal name stands in for it.
        QCOMPARE(*account.value, (MSGraphAccount{"user-1", "ada@example.com", "Ada"}));
    }

    void withoutSignInNothingIsSent()
    {
        const int before = m_peer.stats().value("lastQuery").toString().size();
        MSGraphClient client(m_peer.configuration());
        QVERIFY(!client.isConnected());
        const MSGraphResult<QByteArray> result = client.getRaw(QStringLiteral("/me/calendarView"), {});
        // The missing sign-in is reported as a kind of its own, not as a failed request.
        QCOMPARE(result.error->kind, MSGraphError::Kind::notConnected);
        QCOMPARE(m_peer.stats().value("lastQuery").toString().size(), before);
        MSGraphCalendarProvider provider(std::make_shared<MSGraphClient>(m_peer.configuration()),
                                         platform::Clock::system());
        QVERIFY(!provider.hasPermission());
        QVERIFY(!provider.requestPermission());
        // What the client calls not connected reaches the calendar side as permissionDenied, the
        // error whose text sends the user to the settings.
        QCOMPARE(provider.upcomingEvents(300).error->kind, CalendarProviderError::Kind::permissionDenied);
    }

    void rejectedTokenIsRefreshedOnce()
    {
        const MSGraphTokenBundle bundle = signIn();
        MSGraphClient client(m_peer.configuration());
        // The peer now rejects the access token although its stored expiry is still about an hour
        // away. The refresh is therefore set off by the rejection and not by the clock.
        m_peer.control({{"expireTokens", true}});
        const int before = refreshGrants();
        const MSGraphResult<QByteArray> result = client.getRaw(QStringLiteral("/me/calendarView"), {});
        QVERIFY2(result.ok(), qPrintable(result.error ? result.error->description() : QString()));
        QCOMPARE(refreshGrants(), before + 1);
        const auto stored = MSGraphTokenStore::load();
        // The refresh brings a new refresh token too, and it has to be saved, or the next refresh
        // would start from the old one.
        QVERIFY(stored && stored->refreshToken != bundle.refreshToken);
        // The account is carried over from the old bundle.
        QCOMPARE(stored->account, bundle.account);
    }

    void concurrentRejectionsShareOneRefresh()
    {
        signIn();
        MSGraphClient client(m_peer.configuration());
        // The delay of 300 ms keeps the first refresh open long enough for the other thread's
        // request to be rejected in the meantime.
        m_peer.control({{"expireTokens", true}, {"refreshDelayMs", 300}});
        const int before = refreshGrants();
        // Each thread fills its own result, and they are read only after both joins, so no lock is
        // needed.
        std::optional<MSGraphResult<QByteArray>> a, b;
        std::thread first([&] { a = client.getRaw(QStringLiteral("/me/calendarView"), {}); });
        std::thread second([&] { b = client.getRaw(QStringLiteral("/me/calendarView"), {}); });
        first.join();
        second.join();
        QVERIFY2(a->ok(), qPrintable(a->error ? a->error->description() : QString()));
        QVERIFY2(b->ok(), qPrintable(b->error ? b->error->description() : QString()));
        // Two rejected requests lead to one refresh: the second caller uses its outcome instead of
        // starting another.
        QCOMPARE(refreshGrants(), before + 1);
        QVERIFY(client.isConnected());
    }

    void refreshFailures_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("signedInAfter");
        QTest::addColumn<int>("providerError");
        QTest::newRow("identity platform unavailable")
            << "unavailable" << true << int(CalendarProviderError::Kind::unavailable);
        QTest::newRow("no network") << "offline" << true << int(CalendarProviderError::Kind::unavailable);
        // Only a refused grant ends the sign-in. The two rows above are passing troubles: the
        // tokens stay stored, and the provider reports unavailable, so the user need not sign in
        // again.
        QTest::newRow("grant refused")
            << "invalid_grant" << false << int(CalendarProviderError::Kind::permissionDenied);
    }
    void refreshFailures()
    {
        QFETCH(QString, mode);
        QFETCH(bool, signedInAfter);
        QFETCH(int, providerError);
        signIn();
        // A copy, so the changed authority stays within this test. Graph requests still go to the
        // peer, and in the offline row it is only the refresh that finds nobody.
        MSGraphConfiguration configuration = m_peer.configuration();
        if (mode == QLatin1String("offline"))
            configuration.authority = QUrl(QStringLiteral("http://127.0.0.1:9")); // nothing listens there
        else
            m_peer.control({{"refresh", mode}});
        // Makes the peer reject the access token, without which the client would have no reason to
        // refresh.
        m_peer.control({{"expireTokens", true}});
        auto client = std::make_shared<MSGraphClient>(configuration);
        MSGraphCalendarProvider provider(client, platform::Clock::system());
        const CalendarEventsResult result = provider.upcomingEvents(300);
        QVERIFY(!result.ok());
        QCOMPARE(int(result.error->kind), providerError);
        QCOMPARE(client->isConnected(), signedInAfter);
        // Checks the store as well as the client, since a later start of the program would read
        // the sign-in from there.
        QCOMPARE(MSGraphTokenStore::load().has_value(), signedInAfter);
        QCOMPARE(provider.hasPermission(), signedInAfter);
    }

    void calendarViewIsReadWhole()
    {
        signIn();
        QJsonArray events;
        // Covers several rules at once: the online meeting link goes before the link in the body,
        // and an empty organizer object and an empty location name are kept as set but empty
        // fields. The time here also has seven decimals, while other events have none.
        events << graphEvent(
            "e1", "2026-12-14T09:00:00.0000000", "2026-12-14T09:30:00.0000000",
            {{"onlineMeetingUrl", "https://teams.microsoft.com/l/meetup-join/abc"},
             {"bodyPreview", "https://zoom.us/j/1"},
             {"organizer", QJsonObject{}},
             {"attendees",
              QJsonArray{
                  QJsonObject{{"emailAddress", QJsonObject{{"name", "Bo"}, {"address", "bo@example.com"}}}}}},
             {"location", QJsonObject{{"displayName", ""}}}});
        // The online link is no meeting link, so the text of the body is searched instead. The
        // full stop after the passcode is cut off.
        events << graphEvent("e2", "2026-12-14T09:00:00", "2026-12-14T10:00:00",
                             {{"onlineMeetingUrl", "javascript:alert(1)"},
                              {"bodyPreview", "Join https://zoom.us/j/77?pwd=x."}});
        // A space in place of the T and no seconds: this start cannot be read, so the event is
        // left out and the others are kept.
        events << graphEvent("e3", "2026-12-14 09:00", "2026-12-14T10:00:00");
        events << graphEvent(
            "e4", "2026-12-14T10:00:00", "2026-12-14T11:00:00",
            {{"onlineMeetingUrl", "https://attacker.example/phish"}, {"subject", QJsonValue::Null}});
        events << graphEvent("e5", "2026-12-14T00:00:00", "2026-12-15T00:00:00",
                             {{"isAllDay", true}, {"isCancelled", true}});
        // Five events at two a page make pages of 2, 2 and 1, so the client has to follow two
        // next-page links.
        m_peer.control({{"events", events}, {"pageSize", 2}});

        MSGraphCalendarProvider provider(std::make_shared<MSGraphClient>(m_peer.configuration()),
                                         platform::Clock::system());
        const QDateTime from(QDate(2026, 12, 14), QTime(8, 0), Qt::UTC);
        const CalendarEventsResult result = provider.events(from, from.addSecs(4 * 3600));
        QVERIFY2(result.ok(), qPrintable(result.error ? result.error->description() : QString()));
        QStringList ids;
        for (const CalendarEvent& e : result.events)
            ids << e.id;
        QCOMPARE(ids, (QStringList{"e1", "e2", "e4", "e5"})); // three pages; e3's time is unreadable
        // The first request as Graph saw it was the third page's; the first page carried the query.
        const CalendarEvent& e1 = result.events.at(0);
        QCOMPARE(e1.startsAt, from.addSecs(3600));
        QCOMPARE(e1.meetingLink, std::optional<QUrl>(QUrl("https://teams.microsoft.com/l/meetup-join/abc")));
        QCOMPARE(e1.organizer, std::optional<Attendee>(Attendee{}));
        QCOMPARE(e1.attendees, (QList<Attendee>{{"Bo", "bo@example.com"}}));
        QCOMPARE(e1.location, std::optional<QString>(QString("")));
        // Found in the body after the online link was turned down. Its query is kept whole, since
        // the passcode is needed to join.
        QCOMPARE(result.events.at(1).meetingLink, std::optional<QUrl>(QUrl("https://zoom.us/j/77?pwd=x")));
        QCOMPARE(result.events.at(2).meetingLink,
                 std::nullopt); // not a meeting link, nothing to fall back on
        QCOMPARE(result.events.at(2).title, QStringLiteral("(no title)"));
        QVERIFY(result.events.at(3).isAllDay && result.events.at(3).isCancelled);
        QCOMPARE(m_peer.stats().value("badPrefer").toInt(), 0);
    }

    void firstRequestCarriesTheWindow()
    {
        signIn();
        MSGraphCalendarProvider provider(std::make_shared<MSGraphClient>(m_peer.configuration()),
                                         platform::Clock::system());
        const QDateTime from(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC);
        QVERIFY(provider.events(from, from.addSecs(300)).ok());
        // With no events there is one page, so the last request is also the first. Comparing the
        // full text fixes the order of the parameters and the time format: UTC with a Z and no
        // fractions. 09:00 plus 300 seconds gives 09:05.
        QCOMPARE(
            m_peer.stats().value("lastQuery").toString(),
            QStringLiteral(
                "/v1.0/me/calendarView?startDateTime=2026-12-14T09:00:00Z&endDateTime=2026-12-14T09:05:00Z"
                "&$orderby=start/dateTime&$top=999"));
    }

    void malformedReplyFailsWhole()
    {
        signIn();
        QJsonObject broken = graphEvent("bad", "2026-12-14T09:00:00", "2026-12-14T10:00:00");
        // An event without an end fails the whole reply, even though the other event is complete.
        // An end or start that is present but unreadable costs only that one event, as with e3 in
        // calendarViewIsReadWhole().
        broken.remove("end");
        m_peer.control(
            {{"events", QJsonArray{graphEvent("ok", "2026-12-14T09:00:00", "2026-12-14T10:00:00"), broken}}});
        MSGraphCalendarProvider provider(std::make_shared<MSGraphClient>(m_peer.configuration()),
                                         platform::Clock::system());
        const CalendarEventsResult result =
            provider.events(QDateTime::currentDateTimeUtc(), QDateTime::currentDateTimeUtc());
        QCOMPARE(result.error->description(),
                 QStringLiteral("Calendar unavailable: couldn't decode /me/calendarView response"));
    }

    void nextPageOutsideGraphIsRefused()
    {
        // Signed in first, so that the failure comes from the address. Without tokens the kind
        // would be notConnected, and the check below would not tell anything about the address.
        signIn();
        MSGraphClient client(m_peer.configuration());
        const MSGraphResult<QByteArray> result =
            client.getURL(QUrl(QStringLiteral("http://127.0.0.2:1/v1.0/me")));
        QVERIFY(!result.ok());
        QCOMPARE(result.error->kind, MSGraphError::Kind::http);
    }
};

QTEST_GUILESS_MAIN(MSGraphTest)
#include "tst_msgraph.moc"
