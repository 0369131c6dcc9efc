/*
 * Checks how action items become a message and how that message leaves the program: subject, body
 * and recipients first, then the exact mailto and Outlook web links, then complete sends. A
 * replacement URL opener records links in m_opened instead of launching anything, and
 * m_openerTakes can make it refuse them. Hooks installed once in initTestCase stay in force for
 * the whole run, while init resets the state that tests change. The complete sends also check the
 * action_items_sent count.
 */
#include "ActionItemSender.h"
#include "ActionItemStore.h"
#include "FeatureCounterStore.h"
#include "MeetingPreference.h"
#include "PrivateHome.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>
#include <QTest>

Q_DECLARE_METATYPE(std::optional<CalendarEvent>)

namespace {
// The "m" value is filled in only when a title is given, so an item carries both or neither. A
// blank title such as " " still counts as given here.
ActionItem make(const QString& text, std::optional<QString> title = {})
{
    return {QUuid::createUuid(),
            text,
            false,
            ActionItemSource::manual,
            title ? std::optional<QString>("m") : std::nullopt,
            title,
            {},
            {}};
}

CalendarEvent meetingEvent(const QString& title, const QStringList& emails)
{
    CalendarEvent e;
    e.id = QStringLiteral("evt");
    e.title = title;
    // Local time keeps the day at March 4 in whatever time zone the test runs, which the "Mar 4"
    // heading expected below depends on.
    e.startsAt = QDateTime(QDate(2026, 3, 4), QTime(15, 0), Qt::LocalTime);
    for (const QString& email : emails)
        e.attendees.append(Attendee{std::nullopt, email});
    // One attendee without an address joins every event, so the recipient checks also show that
    // such a person yields no entry.
    e.attendees.append(Attendee{QStringLiteral("No address"), std::nullopt});
    return e;
}
} // namespace

class TestActionItemSender : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    QList<QUrl> m_opened;
    bool m_openerTakes = true;

