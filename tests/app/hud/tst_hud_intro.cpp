// The HUD intro window: built once with its six rows, Return runs the dashboard button, and each
// button calls its own opener (nothing while unset).
#include "HUDIntroWindowController.h"
#include "HUDTestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

// Drives the intro window's controller inside the process, with Qt's own click and key calls
// instead of X input. Each opener adds a word to one list, so the list shows which opener ran and
// in what order.
class TestHUDIntro : public QObject
{
    Q_OBJECT

private slots:
    void theWindowShowsItsRowsOnceAndReturnOpensTheDashboard()
    {
        HUDIntroWindowController intro;
        QStringList opened;
        // The buttons exist once the controller is built, before showWindow() is called.
        intro.previewButton()->click();
        intro.dashboardButton()->click(); // unset: nothing
        intro.onOpenPreview = [&] { opened << "preview"; };
        intro.onOpenDashboard = [&] { opened << "dashboard"; };

        intro.showWindow();
        intro.showWindow(); // the same window, no second set of rows
        QVERIFY(QTest::qWaitForWindowExposed(intro.window(), 30000));
        QCOMPARE(intro.window()->windowTitle(), QStringLiteral("HUD Demo — What You See Only You See"));
        // Rows added again by the second showWindow() would make this 12.
        QCOMPARE(intro.window()->findChildren<QWidget*>(QStringLiteral("introRow")).size(), 6);
        QStringList names;
        // A row's first label is taken as its title, so the labels' order inside a row matters
        // here.
        for (QWidget* row : intro.window()->findChildren<QWidget*>(QStringLiteral("introRow")))
            names << row->findChildren<QLabel*>().first()->text();
        QCOMPARE(names, (QStringList{"Calendar Peek", "Agenda Timer", "Question Queue", "Action Items",
                                     "AI Assistant", "Room Vibe"}));
        auto* scroll = intro.window()->findChild<QScrollArea*>();
        QCOMPARE(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

        // The key goes to the window and not to a button, so this covers the window's own handling
        // of Return.
        QTest::keyClick(intro.window(), Qt::Key_Return);
        QCOMPARE(opened, QStringList{"dashboard"});
        intro.previewButton()->click();
        QCOMPARE(opened, (QStringList{"dashboard", "preview"}));
        saveHUDScreenshot(intro.window()->grab().toImage(), QStringLiteral("hud-intro"));
    }
};

QTEST_MAIN(TestHUDIntro)
#include "tst_hud_intro.moc"
