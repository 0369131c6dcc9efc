// The two capture-source window pickers on a scripted screen: which windows they list and in
// what order, the status line, and what a pick stores.
#include "BrandPalette.h"
#include "DeskModePreference.h"
#include "DeskModeWindowPickerController.h"
#include "GlyphContrast.h"
#include "PiPPreference.h"
#include "PiPWindowPickerController.h"
#include "ScreenshotSupport.h"
#include "SentinelTestSupport.h"
#include "ShownText.h"
#include "screen/FakeScreenBackend.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace platform;

// Drives the two window pickers against a fake screen whose windows each test scripts, then checks
// the list, the status line, the stored preferences and the sentinel files. A test calls
// setWindows() first, as that installs the backend the pickers read, and then open(), which shows
// a picker and waits for its fetch to finish. A picker is reached through the static show() and
// instance() of its class and lives on after close(), so its rows and selection carry over into
// later tests. init() resets the stored state between tests, but not the pickers.
Q_DECLARE_METATYPE(platform::ShareableWindow)

namespace {

// The default pid and executable describe an unrelated program, so a row about the application's
// own windows has to pass its own values. Without app the owner stays unset, which is a different
// case from an owner with an empty name.
ShareableWindow window(quint32 id, std::optional<QString> title, QSize size, std::optional<QString> app,
                       qint64 pid = 4242, QString executable = QStringLiteral("/usr/bin/other"))
{
    ShareableWindow w;
    w.windowID = id;
    w.title = std::move(title);
    // Built from a point and a size, so width and height are exactly those given; the rows at 100
    // and 101 in filter_data() depend on that.
    w.frame = QRect(QPoint(10, 10), size);
    w.isOnScreen = true;
    if (app)
        w.owningApplication = RunningApplication{pid, *app, executable};
    return w;
}

// Keeps list order, so one comparison checks both contents and order. A missing title becomes a
// placeholder instead of being dropped, which keeps count and positions right.
QStringList titlesOf(const WindowPickerController& picker)
{
    QStringList titles;
    for (const ShareableWindow& w : picker.windows())
        titles << w.title.value_or(QStringLiteral("<none>"));
    return titles;
}

// visualRect() is in viewport coordinates, so the click goes to the viewport and not to the table.
// The row must exist and be laid out, or the rectangle is empty and the click lands elsewhere.
void clickRow(WindowPickerController& picker, int row)
{
    QTableWidget* table = picker.tableView();
    const QRect cell = table->visualRect(table->model()->index(row, 0));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
}

} // namespace

class WindowPickersTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    // Shared with the pickers through setScreenBackend() and replaced by setWindows(). The test
    // keeps its own reference so that it can still script an error into the backend in use.
    std::shared_ptr<FakeScreenBackend> m_screen = std::make_shared<FakeScreenBackend>();

    // Shows the picker and waits for its list.
    template <typename Picker> Picker& open()
    {
        // Has to come before instance(), which is dereferenced right after it and may have nothing
        // to return until the picker was shown once.
        Picker::show();
        Picker& picker = *Picker::instance();
        // Attached after show(), so this relies on show() only starting the fetch, with the signal
        // coming once wait() runs the event loop.
        QSignalSpy refreshed(&picker, &WindowPickerController::windowsRefreshed);
        // Only a warning, because QVERIFY returns without a value and this helper returns a
        // reference. After a timeout the caller's own checks judge whatever list is there.
        if (!refreshed.wait(5000))
            qWarning("the window list never arrived");
        // Ends at the first 100 ms without a refresh, so that a late result can't change the rows
        // in the middle of a test.
        while (refreshed.wait(100)) {
            // fetches an earlier show started land as well
        }
        return picker;
    }

    // Starts from an empty backend each time, so neither windows nor a scripted error of an
    // earlier test remain. It doesn't refresh a picker: one already on screen takes up the change
    // with its next show() or refreshWindows().
    void setWindows(const std::vector<ShareableWindow>& windows)
    {
        m_screen = std::make_shared<FakeScreenBackend>();
        for (const ShareableWindow& w : windows)
            m_screen->setWindow(w, Qt::gray);
        WindowPickerController::setScreenBackend(m_screen);
    }

