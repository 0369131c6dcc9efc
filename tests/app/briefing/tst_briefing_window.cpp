// The briefing panel: its rows, avatars, chips, lines, menu and link opening.
#include "BrandPalette.h"
#include "BriefingFixtures.h"
#include "BriefingWindow.h"
#include "EnterInMessageBox.h"
#include "FakeDesktopOpener.h"
#include "HUDMenuPanel.h"
#include "ShownText.h"
#include "core/Clock.h"
#include "text/TextView.h"

#include <QApplication>
#include <QDir>
#include <QLayout>
#include <QLocale>
#include <QMenu>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTest>

using namespace briefingfixtures;

namespace {

QString screenshotDir()
{
    const QString dir = QDir::currentPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir;
}

// Goes through the layout and not the child list, so the widgets come in their order in the row.
// Spacers and widgets of another type are skipped, and a widget that was taken out of the layout
// but not yet deleted is not counted. The row must have a layout.
template <typename T> QList<T*> rowItems(QWidget* row)
{
    QList<T*> out;
    for (int i = 0; i < row->layout()->count(); ++i)
        if (auto* w = qobject_cast<T*>(row->layout()->itemAt(i)->widget()))
            out << w;
    return out;
}

// Names and addresses are numbered from 0, so no two people on the list are alike. The temporary
// byte arrays live until the call to person() has returned, which is as long as their pointers are
// used.
QList<Attendee> people(int n, const char* domain)
{
    QList<Attendee> list;
    for (int i = 0; i < n; ++i)
        list << person(QStringLiteral("Person %1").arg(i).toUtf8().constData(),
                       QStringLiteral("p%1@%2").arg(i).arg(QLatin1String(domain)).toUtf8().constData());
    return list;
}

// The colour most pixels of the image have: a button's face.
QColor dominantColor(const QImage& image)
{
    // Alpha is set to opaque before counting, so pixels that differ only in transparency fall
    // under one colour. When two colours are equally frequent, the one the hash yields first wins,
    // and an empty image gives black.
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y) | 0xFF000000u];
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            best = it.key();
            most = it.value();
        }
    return QColor::fromRgb(best);
}

// The strongest contrast any pixel of the image has against the colour: its text.
double strongestContrast(const QImage& image, const QColor& against)
{
    // 1 is the contrast of a colour with itself and the lowest there is, so an image of one flat
    // colour, measured against that colour, gives 1.
    double strongest = 1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            strongest =
                std::max(strongest, BrandPalette::contrastRatio(QColor::fromRgb(image.pixel(x, y)), against));
    return strongest;
}

// The window's one chip, for the plan's link.
URLChipButton* planChip(BriefingWindow& window)
{
    // Returns null unless the row ends up with exactly one chip; the caller checks for that before
    // it clicks.
    window.populateURLChips({QUrl("https://docs.example.com/plan")});
    const QList<URLChipButton*> chips = rowItems<URLChipButton>(window.urlChipsRow);
    return chips.size() == 1 ? chips.first() : nullptr;
}

} // namespace

// The opener is set for the class BriefingWindow and not for one window, so the tests here share
// it. It writes to m_opened, which is emptied before each test, and a test that sets another
// opener must put this one back.
class TstBriefingWindow : public QObject
{
    Q_OBJECT
    QList<QUrl> m_opened;

    // Links are recorded, not opened.
    void recordOpenedLinks()
    {
        // Returning true reports the link as opened, so no message about a missing browser comes
        // up.
        BriefingWindow::setURLOpenerForTesting([this](const QUrl& url) {
            m_opened << url;
            return true;
        });
    }

private slots:
    void initTestCase()
    {
        // The expected header times, such as "4:00 PM", need US formats.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        recordOpenedLinks();
    }
    // Qt Test calls this before each data row as well, so a row does not see links opened by the
    // one before.
    void init() { m_opened.clear(); }

