// The agenda files: seeding from meeting notes, the file format, the cache, and file names that
// keep every meeting's agenda apart.
#include "MeetingAgendaStore.h"
#include "core/NotificationCenter.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Reduces items to their text, so a comparison ignores ids and creation times, which differ from
// run to run for seeded items.
QStringList texts(const std::vector<MeetingAgendaItem>& items)
{
    QStringList out;
    for (const MeetingAgendaItem& item : items)
        out << item.text;
    return out;
}

// Runs the parser on its own, with no store or file involved. A missing result is folded into an
// empty list, so a row that expects no items passes whether parseSeed gives nothing or an empty
// vector.
QStringList seeded(const QString& notes)
{
    return texts(MeetingAgendaStore::parseSeed(notes, QDateTime::currentDateTimeUtc())
                     .value_or(std::vector<MeetingAgendaItem>{}));
}

} // namespace

class TestMeetingAgendaStore : public QObject
{
    Q_OBJECT
private slots:
    void seedsBulletLinesFromTheNotes_data()
    {
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QStringList>("items");
        QTest::newRow("bullet, number, prose") << "- Budget review\n2) Hiring\nLet us talk about things"
                                               << QStringList{"Budget review", "Hiring"};
        // A carriage return left at the end of a line would show up as an extra character in the
        // item text and fail this row.
        QTest::newRow("CRLF as LF") << "- Budget review\r\n2) Hiring\r\n"
                                    << QStringList{"Budget review", "Hiring"};
        QTest::newRow("other bullets, indents")
            << "  \u2022 Roadmap\n\t* Demo time\n\u25E6 Q&A" << QStringList{"Roadmap", "Demo time", "Q&A"};
        // Matching ignores case, as HTTP and PASSCODE show, and looks inside the line: "Your
        // PASSCODE: 9" and "Passcodes" both go although neither is the bare word. Only the last
        // bullet is left.
        QTest::newRow("links and dial-in details dropped")
            << "- https://meet.example/j/1\n- HTTP://x.example\n- Meeting ID 123\n- Your PASSCODE: 9\n"
               "- Passcodes\n- Wrap up"
            << QStringList{"Wrap up"};
        // This row and the next differ by one blank. The resulting text would be "ab" both times,
        // so the second blank counts towards the minimum length even though it is trimmed from the
        // item.
        QTest::newRow("two blanks then two letters") << "-  ab" << QStringList{"ab"};
        QTest::newRow("one blank then two letters") << "- ab" << QStringList{};
        QTest::newRow("number without blank") << "1.Intro" << QStringList{};
        // Each tag turns into one blank, so the three tags between "chips" and "- Tom" leave three
        // blanks in the text. The entity is decoded twice over: "&amp;lt;" becomes "&lt;" and then
        // "<".
        QTest::newRow("html tags and entities")
            << "<ul><li>- Fish &amp;lt; chips</li></ul><p>- Tom &amp; Jerry</p>"
            << QStringList{"Fish < chips   - Tom & Jerry"};
        // With no line break between the two divs there is only one line, so the second dash is
        // ordinary text inside the first item.
        QTest::newRow("tags are blanks, not breaks")
            << "<div>- One</div><div>- Two</div>" << QStringList{"One  - Two"};
        // Everything from "<" to the next ">" is taken for one tag, line breaks included. "- a <
        // b", "- two" and "- c > d" therefore merge into "a", three blanks and "d": the blank
        // before the tag, the one that replaces it and the one after it.
        QTest::newRow("a < ... > in prose swallows lines")
            << "- a < b\n- two\n- c > d\n- last" << QStringList{"a   d", "last"};
    }
    void seedsBulletLinesFromTheNotes()
    {
        QFETCH(QString, notes);
        QFETCH(QStringList, items);
        QCOMPARE(seeded(notes), items);
    }

    void longLinesAreCutAtUserPerceivedCharacters()
    {
        // 129 letters and one emoji make 130 user-perceived characters, above the limit of 120.
        // The expected text is 117 letters and one ellipsis character, so a cut item ends up
        // shorter than the limit itself.
        const QString long130 = QString(129, QLatin1Char('x')) + QStringLiteral("\U0001F44D");
        QCOMPARE(seeded(QStringLiteral("- ") + long130),
                 QStringList{QString(117, QLatin1Char('x')) + QChar(0x2026)});
        // 120 user-perceived characters stay whole, although emoji take two UTF-16 units.
        const QString emoji120 =
            QString(60, QLatin1Char('y')) + QString(QStringLiteral("\U0001F600")).repeated(60);
        // 60 letters and 60 emoji are 180 UTF-16 units, so a limit counted with QString::size()
        // would cut this text.
        QCOMPARE(seeded(QStringLiteral("- ") + emoji120), QStringList{emoji120});
    }

