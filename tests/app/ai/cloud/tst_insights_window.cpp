/*
 * Checks the window that lists what the app has learned from the user: examples kept verbatim and
 * edits captured. Rows are written to a LearningStore on a temporary database, the window reads
 * them on refresh, and its buttons delete from the same store, so the tests compare the widgets
 * with the store's counts and with the log. The window works on a reference to the store and has
 * to go first, which cleanup sees to before init opens the next database.
 */
#include "../../camera-control/ScreenshotSupport.h"
#include "EnterInMessageBox.h"
#include "LearningInsightsWindowController.h"
#include "LearningStore.h"
#include "core/Logger.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

class InsightsWindowTest : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    // Moved on by hand, so the rows get distinct, predictable times without any waiting. It runs
    // on from test to test and is not reset.
    platform::ManualClock m_clock;
    std::shared_ptr<LearningStore> m_store;
    // Declared after m_store and therefore destroyed before it, which keeps the reference the
    // window was given valid to the end.
    std::unique_ptr<LearningInsightsWindowController> m_window;
    QStringList m_log;

    // The second added after each row gives the next one a later timestamp, which makes the
    // newest-first order of the list certain.
    void addExemplar(const QString& text)
    {
        m_store->recordExemplar(QStringLiteral("actionItemsAuto"), QStringLiteral("v5"), std::nullopt, text);
        m_clock.advance(1s);
    }
    void addCorrection(const QString& before, const QString& after)
    {
        m_store->recordCorrection(QStringLiteral("actionItemsAuto"), std::nullopt, std::nullopt, before,
                                  after);
        m_clock.advance(1s);
    }
    // Goes from each delete button to its parent and joins the texts of the labels found there, so
    // an edit row reads "Before:  Call|After:    Call Rado about pricing". This needs each row to
    // have a parent widget of its own; with a shared parent every entry would hold the labels of
    // all rows.
    QStringList rowTexts(const QList<QPushButton*>& buttons)
    {
        QStringList texts;
        for (QPushButton* button : buttons) {
            QStringList parts;
            for (QLabel* label : button->parentWidget()->findChildren<QLabel*>())
                parts << label->text();
            texts << parts.join(u'|');
        }
        return texts;
    }