    void initials_data()
    {
        QTest::addColumn<std::optional<QString>>("name");
        QTest::addColumn<std::optional<QString>>("email");
        QTest::addColumn<QString>("initials");
        using S = std::optional<QString>;
        // The first two words count and a third is ignored; a single word gives a single letter.
        QTest::newRow("three words") << S("ada byron lovelace") << S() << "AB";
        QTest::newRow("extra spaces") << S("  ada   byron  ") << S() << "AB";
        QTest::newRow("one word") << S("Cher") << S() << "C";
        // The letters are taken from the part before the @, skipping dots and digits: j.doe42
        // gives J and D.
        QTest::newRow("spaces fall back to e-mail") << S("   ") << S("j.doe42@x.example") << "JD";
        // The letters of the domain are not used as a substitute, so an address with digits alone
        // before the @ ends in a question mark.
        QTest::newRow("e-mail without letters") << S() << S("1234@x.example") << "?";
        QTest::newRow("neither") << S() << S() << "?";
        QTest::newRow("empty name and e-mail") << S("") << S("") << "?";
        // Upper-casing has to work beyond ASCII.
        QTest::newRow("accented letters") << S() << S("élodie@x.example") << "ÉL";
        // This emoji is several code points joined into one visible character. Taking the first
        // QChar or code point would tear it apart; the whole of it has to count as the first
        // letter.
        QTest::newRow("emoji first word") << S("👩‍💻 Dev") << S() << "👩‍💻D";
    }
    void initials()
    {
        QFETCH(std::optional<QString>, name);
        QFETCH(std::optional<QString>, email);
        QFETCH(QString, initials);
        QCOMPARE(AvatarView::initials(Attendee{name, email}), initials);
    }

    void seedColours_data()
    {
        QTest::addColumn<QString>("seed");
        QTest::addColumn<int>("index");
        QTest::addColumn<QColor>("color");
        // Index and colour are both pinned, so a change to the way a seed is turned into an index,
        // or to the order of the palette, shows up here. People would otherwise change colour.
        QTest::newRow("abc") << "abc" << 6 << QColor(112, 194, 133);
        QTest::newRow("empty") << "" << 5 << QColor(247, 194, 106);
        QTest::newRow("question mark") << "?" << 4 << QColor(132, 168, 244);
        // The seed of the circle that counts the attendees not shown; attendeeRow checks its
        // colour through the same word.
        QTest::newRow("counter") << "counter" << 1 << QColor(0x00, 0xC2, 0xFF);
    }
    void seedColours()
    {
        QFETCH(QString, seed);
        QFETCH(int, index);
        QFETCH(QColor, color);
        QCOMPARE(AvatarView::paletteIndex(seed), index);
        QCOMPARE(AvatarView::color(seed), color);
    }

    void attendeeRow_data()
    {
        QTest::addColumn<int>("internal");
        QTest::addColumn<int>("external");
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<QStringList>("avatars");
        QTest::addColumn<QString>("pill");
        // Four people get an avatar and the rest are counted: 12 - 4 = 8 gives "+8". External
        // attendees get no avatars, just the number in the pill.
        QTest::newRow("12 + 3") << 12 << 3 << false << QStringList{"PZ", "PO", "PT", "PT", "+8"}
                                << "+3 external";
        QTest::newRow("0 + 2") << 0 << 2 << false << QStringList() << "+2 external";
        // The row is hidden when both lists are empty; one external attendee would be enough to
        // show it.
        QTest::newRow("0 + 0") << 0 << 0 << true << QStringList() << "";
        QTest::newRow("5 + 0") << 5 << 0 << false << QStringList{"PZ", "PO", "PT", "PT", "+1"} << "";
    }
    void attendeeRow()
    {
        QFETCH(int, internal);
        QFETCH(int, external);
        QFETCH(bool, hidden);
        QFETCH(QStringList, avatars);
        QFETCH(QString, pill);
        BriefingWindow window;
        QList<Attendee> in = people(internal, "kestrel.example");
        // Written-out numbers make the initials plain letters: "Person Zero" gives PZ. Two and
        // Three both give PT, which is why that pair appears twice in the expected lists.
        static const char* words[] = {"Zero", "One", "Two", "Three"};
        // The limit keeps the index inside the list when there are fewer than four people.
        for (int i = 0; i < std::min(4, internal); ++i)
            in[i].name = QStringLiteral("Person ") + QLatin1String(words[i]);
        // Filled twice: the second fill leaves nothing of the first behind.
        window.populateAttendees(people(7, "kestrel.example"), people(9, "acme.example"));
        window.populateAttendees(in, people(external, "acme.example"));
        // The panel is not shown in this test, so isVisible() would be false either way.
        // isHidden() tells whether the row itself was switched off.
        QCOMPARE(window.attendeesContainer->isHidden(), hidden);
        QStringList shown;
        // The counter is an avatar too, so its "+8" is read along with the initials.
        for (AvatarView* avatar : rowItems<AvatarView>(window.attendeesContainer))
            shown << avatar->label->text();
        QCOMPARE(shown, avatars);
        // This searches the children and not the layout, so a pill left over from the first fill,
        // "+9 external", would be found even if it had merely been hidden. The labels of the
        // avatars turn up as well and are filtered out by their text.
        const QList<QLabel*> pills = window.attendeesContainer->findChildren<QLabel*>(QString());
        QStringList pillTexts;
        for (QLabel* label : pills)
            if (label->text().endsWith(QLatin1String("external")))
                pillTexts << label->text();
        QCOMPARE(pillTexts, pill.isEmpty() ? QStringList() : QStringList{pill});
        if (!avatars.isEmpty() && avatars.last().startsWith(u'+'))
            QCOMPARE(rowItems<AvatarView>(window.attendeesContainer).last()->backgroundColor(),
                     AvatarView::color("counter"));
    }

