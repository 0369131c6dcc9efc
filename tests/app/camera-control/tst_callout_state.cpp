/*
 * Checks the state behind callout slots and the calendar peek, and the commands that change it
 * from the clipboard, an emoji prompt or slot switches. Much of the contract is about
 * notifications, so a Counter is set up just before the calls of interest and its count compared
 * afterwards. The commands act on one shared CalloutState and on stored defaults, which init()
 * clears before each test; the tests of the state classes alone use local objects. Expected JPEGs
 * are encoded here with a known quality and compared byte for byte.
 */
#include "CalendarPeekState.h"
#include "CalloutCommands.h"
#include "CalloutState.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QImageReader>
#include <QImageWriter>
#include <QLabel>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace platform;

namespace {

// Counts posts of one notification from its construction on; earlier posts are not seen. The
// observer holds a pointer to this object, so it must not be copied or moved.
struct Counter
{
    explicit Counter(const char* name)
        : token(NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(name),
                                                                [this](const Notification&) { ++count; }))
    {
    }
    // Declared before token, so that it is 0 before the observer is registered.
    int count = 0;
    ObserverToken token;
};

// Bytes that cannot be decoded give a null image, which then fails the size checks.
QImage decoded(const QByteArray& jpeg)
{
    QBuffer buffer;
    buffer.setData(jpeg);
    QImageReader reader(&buffer, "jpeg");
    return reader.read();
}

// Builds the reference for the encodeImage() tests: equal bytes show which quality was used.
QByteArray jpegAt(const QImage& image, int quality)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    writer.write(image);
    return data;
}

} // namespace

class CalloutStateTest : public QObject
{
    Q_OBJECT
    QTemporaryDir m_config;

    // Removes the stored values one by one. Tests also call this in the middle, to return to the
    // state in which nothing has been chosen.
    static void resetDefaults()
    {
        auto& defaults = UserDefaults::standard();
        for (const QString& key : defaults.allKeys())
            defaults.remove(key);
    }

private slots:
    void initTestCase()
    {
        // Preferences of this test only.
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
        // Confirms that the redirect worked before init() removes every key. If this fails, Qt
        // Test runs none of the tests, so the user's own preferences are not emptied.
        QVERIFY(UserDefaults::standard().filePath().startsWith(m_config.path()));
    }
    void init()
    {
        // The shared state lives as long as the process, so slots filled by one test would
        // otherwise show up in the next.
        CalloutState::shared().clearAll();
        resetDefaults();
    }

    void promotionsReplaceAndAlwaysPost()
    {
        CalloutState state;
        Counter changed(kestrelonCalloutChanged);
        state.promoteText(QStringLiteral("  Q&A at 3pm\n"), QStringLiteral("callout-1"));
        QCOMPARE(changed.count, 1);
        // Surrounding blanks and the line break are removed before the text is stored.
        QCOMPARE(state.content(QStringLiteral("callout-1")),
                 CalloutState::Content::makeText(QStringLiteral("Q&A at 3pm")));

        // These bytes are not a decodable picture, so the state keeps image data without looking
        // inside it.
        state.promoteImage(QByteArray("\xFF\xD8jpeg"), QStringLiteral("callout-1"));
        QCOMPARE(changed.count, 2);
        QCOMPARE(state.content(QStringLiteral("callout-1"))->kind, CalloutState::Content::Kind::Image);

        // Any identifier is kept here; only the commands restrict them.
        state.promoteText(QStringLiteral("x"), QStringLiteral("banner-9"));
        QCOMPARE(state.allSlots().size(), size_t(2));

        // Blank text clears, posting once.
        state.promoteText(QStringLiteral(" \n\t "), QStringLiteral("callout-1"));
        // The fourth post: text, image, banner-9 and now the clearing. Clearing through blank text
        // must not post once for the text and again for the removal.
        QCOMPARE(changed.count, 4);
        QVERIFY(!state.content(QStringLiteral("callout-1")));
        // Empty image data clears too; clearing an empty slot still posts.
        state.promoteImage({}, QStringLiteral("callout-1"));
        state.clear(QStringLiteral("callout-2"));
        // Posts five and six come from the empty image and from clearing callout-2, which never
        // held anything.
        QCOMPARE(changed.count, 6);
        state.clearAll();
        // Clearing all slots adds a single post.
        QCOMPARE(changed.count, 7);
        QVERIFY(state.allSlots().empty());
    }