    void fileNamesNeverCollideOrLeaveTheFolder_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("file");
        QTest::newRow("draft") << "draft"
                               << "draft.json";
        QTest::newRow("plain") << "AAMkAD-123_x.y"
                               << "AAMkAD-123_x.y.json";
        // Characters that can't stand in the name become a percent sign and two hex digits. Slash
        // and colon get different codes, so "a/b" and "a:b" stay apart from each other and from
        // "a_b", which a plain replacement by underscore would not achieve.
        QTest::newRow("slash") << "a/b"
                               << "a%2Fb.json";
        QTest::newRow("colon") << "a:b"
                               << "a%3Ab.json";
        QTest::newRow("underscore") << "a_b"
                                    << "a_b.json";
        // The percent sign is escaped too. Otherwise the id "a%2Fb" would get the same file as the
        // id "a/b".
        QTest::newRow("percent") << "a%2Fb"
                                 << "a%252Fb.json";
        // Dots are kept in ordinary ids, so this one would pass through unescaped. It is named by
        // the SHA-256 of the raw id in hex instead.
        QTest::newRow("parent")
            << ".."
            << QString("sha256-%1.json")
                   .arg(QString::fromLatin1(
                       QCryptographicHash::hash("..", QCryptographicHash::Sha256).toHex()));
        QTest::newRow("control characters") << "a\nb\x01"
                                            << "a%0Ab%01.json";
    }
    void fileNamesNeverCollideOrLeaveTheFolder()
    {
        QFETCH(QString, id);
        QFETCH(QString, file);
        QCOMPARE(MeetingAgendaStore::fileName(id), file);
        // The checks from here on don't depend on the row. Escaping alone would give a name of
        // more than 300 characters, so a long id needs a shorter form. The second check rules out
        // simple truncation: two ids that share their first 300 characters must still get
        // different names.
        const QString longID(300, QLatin1Char('z'));
        QVERIFY(MeetingAgendaStore::fileName(longID).size() < 100);
        QVERIFY(MeetingAgendaStore::fileName(longID) !=
                MeetingAgendaStore::fileName(longID + QLatin1Char('z')));
    }

    void agendasSurviveARestartAndIdsDifferingInSlashAndColonStayApart()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("agenda"));
        {
            // The inner scope destroys this store before the next one is made, so what the second
            // store returns can't come from the memory of the first.
            MeetingAgendaStore store(folder);
            QCOMPARE(texts(store.load(QStringLiteral("cal/event:1"), QStringLiteral("- Alpha one"))),
                     QStringList{"Alpha one"});
            QCOMPARE(texts(store.load(QStringLiteral("cal:event/1"), QStringLiteral("- Beta two"))),
                     QStringList{"Beta two"});
            // No notes are passed here, so the items can only come from the earlier load. The
            // vector is the test's own copy, and the changes below reach the agenda only through
            // save.
            std::vector<MeetingAgendaItem> items = store.load(QStringLiteral("cal/event:1"), std::nullopt);
            items[0].done = true;
            items.push_back(
                {QUuid::createUuid(), QStringLiteral("Typed"), false, QDateTime::currentDateTimeUtc()});
            store.save(QStringLiteral("cal/event:1"), items);
        }
        // A new process: read from disk, notes ignored once a file exists.
        MeetingAgendaStore store(folder);
        // The agenda already has a file, so "Other" must not appear, and both the ticked item and
        // the typed one must come back in order.
        const std::vector<MeetingAgendaItem> first =
            store.load(QStringLiteral("cal/event:1"), QStringLiteral("- Other"));
        QCOMPARE(texts(first), (QStringList{"Alpha one", "Typed"}));
        QVERIFY(first[0].done);
        // This agenda was loaded once and never saved by the test. Finding it without notes shows
        // that seeding itself writes the file.
        QCOMPARE(texts(store.load(QStringLiteral("cal:event/1"), std::nullopt)), QStringList{"Beta two"});
        // Two ids give exactly two files, so neither agenda overwrote the other and no extra file
        // was left beside them.
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 2);
    }

    void theFileHoldsCompactItemsWithUpperCaseIdsAndReferenceDateSeconds()
    {
        const QUuid id = QUuid::fromString(QStringLiteral("6f1c3a52-0b7e-4c1a-9d55-2e6a7b8c9d0e"));
        // createdAt is counted in seconds from 978307200 after the Unix epoch, with a fraction.
        // This time lies 100 seconds and 500 milliseconds past that point and is therefore written
        // as 100.5.
        const QDateTime at = QDateTime::fromSecsSinceEpoch(978307200 + 100, Qt::UTC).addMSecs(500);
        const QByteArray json = MeetingAgendaStore::encode({{id, QStringLiteral("Intro"), true, at}});
        QVERIFY(!json.contains('\n'));
        const QJsonObject item = QJsonDocument::fromJson(json).array().at(0).toObject();
        // QUuid::toString() gives lower-case digits, so the encoder has to change the case itself.
        QCOMPARE(item.value("id").toString(), QStringLiteral("6F1C3A52-0B7E-4C1A-9D55-2E6A7B8C9D0E"));
        QCOMPARE(item.value("createdAt").toDouble(), 100.5);
        const auto back = MeetingAgendaStore::decode(json);
        QVERIFY(back);
        // Compares the whole item, so the half second has to survive the round trip as well.
        QCOMPARE(back->at(0), (MeetingAgendaItem{id, QStringLiteral("Intro"), true, at}));
        // Lower-case ids read too; one bad item rejects the file.
        QVERIFY(MeetingAgendaStore::decode(QByteArray(json).replace("6F1C3A52-0B7E-4C1A-9D55-2E6A7B8C9D0E",
                                                                    "6f1c3a52-0b7e-4c1a-9d55-2e6a7b8c9d0e")));
        // A number in place of the boolean is refused rather than converted; the other fields of
        // this item are well formed. The next check leaves out the id.
        QVERIFY(!MeetingAgendaStore::decode(
            R"([{"id":"6F1C3A52-0B7E-4C1A-9D55-2E6A7B8C9D0E","text":"x","done":1,"createdAt":1}])"));
        QVERIFY(!MeetingAgendaStore::decode(R"([{"text":"x","done":true,"createdAt":1}])"));
    }

    void aCorruptFileIsReseededQuietlyAndAnEmptySaveIsKept()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("agenda"));
        // The broken file has to be in place before a store exists, so the test creates the folder
        // itself.
        QDir().mkpath(folder);
        QFile bad(folder + QStringLiteral("/m1.json"));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.write("{not json");
        bad.close();
        QCoreApplication::processEvents(); // notifications of earlier saves
        int posted = 0;
        QString postedID;
        auto token = platform::NotificationCenter::defaultCenter().addObserver(
            kestrelonMeetingAgendaChanged, [&](const platform::Notification& n) {
                ++posted;
                postedID = n.userInfo.value(QStringLiteral("eventID")).toString();
            });
        {
            MeetingAgendaStore store(folder);
            QCOMPARE(texts(store.load(QStringLiteral("m1"), QStringLiteral("1. Kick-off"))),
                     QStringList{"Kick-off"});
            // Gives a queued notification the chance to arrive, so the zero below means that
            // reseeding posts nothing, not that the post is still waiting.
            QCoreApplication::processEvents();
            QCOMPARE(posted, 0);
            store.save(QStringLiteral("m1"), {});
            QCOMPARE(posted, 0); // on the main queue, after save returns
            QTRY_COMPARE(posted, 1);
            QCOMPARE(postedID, QStringLiteral("m1"));
        }
        // If the file can't be opened the comparison gets empty bytes and fails. An empty agenda
        // is stored as an empty array, not as a missing or empty file.
        QCOMPARE(bad.open(QIODevice::ReadOnly) ? bad.readAll() : QByteArray(), QByteArray("[]"));
        MeetingAgendaStore store(folder);
        // A fresh store must respect the saved empty list. If it treated "no items" like "no
        // file", an agenda the user had cleared would fill up again from the notes.
        QCOMPARE(store.load(QStringLiteral("m1"), QStringLiteral("- Would seed")).size(), size_t(0));
    }
};

// The test class is declared in a source file, so the generated moc code has to be included below;
// without it the class doesn't link.
QTEST_MAIN(TestMeetingAgendaStore)
#include "tst_meeting_agenda_store.moc"