    void nextMeetingLine_data()
    {
        QTest::addColumn<qint64>("gapSeconds");
        QTest::addColumn<QString>("suffix");
        // The gap runs from the end of this meeting to the start of the next. Below one minute, or
        // negative, it reads as back-to-back; after that the minutes are cut, so 3599 s gives 59;
        // from 3600 s on no gap is named.
        QTest::newRow("starts at the end") << qint64(0) << " — back-to-back";
        QTest::newRow("overlaps") << qint64(-600) << " — back-to-back";
        QTest::newRow("59 s") << qint64(59) << " — back-to-back";
        QTest::newRow("30 min") << qint64(1800) << " — 30 min after this";
        QTest::newRow("59:59") << qint64(3599) << " — 59 min after this";
        QTest::newRow("60 min") << qint64(3600) << "";
    }
    void nextMeetingLine()
    {
        QFETCH(qint64, gapSeconds);
        QFETCH(QString, suffix);
        BriefingWindow window;
        window.panel->resize(900, 400);
        const CalendarEvent current = renewalSync();
        CalendarEvent next = current;
        next.title = QStringLiteral("Standup");
        // Only the start is moved. The end stays that of the current meeting, and the line shows
        // nothing that depends on it.
        next.startsAt = current.endsAt.addSecs(gapSeconds);
        window.populateNextEvent(next, current);
        QVERIFY(!window.nextEventLabel->isHidden());
        // The time is formatted here from the same instant in local time, so the test holds in
        // other time zones too.
        const QString expected =
            QStringLiteral("Next: Standup at ") +
            QLocale().toString(next.startsAt.toLocalTime().time(), QLocale::ShortFormat) + suffix;
        QCOMPARE(window.nextEventLabel->property("fullText").toString(), expected);
        // The line was visible a moment ago, so this shows that a meeting without a successor
        // clears what an earlier one left.
        window.populateNextEvent(std::nullopt, current);
        QVERIFY(window.nextEventLabel->isHidden());
    }