private slots:
    // Qt Test runs this before each test function and each data row, so a pick stored by one can't
    // satisfy the checks of the next.
    void init()
    {
        PrivateHome::clearDefaults();
        QDir(containerPath()).removeRecursively();
        // Stored after the clear, which would otherwise drop these two flags again.
        storeAll({{DeskModePreference::migratedFromSpotlightKey, true},
                  {DeskModePreference::resetForMenuBarKey, true}});
    }

    // Each row is one window judged twice: onDeskList is the answer with no excluded applications,
    // onInsetList the answer with systemApplications() excluded. The first three rows pin the size
    // limit. Both sides must exceed 100, so 101 × 101 passes while 100 × 400 and 400 × 100 fail.
    void filter_data()
    {
        QTest::addColumn<ShareableWindow>("candidate");
        QTest::addColumn<bool>("onDeskList");
        QTest::addColumn<bool>("onInsetList");
        const QSize ok(101, 101);
        QTest::newRow("101 × 101") << window(1, "Notes", ok, "gedit") << true << true;
        QTest::newRow("100 wide") << window(1, "Notes", {100, 400}, "gedit") << false << false;
        QTest::newRow("100 high") << window(1, "Notes", {400, 100}, "gedit") << false << false;
        // An empty title and a missing one are different values of the optional; either keeps the
        // window off both lists.
        QTest::newRow("empty title") << window(1, "", ok, "gedit") << false << false;
        QTest::newRow("no title") << window(1, std::nullopt, ok, "gedit") << false << false;
        // Name and executable belong to no program of ours here, so only the pid can cause the
        // rejection.
        QTest::newRow("own process") << window(1, "Settings", ok, "whatever",
                                               QCoreApplication::applicationPid())
                                     << false << false;
        // The pid is a foreign one this time, so the rejection has to come from the owner's name
        // or its executable path, which is that of the running test program.
        QTest::newRow("another instance of the application")
            << window(1, "Settings", ok, "kestrelon", 7, QCoreApplication::applicationFilePath()) << false
            << false;
        // Neither the pid nor the path is that of this process: the executable is another one in
        // the application's directory, and it must be kept out as well.
        QTest::newRow("the camera extension")
            << window(1, "Camera", ok, "kestrelon-camera-extension", 8,
                      paths::applicationExecutableDirectory() + QStringLiteral("/kestrelon-camera-extension"))
            << false << false;
        // Without an owner there is no name to compare with the excluded applications, so the
        // window stays on both lists.
        QTest::newRow("no owner") << window(1, "Orphan", ok, std::nullopt) << true << true;
        // This row and the next are where the two lists differ: the names are excluded for the
        // inset picker only.
        QTest::newRow("a panel") << window(1, "Panel", ok, "xfce4-panel") << true << false;
        QTest::newRow("the window manager") << window(1, "Desktop", ok, "openbox") << true << false;
        // The excluded names are compared with case, so this spelling doesn't count as xfce4-panel
        // and the window stays listed.
        QTest::newRow("a panel, other case") << window(1, "Panel", ok, "XFCE4-panel") << true << true;
    }
    void filter()
    {
        QFETCH(ShareableWindow, candidate);
        QFETCH(bool, onDeskList);
        QFETCH(bool, onInsetList);
        // isListed() is static and takes all it needs as arguments, so this test neither scripts a
        // screen nor shows a picker.
        QCOMPARE(WindowPickerController::isListed(candidate, {}), onDeskList);
        QCOMPARE(WindowPickerController::isListed(candidate, PiPWindowPickerController::systemApplications()),
                 onInsetList);
    }

    void listIsSortedByApplicationThenTitleKeepingTies()
    {
        const QSize ok(300, 200);
        // Seven windows go in and six come out, as 50 × 50 is below the size limit. By application
        // the order is no owner (6), Zoom (2 to 5), calendar (1), because Z has a lower code than
        // c. Within Zoom the titles give a (3), tie (4), tie (5), z (2).
        setWindows({window(1, "b", ok, "calendar"), window(2, "z", ok, "Zoom"), window(3, "a", ok, "Zoom"),
                    window(4, "tie", ok, "Zoom"), window(5, "tie", ok, "Zoom"),
                    window(6, "x", ok, std::nullopt), window(7, "tiny", {50, 50}, "Zoom")});
        auto& picker = open<DeskModeWindowPickerController>();
        // No owner sorts first (empty name), capitals before small letters, ties as listed.
        QCOMPARE(titlesOf(picker), (QStringList{"x", "a", "tie", "tie", "z", "b"}));
        // The two ties look alike by application and title, so only their ids show that the sort
        // kept 4 before 5.
        QCOMPARE(picker.windows()[2].windowID, 4u);
        QCOMPARE(picker.windows()[3].windowID, 5u);
        QCOMPARE(picker.statusLabel()->text(), QStringLiteral("6 windows"));
        QCOMPARE(picker.tableView()->rowCount(), 6);
        // Row 0 is the window without an owner; one of its labels has to read "?".
        const auto* first = picker.tableView()->cellWidget(0, 0);
        QVERIFY(first);
        QStringList texts;
        for (const QLabel* label : first->findChildren<QLabel*>())
            texts << label->text();
        QVERIFY2(texts.contains(QStringLiteral("?")), qPrintable(texts.join(',')));
        saveScreenshot(&picker, QStringLiteral("desk-mode-window-picker-scripted"));
        picker.close();
    }

    // A row shows the program's icon when the icon theme has one (by window class or process
    // name); without one its texts start at the row's edge instead of after an empty gap.
    void rowsShowAnIconOnlyWhenThereIsOne_data()
    {
        // The theme built by the test has one icon, named tstpicker. In the first row the process
        // name doesn't match, so the icon comes from the window class. In the second only the
        // upper-case class name can lead to it, so the lookup has to try another case. The third
        // has no class at all and falls back to the process name.
        QTest::addColumn<QString>("classInstance");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("process");
        QTest::addColumn<bool>("hasIcon");
        QTest::newRow("by window class") << "tstpicker"
                                         << "Tstpicker"
                                         << "tstpicker-bin" << true;
        QTest::newRow("by class name") << ""
                                       << "TSTPICKER"
                                       << "other" << true;
        QTest::newRow("by process name") << ""
                                         << ""
                                         << "tstpicker" << true;
        QTest::newRow("none in the theme") << "nothing"
                                           << "Nothing"
                                           << "nothing" << false;
        // Used as part of a file path, this name would lead out of the icon directory, so it must
        // yield no icon. The other two fields match nothing and can't supply one instead.
        QTest::newRow("a class that names a path") << "../tstpicker"
                                                   << ""
                                                   << "other" << false;
    }
    void rowsShowAnIconOnlyWhenThereIsOne()
    {
        QFETCH(QString, classInstance);
        QFETCH(QString, className);
        QFETCH(QString, process);
        QFETCH(bool, hasIcon);
        // A one-icon theme of our own, so the answer does not depend on the desktop's themes.
        QTemporaryDir icons;
        QVERIFY(icons.isValid());
        // The directory has to carry the theme's name: Qt looks for index.theme in a directory of
        // that name below each search path.
        const QString theme = icons.path() + QStringLiteral("/tst-picker");
        QVERIFY(QDir().mkpath(theme + QStringLiteral("/24x24/apps")));
        QFile index(theme + QStringLiteral("/index.theme"));
        QVERIFY(index.open(QIODevice::WriteOnly));
        // Qt searches only the directories listed under Directories, so the one holding the image
        // must be named there and have a section of its own.
        index.write("[Icon Theme]\nName=tst-picker\nDirectories=24x24/apps\n\n"
                    "[24x24/apps]\nSize=24\nType=Fixed\n");
        // Closed before the theme is switched on, so that Qt doesn't read an index still sitting
        // in the write buffer.
        index.close();
        QImage square(24, 24, QImage::Format_ARGB32);
        square.fill(Qt::darkCyan);
        QVERIFY(square.save(theme + QStringLiteral("/24x24/apps/tstpicker.png")));
        const QStringList searchPaths = QIcon::themeSearchPaths();
        const QString themeName = QIcon::themeName();
        QIcon::setThemeSearchPaths({icons.path()});
        QIcon::setThemeName(QStringLiteral("tst-picker"));
        // The theme settings belong to the whole process, so they are put back on every way out,
        // including the early return of a failed check. The guard is declared after icons and
        // therefore runs before the temporary directory is deleted.
        const auto restore = qScopeGuard([&] {
            QIcon::setThemeSearchPaths(searchPaths);
            QIcon::setThemeName(themeName);
        });

        ShareableWindow w = window(1, "Slides", QSize(300, 200), process);
        w.classInstance = classInstance;
        w.className = className;
        setWindows({w});
        auto& picker = open<PiPWindowPickerController>();
        QCOMPARE(picker.tableView()->rowCount(), 1);
        QWidget* cell = picker.tableView()->cellWidget(0, 0);
        QVERIFY(cell);
        // Forces the layout now; the geometry checks below need the final positions of the labels.
        cell->layout()->activate();
        // A row without an icon has no such label at all, not an empty one, so a null pointer is
        // the expected result there.
        const auto* icon = cell->findChild<QLabel*>(QStringLiteral("applicationIcon"));
        QCOMPARE(icon != nullptr, hasIcon);
        // The label could hold some other picture, so its middle pixel is compared with the colour
        // of the theme's square. The conversion gives both sides the same pixel format.
        if (icon)
            QCOMPARE(icon->pixmap().toImage().convertToFormat(QImage::Format_ARGB32).pixel(12, 12),
                     QColor(Qt::darkCyan).rgba());
        // The texts start after the icon, or at the row's margin.
        int textLeft = cell->width();
        // Finds the leftmost label with text, starting from the cell's right edge. The icon's
        // label has no text and is passed over.
        for (const QLabel* label : cell->findChildren<QLabel*>())
            if (!label->text().isEmpty())
                textLeft = std::min(textLeft, label->geometry().left());
        const int margin = cell->layout()->contentsMargins().left();
        // QRect::right() is left + width - 1, hence the + 1. For an icon at 8 that is 24 wide,
        // right() is 31, and with a spacing of 6 the texts have to start at 38.
        QCOMPARE(textLeft, icon ? icon->geometry().right() + 1 + cell->layout()->spacing() : margin);
        // The path row has no icon either, but its class differs from "nothing", so it doesn't
        // overwrite the picture of the plain case.
        if (hasIcon && classInstance == QLatin1String("tstpicker"))
            saveScreenshot(&picker, QStringLiteral("pip-window-picker-icon"));
        else if (!hasIcon && classInstance == QLatin1String("nothing"))
            saveScreenshot(&picker, QStringLiteral("pip-window-picker-no-icon"));
        picker.close();
    }

    // Other programs' names and window titles are shown as written.
    void windowTitlesAreShownAsWritten()
    {
        setWindows({window(1, shown::markup, QSize(300, 200), shown::markup)});
        auto& picker = open<DeskModeWindowPickerController>();
        QCOMPARE(picker.tableView()->rowCount(), 1);
        QStringList texts;
        // label->text() returns the string that was set even when the label renders it as rich
        // text, so the comparison goes through shown::text().
        for (const QLabel* label : picker.tableView()->cellWidget(0, 0)->findChildren<QLabel*>())
            if (!label->text().isEmpty())
                texts << shown::text(label);
        QCOMPARE(texts, (QStringList{shown::markup, shown::markup}));
        picker.close();
    }

    void statusLine_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << 0 << "No eligible windows found.";
        QTest::newRow("one") << 1 << "1 window";
        QTest::newRow("seven") << 7 << "7 windows";
    }
    void statusLine()
    {
        QFETCH(int, count);
        QFETCH(QString, text);
        std::vector<ShareableWindow> windows;
        // Each window passes the filter, so the number listed equals the number scripted; for
        // seven the ids run from 10 to 16.
        for (int i = 0; i < count; ++i)
            windows.push_back(window(quint32(10 + i), QStringLiteral("w%1").arg(i), {200, 200}, "app"));
        setWindows(windows);
        auto& picker = open<PiPWindowPickerController>();
        QCOMPARE(picker.statusLabel()->text(), text);
        picker.close();
    }

    void aFailedFetchKeepsTheListAndSaysWhy()
    {
        setWindows({window(1, "Keep me", {200, 200}, "app")});
        auto& picker = open<PiPWindowPickerController>();
        QCOMPARE(titlesOf(picker), QStringList{"Keep me"});
        // Set on the backend already in use and after the first list has arrived, so that only the
        // next fetch fails.
        m_screen->setShareableContentError(ScreenError{ScreenErrorCode::NoDisplayServer, "no X server"});
        QSignalSpy refreshed(&picker, &WindowPickerController::windowsRefreshed);
        picker.refreshWindows();
        // A failed fetch sends windowsRefreshed too, so the wait ends for both outcomes and the
        // checks below tell them apart.
        QVERIFY(refreshed.wait(5000));
        QCOMPARE(titlesOf(picker), QStringList{"Keep me"});
        QCOMPARE(picker.statusLabel()->text(), QStringLiteral("Couldn't load windows. no X server"));
        picker.close();
    }

    void deskPickStoresSourceWindowTitleAndTurnsDeskModeOn()
    {
        setWindows({window(41, "Slides", {800, 600}, "impress"), window(42, "Notes", {800, 600}, "gedit")});
        auto& picker = open<DeskModeWindowPickerController>();
        QVERIFY(!picker.useButton()->isEnabled());
        // The counters start after open(), so that they count only what the pick itself posts.
        PostCounter enabledPosts(kestrelonDeskModeEnabledChanged);
        PostCounter facePosts(kestrelonDeskModeFaceCamChanged);

        clickRow(picker, 0); // gedit sorts first
        QVERIFY(picker.useButton()->isEnabled());
        QTest::mouseClick(picker.useButton(), Qt::LeftButton);

        QVERIFY(!picker.isVisible());
        QVERIFY(DeskModePreference::enabled());
        QCOMPARE(DeskModePreference::source(), DeskModeSource::window);
        QCOMPARE(DeskModePreference::windowID(), 42u);
        QCOMPARE(DeskModePreference::windowTitle(), std::optional<QString>("Notes"));
        QCOMPARE(enabledPosts.count, 1);
        QCOMPARE(facePosts.count, 2); // source and window id
        // Compared as JSON objects: key order and spacing in the file don't matter, but an extra
        // or missing key does.
        QCOMPARE(sentinelObject(kestrelonDeskModeSentinelFileName),
                 QJsonDocument::fromJson(
                     R"({"enabled":true,"source":"window","window_id":42,"window_title":"Notes"})")
                     .object());
    }

    void insetPickByDoubleClickOrReturnEscapeChangesNothing()
    {
        setWindows({window(7, "Deck", {640, 360}, "impress"), window(8, "Mail", {640, 360}, "thunderbird")});
        auto& picker = open<PiPWindowPickerController>();
        PostCounter posts(kestrelonPiPEnabledChanged);

        // Escape: closed, nothing stored.
        clickRow(picker, 0);
        // A row is selected at this moment, which shows that a selection alone stores nothing.
        QTest::keyClick(&picker, Qt::Key_Escape);
        QVERIFY(!picker.isVisible());
        QCOMPARE(posts.count, 0);
        QVERIFY(!sentinelBytes(kestrelonPiPModeSentinelFileName));

        // Double-click picks at once.
        PiPWindowPickerController::show();
        // show() is used without open() here: the rows of the first fetch are still in the table,
        // so they can be clicked at once.
        QTableWidget* table = picker.tableView();
        // Row 1 is Mail, as thunderbird sorts after impress.
        const QRect second = table->visualRect(table->model()->index(1, 0));
        // A real double-click: a click, then the double-click press and its release.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, second.center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, second.center());
        QTest::mouseRelease(table->viewport(), Qt::LeftButton, {}, second.center());
        QVERIFY(!picker.isVisible());
        QCOMPARE(PiPPreference::windowID(), 8u);
        QCOMPARE(sentinelObject(kestrelonPiPModeSentinelFileName),
                 QJsonDocument::fromJson(
                     R"({"enabled":true,"source":"window","window_id":8,"window_title":"Mail"})")
                     .object());

        // Return with a row selected does the same.
        PiPWindowPickerController::show();
        // Row 0 is Deck, not the window the double-click stored, so the checks below can't pass on
        // the old value.
        clickRow(picker, 0);
        QTest::keyClick(picker.tableView(), Qt::Key_Return);
        QVERIFY(!picker.isVisible());
        QCOMPARE(PiPPreference::windowID(), 7u);
        QCOMPARE(PiPPreference::windowTitle(), std::optional<QString>("Deck"));
        QVERIFY(PiPPreference::enabled());
        QCOMPARE(PiPPreference::source(), PiPSource::window);
    }

    // Just opened, the keyboard moves through the list: arrows select a row (where the keys go
    // on their own), Return uses it. The selected row's texts read at 4.5:1 on its highlight.
    void arrowKeysSelectARowThatStaysReadable()
    {
        // Sorted by application, rows 0 to 2 are Deck (7), Mail (8) and Notes (9).
        setWindows({window(7, "Deck", {640, 360}, "impress"), window(8, "Mail", {640, 360}, "thunderbird"),
                    window(9, "Notes", {640, 360}, "zed")});
        auto& picker = open<DeskModeWindowPickerController>();
        // Nothing picked yet (an earlier pick stays selected).
        picker.tableView()->clearSelection();
        // Closed and opened again so that the keys start from the state right after opening. The
        // reference stays valid, because both calls of open() give the same picker.
        picker.close();
        open<DeskModeWindowPickerController>();
        // Keyboard focus needs an active window, and activation can take a while on a busy
        // desktop, hence the long limit.
        QVERIFY(QTest::qWaitForWindowActive(&picker, 30000));
        // Sends the key to the widget that has the focus and not straight to the table, so the
        // test also proves that opening puts the focus in the right place.
        const auto press = [&](Qt::Key key) {
            QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &picker;
            QTest::keyClick(target, key);
        };
        const auto selectedRow = [&] {
            const QModelIndexList rows = picker.tableView()->selectionModel()->selectedRows();
            return rows.isEmpty() ? -1 : rows.first().row();
        };
        // The first Down selects row 0 and doesn't skip to row 1. Two more reach row 2, and Up
        // goes back to row 1.
        press(Qt::Key_Down);
        QCOMPARE(selectedRow(), 0);
        press(Qt::Key_Down);
        press(Qt::Key_Down);
        press(Qt::Key_Up);
        QCOMPARE(selectedRow(), 1);
        QVERIFY(picker.useButton()->isEnabled());

        QTableWidget* table = picker.tableView();
        QWidget* cell = table->cellWidget(1, 0);
        QCoreApplication::processEvents();
        saveScreenshot(&picker, QStringLiteral("desk-mode-window-picker-selected-row"));
        // Grabs the viewport and not the cell widget, so that the picture includes what the table
        // itself paints beneath the labels.
        const QImage row = table->viewport()->grab(table->visualRect(table->model()->index(1, 0))).toImage();
        for (QLabel* label : cell->findChildren<QLabel*>()) {
            if (label->text().isEmpty())
                continue;
            // The picture is in device pixels and the label's geometry isn't, so position and size
            // are both scaled. At a ratio of 2, a label at (10, 4) of 100 × 16 becomes the box at
            // (20, 8) of 200 × 32.
            const QRect box(label->mapTo(cell, QPoint(0, 0)) * row.devicePixelRatio(),
                            label->size() * row.devicePixelRatio());
            const double ratio = glyphs::contrast(row, box);
            QVERIFY2(ratio >= 4.5,
                     qPrintable(QStringLiteral("\"%1\" at %2:1").arg(label->text()).arg(ratio, 0, 'f', 2)));
        }

        press(Qt::Key_Return);
        QVERIFY(!picker.isVisible());
        QCOMPARE(DeskModePreference::windowID(), 8u);
    }

    void aSelectionTheListLostPicksNothing()
    {
        setWindows({window(1, "a", {200, 200}, "app"), window(2, "b", {200, 200}, "app")});
        auto& picker = open<PiPWindowPickerController>();
        clickRow(picker, 1);
        // The selected window 2 is missing from this backend, but the picker learns of it only
        // when the refresh has landed, hence the wait before the pick.
        setWindows({window(1, "a", {200, 200}, "app")});
        QSignalSpy refreshed(&picker, &WindowPickerController::windowsRefreshed);
        picker.refreshWindows();
        QVERIFY(refreshed.wait(5000));
        // Called directly, so the result doesn't depend on whether the button is enabled. With
        // nothing stored, the window id reads as 0.
        picker.useSelectedWindow();
        QCOMPARE(PiPPreference::windowID(), 0u);
        QVERIFY(!PiPPreference::enabled());
        picker.close();
    }

    void aSecondShowKeepsTheOldListUntilTheNewOneArrives()
    {
        setWindows({window(1, "first", {200, 200}, "app")});
        auto& picker = open<DeskModeWindowPickerController>();
        picker.close();
        setWindows({window(1, "first", {200, 200}, "app"), window(2, "second", {200, 200}, "app")});
        // Attached before show(), which open() can't do on a first showing, so this fetch can't
        // end unnoticed.
        QSignalSpy refreshed(&picker, &WindowPickerController::windowsRefreshed);
        DeskModeWindowPickerController::show();
        // Read before wait() runs the event loop, while the new fetch is still under way: old rows
        // and old count, not an empty list.
        QCOMPARE(titlesOf(picker), QStringList{"first"});
        QCOMPARE(picker.statusLabel()->text(), QStringLiteral("1 window"));
        QVERIFY(refreshed.wait(5000));
        QCOMPARE(titlesOf(picker), (QStringList{"first", "second"}));
        picker.close();
    }
};

// The pickers are widgets and need a QApplication, which this macro creates when the test is built
// with Qt Widgets.
QTEST_MAIN(WindowPickersTest)
#include "tst_window_pickers.moc"