    void calendarPeekPostsOnlyOnChange_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QDateTime>("startsAt"); // invalid: no start
        QTest::addColumn<bool>("posts");
        const QDateTime nine(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
        QTest::newRow("same title and start") << "Standup" << nine << false;
        // 10:00 at one hour east of UTC is the same moment as 09:00 UTC, so the comparison must be
        // of instants and not of the clock reading.
        QTest::newRow("same instant in another zone") << "Standup" << nine.toOffsetFromUtc(3600) << false;
        QTest::newRow("start removed") << "Standup" << QDateTime() << true;
        QTest::newRow("start moved") << "Standup" << nine.addSecs(60) << true;
        QTest::newRow("title changed") << "Standup 2" << nine << true;
        QTest::newRow("cleared") << "" << QDateTime() << true;
    }
    void calendarPeekPostsOnlyOnChange()
    {
        QFETCH(QString, title);
        QFETCH(QDateTime, startsAt);
        QFETCH(bool, posts);
        CalendarPeekState state;
        // Set before the counter exists, so that this first change is not counted.
        state.setNext(QStringLiteral("Standup"), QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC));
        Counter changed(kestrelonCalendarPeekChanged);
        // The table marks "no start" with an invalid date, while setNext() takes an empty optional
        // for it.
        const std::optional<QDateTime> start = startsAt.isValid() ? std::optional(startsAt) : std::nullopt;
        state.setNext(title, start);
        QCOMPARE(changed.count, posts ? 1 : 0);
        // Checked in the rows without a post as well: staying silent must not mean that the values
        // are wrong.
        const auto snapshot = state.snapshot();
        QCOMPARE(snapshot.title, title);
        QCOMPARE(snapshot.startsAt.has_value(), start.has_value());
        QCOMPARE(state.title(), title);
    }

    void activeSlotRejectsUnknownIdentifiers()
    {
        Counter changed(kestrelonCalloutActiveSlotChanged);
        QCOMPARE(CalloutCommands::activeSlotID(), QStringLiteral("callout-1"));
        // Written directly to the defaults, past the setter, to stand for a stored value that
        // names no known slot. Reading it must fall back to callout-1.
        UserDefaults::standard().setValue(QStringLiteral("kestrelon.callout.activeSlot"),
                                          QStringLiteral("callout-9"));
        QCOMPARE(CalloutCommands::activeSlotID(), QStringLiteral("callout-1"));
        CalloutCommands::setActiveSlotID(QStringLiteral("callout-9"));
        // A refused identifier must not announce a change.
        QCOMPARE(changed.count, 0);
        QCOMPARE(UserDefaults::standard().stringForKey(QStringLiteral("kestrelon.callout.activeSlot")),
                 QStringLiteral("callout-9"));
        CalloutCommands::setActiveSlotID(QStringLiteral("callout-3"));
        QCOMPARE(changed.count, 1);
        QCOMPARE(CalloutCommands::activeSlotID(), QStringLiteral("callout-3"));
        QVERIFY(CalloutCommands::isSlotActive(QStringLiteral("callout-3")));
        QVERIFY(!CalloutCommands::isSlotActive(QStringLiteral("callout-1")));
        QVERIFY(!CalloutCommands::isSlotActive(QStringLiteral("callout-9")));
    }

    void slotSwitchesChooseTheActiveSlot()
    {
        Counter changed(kestrelonCalloutActiveSlotChanged);
        // Switching callout-1 off with nothing else on keeps callout-1 active.
        CalloutCommands::setSlotActive(QStringLiteral("callout-1"), false);
        QCOMPARE(CalloutCommands::activeSlotID(), QStringLiteral("callout-1"));
        // Observers may therefore be told twice for one switch, and should not treat a post as
        // proof of a new value.
        QCOMPARE(changed.count, 2); // the setter's post and one more

        // Forgets the switch and the active slot stored above, so that callout-1 is active only by
        // default.
        resetDefaults();
        // On callout-2 while callout-1 is active without a switch: callout-1 stays.
        CalloutCommands::setSlotActive(QStringLiteral("callout-2"), true);
        QCOMPARE(CalloutCommands::activeSlotID(), QStringLiteral("callout-1"));
        // Then callout-1 off: callout-2 takes over.
        CalloutCommands::setSlotActive(QStringLiteral("callout-1"), false);
        QCOMPARE(CalloutCommands::activeSlotID(), QStringLiteral("callout-2"));

        // The switches above have posted already, so only the difference matters from here on.
        const int before = changed.count;
        CalloutCommands::setSlotActive(QStringLiteral("callout-7"), true);
        QCOMPARE(changed.count, before);
        // An unknown slot must leave no key behind either.
        QVERIFY(!UserDefaults::standard().contains(QStringLiteral("kestrelon.callout.slotActive.callout-7")));
    }

    void picturesAreReducedNeverEnlarged_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("expected");
        // The longer side becomes 1024: the factor is 0.256, and 1000 * 0.256 is 256.
        QTest::newRow("wide") << QSize(4000, 1000) << QSize(1024, 256);
        // 600 * 1024 / 3000 is 204.8, cut to 204 and not rounded up.
        QTest::newRow("tall") << QSize(600, 3000) << QSize(204, 1024);
        QTest::newRow("small") << QSize(500, 300) << QSize(500, 300);
        // One row scaled by about 0.2 would vanish, so at least one pixel is kept.
        QTest::newRow("thin line") << QSize(5000, 1) << QSize(1024, 1);
    }
    void picturesAreReducedNeverEnlarged()
    {
        QFETCH(QSize, source);
        QFETCH(QSize, expected);
        QImage image(source, QImage::Format_RGB32);
        image.fill(QColor(30, 120, 200));
        // The longest side in pixels comes first, then the size limit in bytes.
        const auto jpeg = CalloutCommands::encodeImage(image, 1024, 204800);
        QVERIFY(jpeg);
        QCOMPARE(decoded(*jpeg).size(), expected);
        QVERIFY(jpeg->size() <= 204800);
    }

    void compressionLadderStopsAtThirty()
    {
        // A null image gives no result, not an empty JPEG.
        QVERIFY(!CalloutCommands::encodeImage(QImage(), 1024, 204800));

        // A flat picture fits at the first step.
        QImage flat(800, 600, QImage::Format_RGB32);
        flat.fill(Qt::darkGreen);
        // 800 x 600 is within 1024, so no scaling interferes and the bytes equal a direct encoding
        // at quality 85.
        QCOMPARE(*CalloutCommands::encodeImage(flat, 1024, 204800), jpegAt(flat, 85));

        // Noise never fits: the 0.3 encoding is returned whatever its size.
        QImage noise(1024, 1024, QImage::Format_RGB32);
        auto* random = QRandomGenerator::global();
        for (int y = 0; y < noise.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(noise.scanLine(y));
            // The top byte stays opaque while the 24 colour bits are random. Such a picture hardly
            // compresses, which is what this case needs.
            for (int x = 0; x < noise.width(); ++x)
                line[x] = 0xFF000000u | random->bounded(0x1000000u);
        }
        // Makes sure of the premise: just above the last step the noise is still over the limit,
        // so the result at 30 is not there because a better quality fitted.
        QVERIFY(jpegAt(noise, 35).size() > 204800);
        const auto result = CalloutCommands::encodeImage(noise, 1024, 204800);
        QVERIFY(result);
        QCOMPARE(*result, jpegAt(noise, 30));
        // The byte limit is a goal and not a guarantee, so callers can receive more than they
        // asked for.
        QVERIFY(result->size() > 204800);
    }

    void pasteImagePromotesTheClipboardPicture()
    {
        Counter changed(kestrelonCalloutChanged);
        QApplication::clipboard()->setText(QStringLiteral("just text"));
        CalloutCommands::pasteImage(QStringLiteral("callout-2"));
        // A clipboard without a picture must change nothing and post nothing.
        QCOMPARE(changed.count, 0);
        QVERIFY(CalloutState::shared().allSlots().empty());

        // Twice the 1024 limit in width, so the stored picture should be halved to 1024 x 512.
        QImage picture(2048, 1024, QImage::Format_ARGB32);
        picture.fill(Qt::transparent);
        QApplication::clipboard()->setImage(picture);
        CalloutCommands::setActiveSlotID(QStringLiteral("callout-3"));
        // Without an argument the active slot is used, here callout-3.
        CalloutCommands::pasteImage();
        QCOMPARE(changed.count, 1);
        const auto content = CalloutState::shared().content(QStringLiteral("callout-3"));
        QVERIFY(content && content->kind == CalloutState::Content::Kind::Image);
        const QImage stored = decoded(content->image);
        QCOMPARE(stored.size(), QSize(1024, 512));
        // No alpha in JPEG: transparent areas come out white.
        QVERIFY(qGray(stored.pixel(10, 10)) > 240);
    }

    void emojiPromptPrefillsOnlyShortText()
    {
        auto& state = CalloutState::shared();
        state.promoteText(QStringLiteral("Welcome"), QStringLiteral("callout-1"));
        // Seven letters are ordinary text and no emoji, so the prompt opens empty.
        QCOMPARE(CalloutCommands::emojiPromptInitialText(QStringLiteral("callout-1")), QString());
        state.promoteText(QStringLiteral("🎉👍🏽"),
                          QStringLiteral("callout-1")); // 2 graphemes, 5 code units+
        // The two emoji take six UTF-16 units, because the second carries a skin tone, yet they
        // count as two characters and are offered again for editing.
        QCOMPARE(CalloutCommands::emojiPromptInitialText(QStringLiteral("callout-1")),
                 QStringLiteral("🎉👍🏽"));
        state.promoteImage(QByteArray("jpeg"), QStringLiteral("callout-1"));
        QCOMPARE(CalloutCommands::emojiPromptInitialText(QStringLiteral("callout-1")), QString());

        CalloutCommands::acceptEmojiText(QStringLiteral("   "), QStringLiteral("callout-1"));
        // Blank input from the prompt is ignored and the picture stays, whereas promoteText() with
        // blank text would have cleared the slot.
        QCOMPARE(state.content(QStringLiteral("callout-1"))->kind, CalloutState::Content::Kind::Image);
    }

    void emojiPanelPromotesWhatWasTyped()
    {
        CalloutCommands::setActiveSlotID(QStringLiteral("callout-2"));
        QString seenTitle;
        // showEmojiPanel() blocks until its dialog closes, so the input is queued first and runs
        // in the dialog's event loop. The captured locals are still alive then, because the call
        // has not returned.
        QTimer::singleShot(0, [&] {
            QWidget* dialog = QApplication::activeModalWidget();
            QVERIFY(dialog);
            auto* field = dialog->findChild<QLineEdit*>();
            QVERIFY(field);
            // Joins the texts of all labels, so the check does not depend on which of them shows
            // the title.
            for (QLabel* label : dialog->findChildren<QLabel*>())
                seenTitle += label->text();
            field->setText(QStringLiteral(" 🚀 "));
            // Return accepts the dialog, which lets the blocked call below come back.
            QTest::keyClick(field, Qt::Key_Return);
        });
        CalloutCommands::showEmojiPanel(nullptr);
        QVERIFY(seenTitle.contains(QStringLiteral("Show Emoji on Video — Side")));
        // The spaces typed around the emoji are gone, and the text has landed in the active slot.
        QCOMPARE(CalloutState::shared().content(QStringLiteral("callout-2")),
                 CalloutState::Content::makeText(QStringLiteral("🚀")));
    }
};

// The clipboard and the dialog need a full QApplication.
QTEST_MAIN(CalloutStateTest)
#include "tst_callout_state.moc"