private slots:
    void initTestCase()
    {
        // Expected headings contain English month names, so the default locale is pinned before
        // anything is composed.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // The lambda reads m_openerTakes at call time, so a test can switch between accepting and
        // refusing without installing it again. A refused link is not recorded.
        ActionItemSender::setURLOpenerForTesting([this](const QUrl& url) {
            if (!m_openerTakes)
                return false;
            m_opened << url;
            return true;
        });
        // The capitals differ from the attendee spellings used below, so leaving out the user's
        // own address has to ignore case.
        ActionItemSender::setOwnAddressSourceForTesting(
            [] { return std::optional<QString>("Me@Example.com"); });
        ActionItemSender::setOutlookWebHost(QStringLiteral("outlook.test"));
    }
    // Qt Test runs this before each test function and each data row, so indexes into m_opened
    // start at 0 and counts start afresh. Taking a counter snapshot also resets it, which is why
    // the result is ignored here.
    void init()
    {
        PrivateHome::clearDefaults();
        m_opened.clear();
        m_openerTakes = true;
        ActionItemSender::setOutlookWebHost(QStringLiteral("outlook.test"));
        FeatureCounterStore::shared().snapshotAndReset();
    }

    void subjectsAndHeaders()
    {
        // Sixty characters still fit, so the text appears uncut and without an ellipsis.
        const QString sixty(60, QChar('a'));
        QCOMPARE(ActionItemSender::composeSubject({make(sixty)}, {}), "Action item: " + sixty);
        // The emoji plus its skin tone takes four UTF-16 units, so 56 + 4 = 60 units are kept,
        // "cdef" is dropped and an ellipsis follows. A cut inside the emoji would leave a broken
        // character.
        const QString emoji = QString(56, QChar('b')) + QStringLiteral("\U0001F44D\U0001F3FD") + "cdef";
        QCOMPARE(ActionItemSender::composeSubject({make(emoji)}, {}),
                 "Action item: " + QString(56, QChar('b')) + QStringLiteral("\U0001F44D\U0001F3FD\u2026"));
        // A title of only spaces counts as no title, so the plural subject gets no "from" part.
        QCOMPARE(ActionItemSender::composeSubject({make("a"), make("b", " ")}, {}),
                 QStringLiteral("Action items"));
        // With a blank meeting title the items' own titles decide. Alpha, found twice, wins
        // although Beta comes first.
        QCOMPARE(ActionItemSender::composeSubject({make("a", "Beta"), make("b", "Alpha"), make("c", "Alpha")},
                                                  meetingEvent(" \n", {})),
                 QStringLiteral("Action items from Alpha"));
        QCOMPARE(ActionItemSender::composeBody({make("a", "Beta")}, {}),
                 QStringLiteral("Action item from Beta:\n\n- a\n\n\u2014\nCaptured with kestrelon."));
        // Item text goes into the body unchanged: " b " keeps its spaces and becomes "-  b " after
        // the dash. The date is added because a meeting is given; the heading above, built from an
        // item's title alone, has none.
        QCOMPARE(
            ActionItemSender::composeBody({make("a"), make(" b ")}, meetingEvent("Weekly", {})),
            QStringLiteral(
                "Action items from Weekly \u00B7 Mar 4:\n\n- a\n-  b \n\n\u2014\nCaptured with kestrelon."));
        // With neither a meeting nor a title to name, the heading falls back to today's date.
        QVERIFY(ActionItemSender::composeBody({make("a"), make("b")}, {})
                    .startsWith("Action items (" + QLocale().toString(QDate::currentDate(), "MMM d") + "):"));
    }

    void recipients()
    {
        // Order and duplicates are kept, so ann appears twice. Left out are the user's own address
        // despite padding and case, entries holding a comma or semicolon, which separate
        // recipients in the links, and entries that are blank or have no "@".
        QCOMPARE(
            ActionItemSender::composeRecipients(meetingEvent(
                "t", {" me@example.COM ", "ann@example.com", "x@y.org", "ann@example.com", "bad, evil@x.org",
                      "a;b@x.org", "no-at-sign", "j\u00fcrgen+tag@b\u00fccher.de", "  "})),
            (QStringList{"ann@example.com", "x@y.org", "ann@example.com", "j\u00fcrgen+tag@b\u00fccher.de"}));
        QVERIFY(ActionItemSender::composeRecipients(std::nullopt).isEmpty());
    }

    // The exact links handed to the desktop's opener; the list is left as it was.
    void exactLinks_data()
    {
        QTest::addColumn<QStringList>("to");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QByteArray>("mailto");
        QTest::addColumn<QByteArray>("outlook");
        // "+" must become %2B, because many readers of query strings turn a bare "+" into a space.
        // "&" is escaped too, or it would end the body early. Recipients are joined by a comma for
        // mailto and by a semicolon for Outlook.
        QTest::newRow("plus and ampersand")
            << QStringList{"ann@example.com", "bo+x@example.org"} << "C++ & Rust; 50% off? a=b"
            << QByteArray("mailto:ann@example.com,bo%2Bx@example.org?subject=S%201&body=C%2B%2B%20%26%20Rust;"
                          "%2050%25%20off?%20a=b")
            << QByteArray("https://outlook.test/mail/deeplink/"
                          "compose?to=ann@example.com;bo%2Bx@example.org&subject=S%201"
                          "&body=C%2B%2B%20%26%20Rust;%2050%25%20off?%20a=b");
        // Non-ASCII text is escaped as UTF-8 bytes, a line break as %0A, and "#" as %23, since a
        // bare "#" would start the fragment and cut the body off.
        QTest::newRow("non-ASCII and line breaks")
            << QStringList{"j\u00fcrgen@example.de"} << QStringLiteral("Gr\u00fc\u00dfe\n\u2014 #1")
            << QByteArray(
                   "mailto:j%C3%BCrgen@example.de?subject=S%201&body=Gr%C3%BC%C3%9Fe%0A%E2%80%94%20%231")
            << QByteArray("https://outlook.test/mail/deeplink/compose?to=j%C3%BCrgen@example.de&subject=S%201"
                          "&body=Gr%C3%BC%C3%9Fe%0A%E2%80%94%20%231");
        // Without recipients mailto keeps an empty address before "?", while the Outlook link
        // drops its "to" parameter altogether.
        QTest::newRow("no recipients")
            << QStringList{} << "x" << QByteArray("mailto:?subject=S%201&body=x")
            << QByteArray("https://outlook.test/mail/deeplink/compose?subject=S%201&body=x");
    }
    void exactLinks()
    {
        QFETCH(QStringList, to);
        QFETCH(QString, body);
        QFETCH(QByteArray, mailto);
        QFETCH(QByteArray, outlook);
        QCOMPARE(ActionItemSender::mailtoURL(to, "S 1", body), mailto);
        QCOMPARE(ActionItemSender::outlookWebURL(to, "S 1", body), outlook);
        ActionItemSender::sendViaMailto(to, "S 1", body);
        ActionItemSender::sendViaOutlookWeb(to, "S 1", body);
        QCOMPARE(m_opened.size(), 2);
        // Comparing the encoded form of the opened QUrl shows that the conversion to QUrl did not
        // alter the escaping.
        QCOMPARE(m_opened[0].toEncoded(), mailto);
        QCOMPARE(m_opened[1].toEncoded(), outlook);
        // The "+" comes back as itself, not as a space.
        QCOMPARE(QUrl::fromPercentEncoding(mailto.mid(mailto.indexOf("&body=") + 6)), body);
    }

    void sendUsesTheChosenWayAndLeavesTheListAlone()
    {
        ActionItemStore store(m_home.path() + "/support/action-items.json");
        const std::vector<ActionItem> items{make("Send the deck & notes", "Weekly"),
                                            make("C++ review", "Weekly")};
        store.save(items);
        // The baseline is encoded only if both items load back; otherwise it stays empty.
        const QByteArray before =
            store.load().size() == 2 ? ActionItemCodec::encode(store.load()) : QByteArray();

        const std::optional<CalendarEvent> meeting =
            meetingEvent("Weekly", {"ann@example.com", "me@example.com"});
        // No compose method has been set since init, so this send shows that mailto is the
        // default.
        ActionItemSender::send(items, meeting);
        QCOMPARE(m_opened.size(), 1);
        QVERIFY(m_opened[0].toEncoded().startsWith(
            "mailto:ann@example.com?subject=Action%20items%20from%20Weekly&body="));
        MeetingPreference::setWrapUpComposeMethod(MeetingPreference::WrapUpComposeMethod::outlookWeb);
        ActionItemSender::send(items, meeting);
        QVERIFY(m_opened[1].toEncoded().startsWith(
            "https://outlook.test/mail/deeplink/compose?to=ann@example.com&"));
        MeetingPreference::setWrapUpComposeMethod(MeetingPreference::WrapUpComposeMethod::clipboard);
        // Without a meeting there are no recipients, so the copied text starts at "Subject:" with
        // no "To:" line, and "Weekly" comes from the items.
        ActionItemSender::send(items, std::nullopt);
        QVERIFY(QGuiApplication::clipboard()->text().startsWith(
            "Subject: Action items from Weekly\n\nAction items from Weekly"));
        ActionItemSender::send(items, meeting);
        QVERIFY(QGuiApplication::clipboard()->text().startsWith("To: ann@example.com\nSubject: "));
        ActionItemSender::send({}, meeting);
        // One mailto, one Outlook and two clipboard sends make 4; the empty list adds nothing.
        // Only the first two opened a link.
        QCOMPARE(FeatureCounterStore::shared().snapshotAndReset()->value("action_items_sent"), 4);
        QCOMPARE(m_opened.size(), 2);
        QCOMPARE(ActionItemCodec::encode(store.load()), before);
    }

    // A draft that no mail program or browser took is reported and never counted as sent.
    void aSendNothingTookIsNotCounted_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<QString>("outlookHost");
        QTest::newRow("no mail program")
            << int(MeetingPreference::WrapUpComposeMethod::mailto) << QStringLiteral("outlook.test");
        QTest::newRow("no browser") << int(MeetingPreference::WrapUpComposeMethod::outlookWeb)
                                    << QStringLiteral("outlook.test");
        QTest::newRow("no Outlook host")
            << int(MeetingPreference::WrapUpComposeMethod::outlookWeb) << QString();
    }
    void aSendNothingTookIsNotCounted()
    {
        // The method travels through the data table as an int and is cast back to the enum below.
        QFETCH(int, method);
        QFETCH(QString, outlookHost);
        MeetingPreference::setWrapUpComposeMethod(MeetingPreference::WrapUpComposeMethod(method));
        ActionItemSender::setOutlookWebHost(outlookHost);
        m_openerTakes = false;
        QVERIFY(!ActionItemSender::send({make("Send the deck", "Weekly")},
                                        meetingEvent("Weekly", {"ann@example.com"})));
        // The snapshot may hold no value when nothing was counted, so an empty hash stands in and
        // the lookup gives 0.
        QCOMPARE(FeatureCounterStore::shared()
                     .snapshotAndReset()
                     .value_or(QHash<QString, qint64>{})
                     .value("action_items_sent"),
                 0);
        // The same draft now succeeds and counts exactly 1, so the refused attempt left nothing
        // behind.
        m_openerTakes = true;
        ActionItemSender::setOutlookWebHost(QStringLiteral("outlook.test"));
        QVERIFY(ActionItemSender::send({make("Send the deck", "Weekly")},
                                       meetingEvent("Weekly", {"ann@example.com"})));
        QCOMPARE(FeatureCounterStore::shared().snapshotAndReset()->value("action_items_sent"), 1);
    }
};

// The clipboard needs a GUI application object, which QTEST_MAIN creates before the tests run.
QTEST_MAIN(TestActionItemSender)
#include "tst_action_item_sender.moc"