private slots:
    void initTestCase()
    {
        // Installed once for the whole run; the deletions and the wipe are checked through the
        // messages collected here.
        platform::Logger::setTestSink([this](const platform::LogEntry& e) { m_log << e.message; });
    }
    void init()
    {
        // The counter gives every test and data row its own file (learning-1.sqlite,
        // learning-2.sqlite and so on), so each starts with an empty database inside the one
        // temporary folder.
        static int n = 0;
        m_store = LearningStore::open(m_dir.filePath(QStringLiteral("learning-%1.sqlite").arg(++n)), m_clock);
        m_window = std::make_unique<LearningInsightsWindowController>(*m_store);
        // Cleared after opening, so that messages logged while the database was set up do not mix
        // with those of the test.
        m_log.clear();
    }
    // The window goes before the next init replaces m_store, which would otherwise destroy the
    // store the window still refers to.
    void cleanup() { m_window.reset(); }

    // Covers the wording rules: both counts zero gives a sentence of its own, exactly 1 takes the
    // singular, and 0 takes the plural as soon as the other count is not zero.
    void summary_data()
    {
        QTest::addColumn<int>("exemplars");
        QTest::addColumn<int>("corrections");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing")
            << 0 << 0
            << "Nothing learned yet. Complete an action item or edit an AI-generated draft to "
               "start contributing to this list.";
        QTest::newRow("edits only") << 0 << 3 << "0 examples kept verbatim  ·  3 edits captured";
        QTest::newRow("one each") << 1 << 1 << "1 example kept verbatim  ·  1 edit captured";
        QTest::newRow("many") << 501 << 2 << "501 examples kept verbatim  ·  2 edits captured";
    }
    void summary()
    {
        QFETCH(int, exemplars);
        QFETCH(int, corrections);
        QFETCH(QString, text);
        QCOMPARE(LearningInsightsWindowController::summaryText(exemplars, corrections), text);
    }

    void emptyDatabase()
    {
        m_window->showAndRefresh();
        QCOMPARE(m_window->summaryLabel()->text(), LearningInsightsWindowController::summaryText(0, 0));
        // With nothing learned at all, even the notes for an empty section are hidden, as the
        // summary line already says it. isHidden asks about the widget's own flag, so it does not
        // depend on whether the window is on screen.
        QVERIFY(m_window->exemplarsHeader()->isHidden());
        QVERIFY(m_window->exemplarsEmpty()->isHidden());
        QVERIFY(m_window->correctionsHeader()->isHidden());
        QVERIFY(m_window->correctionsEmpty()->isHidden());
        QVERIFY(m_window->exemplarDeleteButtons().isEmpty());
        // Nothing to clear: the button shows but cannot be pressed.
        QVERIFY(m_window->clearAllButton()->isVisible() && !m_window->clearAllButton()->isEnabled());
        QVERIFY(!saveScreenshot(m_window.get(), QStringLiteral("insights-empty")).isEmpty());
    }

    void onlyEdits()
    {
        addCorrection("Send deck", "Send the deck by Friday");
        addCorrection("Fix bug", "Fix the login bug");
        addCorrection("Call", "Call Rado about pricing");
        m_window->showAndRefresh();
        QCOMPARE(m_window->summaryLabel()->text(),
                 QStringLiteral("0 examples kept verbatim  ·  3 edits captured"));
        QVERIFY(!m_window->exemplarsHeader()->isHidden());
        // Once one of the two kinds has rows, the other keeps its header and shows its note
        // instead of disappearing.
        QVERIFY(!m_window->exemplarsEmpty()->isHidden());
        QVERIFY(m_window->exemplarsEmpty()->text().startsWith(QStringLiteral("No examples yet.")));
        QVERIFY(m_window->correctionsEmpty()->isHidden());
        // The rows come back in the reverse of the order they were added: Call was last and is
        // listed first.
        QCOMPARE(rowTexts(m_window->correctionDeleteButtons()),
                 (QStringList{"Before:  Call|After:    Call Rado about pricing",
                              "Before:  Fix bug|After:    Fix the login bug",
                              "Before:  Send deck|After:    Send the deck by Friday"}));
        QCOMPARE(m_window->correctionDeleteButtons().first()->toolTip(), QStringLiteral("Forget this edit."));
    }

    void listsForgetsAndWipes()
    {
        addExemplar(QStringLiteral("Leontyne: follow up with Rado this week"));
        // The line break has to survive both the database and the label, as the expected row below
        // contains it unchanged.
        addExemplar(QStringLiteral("Send the pricing doc\nand the summary"));
        addExemplar(QStringLiteral("Corvin: roll back the dependency upgrade"));
        addCorrection(QStringLiteral("Look at pricing"),
                      QStringLiteral("Bastian: explore pricing automation"));
        m_window->showAndRefresh();
        QCOMPARE(m_window->summaryLabel()->text(),
                 QStringLiteral("3 examples kept verbatim  ·  1 edit captured"));
        QCOMPARE(rowTexts(m_window->exemplarDeleteButtons()),
                 (QStringList{"“Corvin: roll back the dependency upgrade”",
                              "“Send the pricing doc\nand the summary”",
                              "“Leontyne: follow up with Rado this week”"}));
        QVERIFY(!saveScreenshot(m_window.get(), QStringLiteral("insights-listed")).isEmpty());

        // Forget the middle example: gone from the window and from the database.
        QPushButton* middle = m_window->exemplarDeleteButtons().at(1);
        // Read before the click, because the row and its button are taken out of the list by the
        // deletion. The property ties the button to a database row, and the log line below is
        // expected to carry the same id.
        const qint64 id = middle->property("learningRowID").toLongLong();
        QTest::mouseClick(middle, Qt::LeftButton);
        // The list may be rebuilt a moment after the click, so the check keeps the event loop
        // running until two buttons are left.
        QTRY_COMPARE(m_window->exemplarDeleteButtons().size(), 2);
        QCOMPARE(m_store->countSummary().value("exemplar_bank"), 2);
        QVERIFY(m_log.contains(QStringLiteral("user deleted exemplar id=%1").arg(id)));
        QCOMPARE(m_window->summaryLabel()->text(),
                 QStringLiteral("2 examples kept verbatim  ·  1 edit captured"));

        QTest::mouseClick(m_window->correctionDeleteButtons().first(), Qt::LeftButton);
        QTRY_VERIFY(m_window->correctionDeleteButtons().isEmpty());
        // Two examples remain, so the edits section stays and shows its note, unlike in a window
        // with nothing learned.
        QVERIFY(!m_window->correctionsEmpty()->isHidden());

        // Enter in the window's own alert keeps everything: Cancel is its default.
        {
            // A second window is used because it still has the built-in confirmClearAll, while the
            // one of m_window is replaced below. The helper has to exist before the call, since
            // the alert blocks until something answers it.
            LearningInsightsWindowController fresh(*m_store);
            EnterInMessageBox enter;
            QVERIFY(!fresh.confirmClearAll());
            QCOMPARE(*enter.defaultButton, QStringLiteral("Cancel"));
        }

        // Cancelling the alert keeps everything; confirming wipes it.
        int asked = 0;
        // Replacing the function keeps the real alert from opening and lets the test pick the
        // answer. It captures a local by reference, so it must not be called once this test has
        // returned.
        m_window->confirmClearAll = [&] {
            ++asked;
            return false;
        };
        QTest::mouseClick(m_window->clearAllButton(), Qt::LeftButton);
        QCOMPARE(asked, 1);
        // Still the two examples left after the first deletion, so a refused confirmation touched
        // nothing.
        QCOMPARE(m_store->countSummary().value("exemplar_bank"), 2);
        m_window->confirmClearAll = [&] {
            ++asked;
            return true;
        };
        QTest::mouseClick(m_window->clearAllButton(), Qt::LeftButton);
        QCOMPARE(asked, 2);
        // The store is asked as well as the window, so a wipe that merely emptied the lists would
        // be noticed.
        QCOMPARE(m_store->countSummary().value("exemplar_bank"), 0);
        QVERIFY(m_log.contains(QStringLiteral("user wiped all learning data")));
        QCOMPARE(m_window->summaryLabel()->text(), LearningInsightsWindowController::summaryText(0, 0));
        QVERIFY(m_window->exemplarsHeader()->isHidden() && m_window->correctionsHeader()->isHidden());
        QVERIFY(!saveScreenshot(m_window.get(), QStringLiteral("insights-wiped")).isEmpty());
    }

    void atMost500Rows()
    {
        // Written directly and not through addExemplar, so the clock stands still and all 501 rows
        // carry the same time. The order then rests on the order of insertion, which leaves "q 0"
        // as the oldest.
        for (int i = 0; i < 501; ++i)
            m_store->recordExemplar(QStringLiteral("questionPill"), std::nullopt, std::nullopt,
                                    QStringLiteral("q %1").arg(i));
        m_window->refresh();
        QCOMPARE(m_window->exemplarDeleteButtons().size(), 500);
        // The summary counts the database, not the rows on show: 501 in the text against 500
        // buttons.
        QCOMPARE(m_window->summaryLabel()->text(),
                 QStringLiteral("501 examples kept verbatim  ·  0 edits captured"));
        QVERIFY(!m_window->correctionsHeader()->isHidden());
        // Newest first: the very first one is the one left out.
        QVERIFY(!rowTexts(m_window->exemplarDeleteButtons()).contains(QStringLiteral("“q 0”")));
    }

    void closingHides()
    {
        m_window->showAndRefresh();
        // Closing must hide the window and not delete it, because m_window still owns it and shows
        // the same object again.
        m_window->close();
        QVERIFY(m_window->isHidden());
        m_window->showAndRefresh();
        QVERIFY(m_window->isVisible());
    }
};

QTEST_MAIN(InsightsWindowTest)
#include "tst_insights_window.moc"