    void joinTitles_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("title");
        // The service is found by the host, whatever its case and with a company's own name in
        // front.
        QTest::newRow("zoom in capitals") << "https://ACME.ZOOM.US/j/1"
                                          << "Join Zoom →";
        QTest::newRow("teams") << "https://teams.microsoft.com/l/meetup-join/x"
                               << "Join Teams →";
        QTest::newRow("meet") << "https://meet.google.com/abc-defg-hij"
                              << "Join Meet →";
        QTest::newRow("webex") << "https://acme.webex.com/meet/x"
                               << "Join Webex →";
        // This link has no host, so it has to be known by its scheme.
        QTest::newRow("facetime without host") << "facetime:+15550100"
                                               << "Open FaceTime →";
        // A host that is not known gets the general title.
        QTest::newRow("other https") << "https://calls.example.com/room"
                                     << "Join meeting →";
    }
    void joinTitles()
    {
        QFETCH(QString, url);
        QFETCH(QString, title);
        QCOMPARE(BriefingWindow::joinButtonTitle(QUrl(url)), title);
    }

    // Join opens the link only when it is a meeting link or a web or mail link; the click is
    // reported either way, once the panel tried.
    void joinOpensOnlySafeLinks_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://acme.zoom.us/j/1" << true;
        // Not a web or mail address, but a scheme that belongs to a meeting program, so it is
        // opened.
        QTest::newRow("meeting scheme") << "zoommtg://zoom.us/join?confno=1" << true;
        // The remaining rows are refused: a local file, a script, and a bare path that has no
        // scheme at all.
        QTest::newRow("file") << "file:///home/user/.bashrc" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("desktop entry") << "/usr/share/applications/x.desktop" << false;
    }
    void joinOpensOnlySafeLinks()
    {
        QFETCH(QString, url);
        QFETCH(bool, opened);
        BriefingWindow window;
        int joins = 0;
        window.onJoinClicked = [&] { ++joins; };
        // The link is set directly, without a context, because the button reads this field when it
        // is clicked.
        window.currentMeetingLink = QUrl(url);
        window.joinButton->click();
        QCOMPARE(m_opened, opened ? QList<QUrl>{QUrl(url)} : QList<QUrl>());
        // The callback also ran for a link that was refused, so it says that Join was clicked and
        // not that something opened.
        QCOMPARE(joins, 1);
        // Without a link the click does nothing: the count stays at 1.
        window.currentMeetingLink.reset();
        window.joinButton->click();
        QCOMPARE(joins, 1);
    }

    void documentChips()
    {
        BriefingWindow window;
        // The row is filled a second time below; the size of 3 there, and not 5, shows that the
        // first chips were replaced.
        window.populateURLChips({QUrl("https://www.docs.example.com/a"), QUrl("mailto:team@x.example")});
        window.populateURLChips({QUrl("https://www.docs.example.com/a"), QUrl("mailto:team@x.example"),
                                 QUrl("file:///etc/passwd")});
        const QList<URLChipButton*> chips = rowItems<URLChipButton>(window.urlChipsRow);
        // The file link gets a chip as well. What may be opened is decided at the click, not when
        // the row is filled.
        QCOMPARE(chips.size(), 3);
        QCOMPARE(chips[0]->text(), QStringLiteral("docs.example.com"));
        QCOMPARE(chips[0]->toolTip(), QStringLiteral("https://www.docs.example.com/a"));
        QCOMPARE(chips[1]->text(), QStringLiteral("mailto:team@x.example"));
        for (URLChipButton* chip : chips)
            chip->click();
        // Three chips were clicked and two links arrived: the file link was not passed to the
        // opener.
        QCOMPARE(m_opened,
                 (QList<QUrl>{QUrl("https://www.docs.example.com/a"), QUrl("mailto:team@x.example")}));
        // An empty list must also take the chips out of the layout, as hiding the row alone would
        // leave their count above 0.
        window.populateURLChips({});
        QVERIFY(window.urlChipsRow->isHidden());
        QCOMPARE(window.urlChipsRow->layout()->count(), 0);
    }

    // A document link that no browser opens says so and gives the address. The desktop's opener
    // (xdg-open) may find out only after it took the link: the click never waits for it, and one
    // that fails a second later is said as one that fails at once.
    void aChipNothingOpensSaysSo_data()
    {
        QTest::addColumn<int>("status"); // the desktop opener's; -1: an opener that fails at once
        QTest::newRow("no opener at all") << -1;
        QTest::newRow("a browser opens it") << 0;
        QTest::newRow("no browser, found out a second later") << 3;
    }
    void aChipNothingOpensSaysSo()
    {
        QFETCH(int, status);
        // The row with -1 gets a fake opener too, with status 0, but does not reach it: its own
        // URL opener fails first.
        const FakeDesktopOpener opener(std::max(status, 0));
        QVERIFY(opener.isValid());
        // An empty function takes the test opener away, so that the click goes to the desktop's
        // opener, here the fake one.
        if (status < 0)
            BriefingWindow::setURLOpenerForTesting([](const QUrl&) { return false; });
        else
            BriefingWindow::setURLOpenerForTesting({});
        // Later tests count on the recording opener, so it comes back however this test ends,
        // including the early return for status 0.
        const auto restore = qScopeGuard([this] { recordOpenedLinks(); });
        BriefingWindow window;
        URLChipButton* chip = planChip(window);
        QVERIFY(chip);
        // Has to exist before the click, because an opener that fails at once can bring the
        // message up while click() is still running.
        EnterInMessageBox enter;
        chip->click();
        // No message yet right after the click: the fake opener's result is not known. Only when
        // it has received the link and ended can the outcome be judged.
        if (status >= 0) {
            QVERIFY(enter.text->isEmpty());
            QTRY_COMPARE_WITH_TIMEOUT(opener.link(), QStringLiteral("https://docs.example.com/plan"), 10000);
            QTRY_VERIFY_WITH_TIMEOUT(opener.hasEnded(), 10000);
        }
        if (status == 0) {
            // Gives a message that is already on its way the chance to appear; without this the
            // check could pass too early.
            QCoreApplication::processEvents();
            QVERIFY2(enter.text->isEmpty(), qPrintable(*enter.text));
            return;
        }
        // The failing rows meet here. The wait covers the time between the opener's end and the
        // message.
        QTRY_VERIFY_WITH_TIMEOUT(enter.text->contains(QStringLiteral("No browser")), 5000);
        QVERIFY2(enter.text->contains(QStringLiteral("https://docs.example.com/plan")), qPrintable(*enter.text));
    }

    // An invitation's title, the next meeting's title and attendees' names are shown as written.
    void calendarTextIsShownAsWritten()
    {
        BriefingWindow window;
        window.panel->resize(1200, 400);
        window.panel->show();
        CalendarEvent event = renewalSync();
        // The title looks like markup, so a label that took it for rich text would show something
        // other than the characters written.
        event.title = shown::markup;
        window.setHeader(event);
        // The start of the text is compared because the time follows the title.
        QVERIFY2(shown::text(window.subtitleField).startsWith(shown::markup),
                 qPrintable(shown::text(window.subtitleField)));
        CalendarEvent next = event;
        next.startsAt = event.endsAt.addSecs(7200);
        window.populateNextEvent(next, event);
        QVERIFY2(shown::text(window.nextEventLabel).startsWith(QStringLiteral("Next: ") + shown::markup),
                 qPrintable(shown::text(window.nextEventLabel)));
        // The name given here is a placeholder that the next line replaces with the markup.
        Attendee guest = person("x", "guest@kestrel.example");
        guest.name = shown::markup;
        window.populateAttendees({guest}, {});
        const QList<AvatarView*> avatars = rowItems<AvatarView>(window.attendeesContainer);
        QCOMPARE(avatars.size(), 1);
        // Qt's tooltips switch to rich text by themselves when a string looks like it, so the
        // comparison is made on the text as it is displayed.
        QCOMPARE(shown::toolTip(avatars[0]->toolTip()), guest.displayString());
    }

    void headerMinutes_data()
    {
        QTest::addColumn<qint64>("secondsAway");
        QTest::addColumn<QString>("kicker");
        // The same rounding as in BriefingComposer::minutesUntil: 89 s gives 1, 90 s gives 2, and
        // a meeting that has begun stays at 0.
        QTest::newRow("89 s") << qint64(89) << "PRE-MEETING BRIEFING · IN 1 MIN";
        QTest::newRow("90 s") << qint64(90) << "PRE-MEETING BRIEFING · IN 2 MIN";
        QTest::newRow("started") << qint64(-120) << "PRE-MEETING BRIEFING · IN 0 MIN";
    }
    void headerMinutes()
    {
        QFETCH(qint64, secondsAway);
        QFETCH(QString, kicker);
        CalendarEvent event = renewalSync();
        // The clock is set back from the start, so -120 puts it two minutes after. It is declared
        // before the window that uses it and so outlives it.
        platform::ManualClock clock(event.startsAt.addSecs(-secondsAway));
        BriefingWindow window(clock);
        // Until a header is set the title names no minutes.
        QCOMPARE(window.titleField->text(), QStringLiteral("PRE-MEETING BRIEFING"));
        window.setHeader(event);
        QCOMPARE(window.titleField->text(), kicker);
        QCOMPARE(window.subtitleField->property("fullText").toString(),
                 QStringLiteral("Acme renewal sync · 4:00 PM"));
    }

    void optionsMenu()
    {
        BriefingWindow window;
        int cleared = 0;
        window.onClearHistoryForThisMeeting = [&] { ++cleared; };
        // The caller owns the menu, so it is held in a unique_ptr.
        std::unique_ptr<QMenu> menu(window.makeOptionsMenu());
        QCOMPARE(menu->actions().size(), 1);
        QCOMPARE(menu->actions()[0]->text(), QStringLiteral("Clear history for this meeting"));
        QVERIFY(!menu->actions()[0]->isEnabled());
        // Triggering a disabled action has no effect, so the callback must not have run.
        menu->actions()[0]->trigger();
        QCOMPARE(cleared, 0);

        // The flag is read when a menu is made. The old menu would stay disabled, so a new one is
        // needed after the change.
        window.clearHistoryEnabled = true;
        menu.reset(window.makeOptionsMenu());
        QVERIFY(menu->actions()[0]->isEnabled());
        menu->actions()[0]->trigger();
        QCOMPARE(cleared, 1);

        // The options button shows it in a floating menu below itself.
        window.panel->show();
        window.optionsButton->click();
        HUDMenuPanel* popup = nullptr;
        // The window hands out no pointer to its popup, so it is looked for among the
        // application's top-level widgets, where the visible one counts.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* p = qobject_cast<HUDMenuPanel*>(w); p && p->isVisible())
                popup = p;
        QVERIFY(popup);
        QVERIFY(popup->menu()->actions()[0]->isEnabled());
        // Choosing in the floating menu runs the same callback as triggering the action directly,
        // which makes it the second call.
        popup->choose(popup->menu()->actions()[0]);
        QCOMPARE(cleared, 2);
    }

    // A body set while scrolled up jumps to the end of the new text; a placeholder is grey text.
    void bodyScrollsToEnd()
    {
        BriefingWindow window;
        window.panel->show();
        // Sixty lines, to be taller than the text view; otherwise there would be nothing to
        // scroll.
        QString longText;
        for (int i = 0; i < 60; ++i)
            longText += QStringLiteral("- point %1\n").arg(i);
        window.setBodyText(longText, false);
        QScrollBar* bar = window.textView->verticalScrollBar();
        // The scroll range is known once the text has been laid out, which may need the event
        // loop.
        QTRY_VERIFY(bar->maximum() > 0);
        bar->setValue(0);
        window.setBodyText(longText + QStringLiteral("- one more\n"), false);
        // Compared at once, without waiting: setBodyText must have scrolled by the time it
        // returns.
        QCOMPARE(bar->value(), bar->maximum());
        window.setBodyText(QStringLiteral("Drafting briefing…"), true);
        QCOMPARE(window.textView->attributedText().string(), QStringLiteral("Drafting briefing…"));
        QCOMPARE(window.textView->attributedText().attributesAt(0).color,
                 std::optional<QColor>(BrandPalette::brandGray()));
    }

    // The context briefing: every row filled from the calendar, shown and saved for a look.
    void contextBriefingScreenshot()
    {
        const CalendarEvent event = renewalSync();
        // A fixed time keeps "2 weeks ago" true whenever the test runs.
        platform::ManualClock clock(renewalNow());
        BriefingWindow window(clock);
        BriefingContext context;
        context.event = event;
        context.internalAttendees = {person("Dana Lee", "dana@kestrel.example"),
                                     person("Sam Ortiz", "sam@kestrel.example")};
        context.externalAttendees = {person("Priya Raman", "priya@acme.example")};
        CalendarEvent past = event;
        // About 17 days before the briefing, and 17 / 7 cut to a whole number gives 2 weeks.
        past.startsAt = utc("2025-02-21T16:00:00Z");
        context.pastMeetingsWithSameAttendees = {past, past, past};
        context.documentURLs = {QUrl("https://docs.example.com/deck?id=7"),
                                QUrl("https://www.wiki.example.org/acme")};
        CalendarEvent next = event;
        next.title = QStringLiteral("Design review");
        // Fifteen minutes after the end, inside the hour in which the line names the gap.
        next.startsAt = event.endsAt.addSecs(15 * 60);
        context.nextEvent = next;
        window.setContext(context);
        window.panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.panel, 30000));

        QCOMPARE(window.joinButton->text(), QStringLiteral("Join Zoom →"));
        QVERIFY(!window.joinButton->isHidden());
        QCOMPARE(window.historyLabel->property("fullText").toString(),
                 QStringLiteral("Met 3 times. Last meeting: 2 weeks ago."));
        // With only a context set, the body shows the notes of the invitation.
        QVERIFY(window.textView->attributedText().string().contains(QStringLiteral("Renewal pricing")));
        QCOMPARE(rowItems<URLChipButton>(window.urlChipsRow).size(), 2);
        // Asking a follow-up is not offered while the panel shows just the calendar's context.
        QVERIFY(window.askFollowUpButton->isHidden());
        QVERIFY(window.panel->grab().save(screenshotDir() + QStringLiteral("/briefing-context.png")));

        // The same window is filled again, so each row has to drop what the first context put
        // there. One past meeting also checks the singular "1 time".
        context.pastMeetingsWithSameAttendees = {past};
        // Notes made of white space count as none and give the placeholder.
        context.event.notes = QStringLiteral(" \n ");
        // Without a meeting link there is nothing to join, so the button goes.
        context.event.meetingLink.reset();
        window.setContext(context);
        QCOMPARE(window.historyLabel->property("fullText").toString(),
                 QStringLiteral("Met 1 time. Last meeting: 2 weeks ago."));
        QVERIFY(window.joinButton->isHidden());
        QCOMPARE(window.textView->attributedText().string(), QStringLiteral("(No invite notes)"));
        context.pastMeetingsWithSameAttendees.clear();
        window.setContext(context);
        QCOMPARE(window.historyLabel->property("fullText").toString(),
                 QStringLiteral("First-time meeting with this group."));
    }
    // The Join button wears the panel's dark look, its title reads on its face, and a disabled
    // one is dimmer than an enabled one.
    void joinButtonReadsOnTheDarkPanel()
    {
        platform::ManualClock clock(renewalNow());
        BriefingWindow window(clock);
        BriefingContext context;
        context.event = renewalSync();
        window.setContext(context);
        window.panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.panel, 30000));
        QVERIFY(!window.joinButton->isHidden());

        // The button is cut out of a picture of the whole panel, so the background behind it is in
        // the image as the user sees it. The picture is in device pixels, so position and size are
        // scaled: at a ratio of 2, a button 100 wide at x = 10 is copied from x = 20 with a width
        // of 200.
        const auto buttonImage = [&window] {
            const QImage panel = window.panel->grab().toImage();
            const qreal dpr = panel.devicePixelRatio();
            const QRect r(window.joinButton->mapTo(window.panel, QPoint(0, 0)), window.joinButton->size());
            return panel.copy(QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr).toRect());
        };
        const QImage enabled = buttonImage();
        const QColor face = dominantColor(enabled);
        // A ratio below 1.5 means the face is nearly as dark as the panel's navy; a light default
        // button would be far above it.
        QVERIFY2(BrandPalette::contrastRatio(face, BrandPalette::brandNavy()) < 1.5, qPrintable(face.name()));
        // Text edges are blended with the face, so the strongest pixel stands for the colour of
        // the letters.
        const double enabledText = strongestContrast(enabled, face);
        QVERIFY2(enabledText >= BrandPalette::minimumTextContrast, qPrintable(QString::number(enabledText)));

        window.joinButton->setEnabled(false);
        const QImage disabled = buttonImage();
        // Measured against the disabled button's own face, which need not have the enabled colour.
        const double disabledText = strongestContrast(disabled, dominantColor(disabled));
        // The contrast must drop by more than 1, so that the difference can be seen and is not
        // mere rounding.
        QVERIFY2(disabledText < enabledText - 1,
                 qPrintable(QStringLiteral("%1 against %2").arg(disabledText).arg(enabledText)));
        // Enabled again so that the saved picture shows the usual state.
        window.joinButton->setEnabled(true);
        QVERIFY(window.panel->grab().save(screenshotDir() + QStringLiteral("/briefing-join-button.png")));
    }
};

// The tests build real widgets, so they need a full QApplication and a display platform.
QTEST_MAIN(TstBriefingWindow)
#include "tst_briefing_window.moc"
