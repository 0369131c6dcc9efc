/*
 * Drives the bug report window as a user would, by filling the form and calling its submit and
 * cancel handlers, then checks the status text, the form and what reaches a local report server.
 * The tests share one server peer, one temporary home and one manual clock. init() restores the
 * token, backend, server answer and http switch before each test or data row, so a test may break
 * any of these. Tests that must decide when or how a send ends put their own function in the send
 * dependency. Log ages and the delayed close follow the manual clock, while network and window
 * waits take real time.
 */
#include "BrandPalette.h"
#include "BugReportClient.h"
#include "BugReportWindowController.h"
#include "FontScales.h"
#include "ReportServerPeer.h"
#include "core/BundleInfo.h"
#include "core/Clock.h"
#include "net/URLPolicy.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

namespace {
// The warning and error colours as the window draws them: darkened until they read.
QString statusColour(BugReportWindowController& controller, const QString& colour)
{
    // The shade depends on the background of the window the label sits in, so the expected value
    // is worked out from the live palette. A fixed hex string would fail under another theme.
    return BrandPalette::readableOn(QColor(colour), controller.statusLabel()->window()->palette().color(QPalette::Window)).name();
}
} // namespace

using namespace std::chrono_literals;

// init() does not turn the clock back after a test advances it. Log lines are therefore dated
// relative to m_clock.now(), never at fixed times, and a new test should do the same.
class BugReportWindowTest : public QObject
{
    Q_OBJECT
    QTemporaryDir m_home;
    // Started once in initTestCase(). It keeps its scripted answers and recorded requests between
    // tests, which is why init() resets both.
    ReportServerPeer m_peer;
    // Ahead of the real clock, so the test's log lines are all newer than this process.
    platform::ManualClock m_clock{QDateTime::currentDateTimeUtc().addSecs(3600)};
    QString m_logFile;
    QString m_tokenFile;
    // Read through a lambda when the client asks for its backend, so a test can redirect the
    // client by assigning a new base here, without setting the environment again.
    QString m_backend;

    // Builds one log line dated secondsAgo before the manual clock. The four-argument arg() fills
    // the placeholders in a single pass, so a percent sign in a message is not taken for another
    // placeholder. The message may hold a line break, which then gives a second line with no
    // header of its own.
    QByteArray logLine(qint64 secondsAgo, const QString& subsystem, const QString& category,
                       const QString& message)
    {
        return QStringLiteral("%1 [%2:%3] notice: %4\n")
            .arg(m_clock.now().addSecs(-secondsAgo).toString(Qt::ISODateWithMs), subsystem, category, message)
            .toUtf8();
    }
    // Replaces the whole file. The text is flushed when the QFile goes out of scope, so it is on
    // disk before the caller builds a controller. A failed QVERIFY here leaves this helper only;
    // the calling test runs on, already marked as failed.
    void writeLog(const QString& path, const QByteArray& text)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    // Leaves send at its default, so a controller built from this talks to the peer through the
    // real client. Tests that want another sender change the returned copy.
    BugReportWindowController::Dependencies dependencies()
    {
        BugReportWindowController::Dependencies d;
        d.logFile = m_logFile;
        d.clock = &m_clock;
        // A fixed result in place of a real diagnostic run. The counts 15, 2 and 1 come back as
        // ok, warning and error in the body that reportFromTheWindowReachesTheBackend() checks.
        d.runDiagnostics = [] {
            return std::optional<BugReportWindowController::DiagnosticResult>(
                {QStringLiteral("# Report"), 15, 2, 1});
        };
        return d;
    }

private slots:
    void initTestCase()
    {
        // The peer is reached over plain http on the loopback address, which the URL policy
        // refuses unless this is on. The "not https" row relies on that refusal.
        platform::net::setLoopbackHTTPAllowed(true);
        QVERIFY(m_peer.start(QStringLiteral(REPORT_SERVER)));
        m_tokenFile = m_home.filePath(QStringLiteral("agent-token"));
        // The lambdas read the members at the time of the call, so m_backend may still be empty
        // here; init() fills it before the first test.
        BugReportClient::setEnvironment(
            {[this] { return std::optional<QString>(m_tokenFile); }, [this] { return m_backend; }, &m_clock});
        platform::BundleInfo::setMainForTesting(
            {{QStringLiteral("CFBundleShortVersionString"), QStringLiteral("0.1.0")},
             {QStringLiteral("CFBundleVersion"), QStringLiteral("5")}});
        m_logFile = m_home.filePath(QStringLiteral("kestrelon.log"));
    }
    // Qt Test runs this before each test function and each data row. There is no cleanup(), so
    // whatever a row of failedSendSaysWhyAndKeepsTheReport() removed or switched off is put right
    // here.
    void init()
    {
        // The window lays itself out with an empty and with a wrapped status alike: no negative
        // minimum height for either.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Negative sizes")));
        QFile token(m_tokenFile);
        QVERIFY(token.open(QIODevice::WriteOnly | QIODevice::Truncate));
        token.write("tok-9\n");
        token.close();
        m_backend = m_peer.base();
        m_peer.script(QStringLiteral("/api/v1/bug-reports"), 200);
        platform::net::setLoopbackHTTPAllowed(true);
        // Passing true empties the peer's record, so a later received().isEmpty() speaks for the
        // current test alone.
        m_peer.received(true);
        // The log and its rotated siblings go too. missingLogSaysSo() needs there to be none, and
        // the other tests compare the tail exactly.
        QFile::remove(m_logFile);
        QFile::remove(m_logFile + QStringLiteral(".1"));
        QFile::remove(m_logFile + QStringLiteral(".2"));
    }

    // Covers the selection and clean-up of the tail in one go. The line aged 1000 s is dropped and
    // the one aged 800 s kept, so the age limit lies between them. A subsystem that merely begins
    // with the app's name is left out. The rotated file holds the older lines and comes first in
    // the result.
    void logTailKeepsTheNewestOwnLines()
    {
        writeLog(m_logFile + QStringLiteral(".1"),
                 logLine(1000, QStringLiteral("com.kestrelon.app"), QStringLiteral("Old"),
                         QStringLiteral("too old")) +
                     logLine(800, QStringLiteral("com.kestrelon.app"), QStringLiteral("AppDelegate"),
                             QStringLiteral("first")));
        // The Settings message spans two lines. Its second line, "lines", has no timestamp or
        // subsystem to filter by and must stay with the entry above it.
        writeLog(m_logFile, logLine(600, QStringLiteral("com.kestrelon.app.cameraextension"),
                                    QStringLiteral("main"), QStringLiteral("other subsystem")) +
                                logLine(500, QStringLiteral("com.kestrelon.app"), QStringLiteral("Settings"),
                                        QStringLiteral("two\nlines")) +
                                logLine(10, QStringLiteral("com.kestrelon.app"), QStringLiteral("Agent"),
                                        QStringLiteral("signed in as jane@example.com with Bearer abc")));
        BugReportWindowController controller(dependencies());
        // Timestamps and subsystem are gone from the result, the category stays in brackets, and
        // both the mail address and the bearer value are masked.
        QCOMPARE(controller.recentLogTail(),
                 QStringLiteral(
                     "[AppDelegate] first\n[Settings] two\nlines\n[Agent] signed in as [email] with Bearer "
                     "[redacted]"));
    }

    void logTailOverTheLimitDropsTheOldest()
    {
        QByteArray text;
        const QString filler(1000, u'x');
        for (int i = 0; i < 6000; ++i) // about 6 MB
            text += logLine(800 - i / 10, QStringLiteral("com.kestrelon.app"), QStringLiteral("Fill"),
                            QStringLiteral("%1 %2").arg(i, 5, 10, QLatin1Char('0')).arg(filler));
        writeLog(m_logFile, text);
        BugReportWindowController controller(dependencies());
        const QString tail = controller.recentLogTail();
        // The limit counts UTF-8 bytes, not QString characters, hence the conversion before
        // measuring.
        QVERIFY(tail.toUtf8().size() <= BugReportWindowController::maxLogBytes);
        // Guards against cutting too much. A rendered line is "[Fill] 05999 " with 13 characters,
        // 1000 of filler and a line break, 1014 bytes in all, so dropping whole old lines should
        // leave well under 2000 bytes unused.
        QVERIFY(tail.toUtf8().size() > BugReportWindowController::maxLogBytes - 2000);
        QVERIFY(tail.endsWith(QStringLiteral("05999 ") + filler)); // the newest line is there
        QVERIFY(!tail.contains(QStringLiteral("[Fill] 00000 ")));
    }

    void missingLogSaysSo()
    {
        BugReportWindowController controller(dependencies());
        // A log that cannot be read yields a note in its place, not an empty string. The reason
        // after the colon is not pinned down.
        QVERIFY(controller.recentLogTail().startsWith(QStringLiteral("(log store unavailable: ")));
    }

    void blankDescriptionSendsNothing()
    {
        BugReportWindowController controller(dependencies());
        controller.showAndActivate();
        // Spaces, a tab and line breaks count as no description at all.
        controller.descriptionView()->setPlainText(QStringLiteral("  \n \t\n"));
        controller.submitTapped();
        // Compared straight after submitTapped() with no event loop in between, so the refusal has
        // to be shown synchronously.
        QCOMPARE(controller.statusLabel()->text(), QStringLiteral("Add a description first."));
        QVERIFY(controller.statusLabel()->styleSheet().contains(statusColour(controller, QStringLiteral("#FF9500"))));
        QVERIFY(controller.submitButton()->isEnabled());
        // Gives a request sent by mistake time to arrive. Without the wait the record would be
        // empty simply because nothing had been delivered yet.
        QTest::qWait(200);
        QVERIFY(m_peer.received().isEmpty());
    }

    // From the window to the backend: the report's shape, the newest log lines, then the form
    // thanks the user and closes itself 1.2 s later.
    void reportFromTheWindowReachesTheBackend()
    {
        writeLog(m_logFile, logLine(30, QStringLiteral("com.kestrelon.app"), QStringLiteral("HUD"),
                                    QStringLiteral("widget refresh failed")));
        BugReportWindowController controller(dependencies());
        controller.showAndActivate();
        QVERIFY(controller.includeLogsCheckbox()->isChecked());
        QVERIFY(controller.includeDiagnosticCheckbox()->isChecked());
        // The blank lines at both ends are expected to be trimmed, while the break between the two
        // sentences must survive.
        controller.descriptionView()->setPlainText(
            QStringLiteral("\n\nThe agenda froze.\nThen it came back.\n\n"));
        QVERIFY(QTest::qWaitForWindowExposed(controller.window(), 30000));
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        // Saving a pixmap does not create missing directories, so the save below would fail
        // without this.
        QDir().mkpath(dir);
        QVERIFY(controller.window()->grab().save(dir + QStringLiteral("/bug-report-window.png")));

        controller.submitTapped();
        // The event loop has not run since the tap, so the text and the disabled button must both
        // be in place when submitTapped() returns.
        QCOMPARE(controller.statusLabel()->text(), QStringLiteral("Sending\u2026"));
        QVERIFY(!controller.submitButton()->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(controller.statusLabel()->text(), QStringLiteral("Sent — thanks!"), 10000);
        QVERIFY(controller.window()->grab().save(dir + QStringLiteral("/bug-report-window-sent.png")));
        // Send stays off after success, so the same report cannot be sent twice in the moment
        // before the window closes.
        QVERIFY(!controller.submitButton()->isEnabled());

        const QJsonArray received = m_peer.receivedAt(QStringLiteral("/api/v1/bug-reports"));
        QCOMPARE(received.size(), 1);
        // The peer hands the request body over as a string inside its own JSON record, so it has
        // to be parsed a second time.
        const QJsonObject body =
            QJsonDocument::fromJson(received[0].toObject().value(QStringLiteral("body")).toString().toUtf8())
                .object();
        QCOMPARE(body.value(QStringLiteral("kind")).toString(), QStringLiteral("user_report"));
        QCOMPARE(body.value(QStringLiteral("description")).toString(),
                 QStringLiteral("The agenda froze.\nThen it came back."));
        const QJsonObject context = body.value(QStringLiteral("context")).toObject();
        QCOMPARE(context.value(QStringLiteral("recent_logs")).toString(),
                 QStringLiteral("[HUD] widget refresh failed"));
        QCOMPARE(context.value(QStringLiteral("diagnostic_report")).toString(), QStringLiteral("# Report"));
        // The outer parentheses keep the commas inside the braces from being read as further macro
        // arguments.
        QCOMPARE(context.value(QStringLiteral("diagnostic_summary")).toObject(),
                 (QJsonObject{{QStringLiteral("ok"), 15},
                              {QStringLiteral("warning"), 2},
                              {QStringLiteral("error"), 1}}));

        // 1199 ms leaves the window open and one more makes 1200, the exact moment of closing. The
        // checks need no event loop, as the manual clock fires the close while it advances. The
        // "Sent" text must have been seen first, since the delay counts from there.
        m_clock.advance(1199ms);
        QVERIFY(controller.window()->isVisible());
        m_clock.advance(1ms);
        QVERIFY(!controller.window()->isVisible());

        // Shown again: an empty form, both boxes on, Send enabled.
        controller.includeLogsCheckbox()->setChecked(false);
        // One box was unticked just before, so finding it ticked afterwards shows that showing the
        // form really resets it.
        controller.showAndActivate();
        QVERIFY(controller.descriptionView()->toPlainText().isEmpty());
        QVERIFY(controller.statusLabel()->text().isEmpty());
        QVERIFY(controller.includeLogsCheckbox()->isChecked());
        QVERIFY(controller.submitButton()->isEnabled());
    }

    // The expected keys are in alphabetical order because QJsonObject::keys() returns them sorted.
    // Both boxes ticked is covered by reportFromTheWindowReachesTheBackend().
    void checkboxesDecideTheContext_data()
    {
        QTest::addColumn<bool>("logs");
        QTest::addColumn<bool>("diagnostic");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("both off") << false << false << QStringList{};
        QTest::newRow("diagnostic only")
            << false << true
            << QStringList{QStringLiteral("diagnostic_report"), QStringLiteral("diagnostic_summary")};
        QTest::newRow("logs only") << true << false << QStringList{QStringLiteral("recent_logs")};
    }
    void checkboxesDecideTheContext()
    {
        QFETCH(bool, logs);
        QFETCH(bool, diagnostic);
        QFETCH(QStringList, keys);
        QJsonObject sent;
        auto d = dependencies();
        // Stands in for the client: it records the extra context and reports a network failure at
        // once, which leaves the form open for inspection.
        d.send = [&sent](const QString&, const QJsonObject& extra,
                         std::function<void(BugReportOutcome)> done) {
            sent = extra;
            done(BugReportOutcome::networkFailed);
        };
        BugReportWindowController controller(d);
        controller.showAndActivate();
        controller.descriptionView()->setPlainText(QStringLiteral("x"));
        controller.includeLogsCheckbox()->setChecked(logs);
        controller.includeDiagnosticCheckbox()->setChecked(diagnostic);
        controller.submitTapped();
        // Polls because the send need not have happened by the time submitTapped() returns.
        QTRY_COMPARE(controller.statusLabel()->text(),
                     QStringLiteral("Couldn't reach the report server — check your network and try again."));
        QVERIFY(controller.statusLabel()->styleSheet().contains(statusColour(controller, QStringLiteral("#FF3B30"))));
        QVERIFY(controller.submitButton()->isEnabled());
        QCOMPARE(controller.descriptionView()->toPlainText(), QStringLiteral("x")); // kept for another try
        // Compares the full key list, so an unwanted key fails as well as a missing one. init()
        // has removed the log file, yet recent_logs must still be present in the "logs only" row.
        QCOMPARE(sent.keys(), keys);
    }

    // A send begun before the form was shown again neither writes into the new form nor
    // closes it over the user's new text.
    void staleSendLeavesAReopenedFormAlone()
    {
        std::function<void(BugReportOutcome)> pending;
        auto d = dependencies();
        // Keeps the completion callback without calling it, so the test can let the first send
        // finish after the form has been reopened.
        d.send = [&pending](const QString&, const QJsonObject&, std::function<void(BugReportOutcome)> done) {
            pending = done;
        };
        BugReportWindowController controller(d);
        controller.showAndActivate();
        controller.descriptionView()->setPlainText(QStringLiteral("first"));
        controller.includeLogsCheckbox()->setChecked(false);
        controller.submitTapped();
        // Cancelling before the send has begun would test a different case, so wait until the
        // callback is held.
        QTRY_VERIFY(pending != nullptr);
        controller.cancelTapped();
        QVERIFY(!controller.window()->isVisible());
        controller.showAndActivate();
        controller.descriptionView()->setPlainText(QStringLiteral("second, not sent yet"));
        pending(BugReportOutcome::accepted);
        // Lets queued work run, then moves the clock past the 1.2 s closing delay. A close wrongly
        // scheduled by the old send would have happened by the checks below.
        QTest::qWait(50);
        m_clock.advance(2s);
        QVERIFY(controller.window()->isVisible());
        QVERIFY(controller.statusLabel()->text().isEmpty());
        QVERIFY(controller.submitButton()->isEnabled());
        QCOMPARE(controller.descriptionView()->toPlainText(), QStringLiteral("second, not sent yet"));
    }

    // Through the real client: each reason a report is not taken has its own text, shown whole
    // beside the buttons, and the report is still in the form when it is opened again.
    void failedSendSaysWhyAndKeepsTheReport_data()
    {
        // The cause picks a branch in the test body, and "plain http" is what falls through to the
        // last one. The expected text is a fragment of the status, not the whole message.
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("expected");
        QTest::newRow("not signed in") << QStringLiteral("no token") << QStringLiteral("isn't signed in");
        QTest::newRow("no answer") << QStringLiteral("no answer")
                                   << QStringLiteral("Couldn't reach the report server");
        QTest::newRow("turned down") << QStringLiteral("503") << QStringLiteral("turned the report down");
        QTest::newRow("not https") << QStringLiteral("plain http") << QStringLiteral("isn't https");
    }
    void failedSendSaysWhyAndKeepsTheReport()
    {
        QFETCH(QString, cause);
        QFETCH(QString, expected);
        // The fault is set up once and stays in force for every font scale below; init() undoes it
        // before the next row.
        if (cause == QLatin1String("no token"))
            QFile::remove(m_tokenFile);
        else if (cause == QLatin1String("no answer"))
            m_backend = QStringLiteral("http://127.0.0.1:1"); // nobody listens
        else if (cause == QLatin1String("503"))
            m_peer.script(QStringLiteral("/api/v1/bug-reports"), 503);
        else
            platform::net::setLoopbackHTTPAllowed(false);
        auto d = dependencies();
        // The controller must also cope with having no diagnostics function, even though the
        // diagnostic box is left as it is.
        d.runDiagnostics = nullptr;
        // A new controller for each scale, so no layout or text carries over from the last one. A
        // failed check returns from the lambda, not from the test function.
        atEachFontScale([&](double scale) {
            BugReportWindowController controller(d);
            controller.showAndActivate();
            QVERIFY(QTest::qWaitForWindowExposed(controller.window(), 30000));
            controller.descriptionView()->setPlainText(QStringLiteral("The agenda froze."));
            controller.includeLogsCheckbox()->setChecked(false);
            controller.submitTapped();
            // Relies on submitTapped() having set the sending text already; otherwise the empty
            // status of a new form would end the wait at once.
            QTRY_VERIFY_WITH_TIMEOUT(controller.statusLabel()->text() != QStringLiteral("Sending\u2026"),
                                     20000);
            QLabel* status = controller.statusLabel();
            QVERIFY2(status->text().contains(expected), qPrintable(status->text()));
            // A missing sign-in must not be blamed on the connection.
            if (cause == QLatin1String("no token"))
                QVERIFY(!status->text().contains(QStringLiteral("network")));
            QVERIFY(controller.submitButton()->isEnabled());
            // Whole: the label wraps within its room and the window makes room for every line.
            QCoreApplication::processEvents();
            QVERIFY(status->wordWrap());
            // heightForWidth() gives the height the wrapped text needs at the label's present
            // width. A smaller label would cut off its last line.
            QVERIFY2(status->height() >= status->heightForWidth(status->width()),
                     qPrintable(QStringLiteral("%1 < %2")
                                    .arg(status->height())
                                    .arg(status->heightForWidth(status->width()))));
            // A label can be tall enough and still reach past the window's edge, so its rectangle
            // is also checked in window coordinates.
            const QRect onWindow(status->mapTo(controller.window(), QPoint(0, 0)), status->size());
            QVERIFY(controller.window()->rect().contains(onWindow));
            const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
            QDir().mkpath(dir);
            // The row name and scale keep the pictures apart: "no answer" at scale 1 is saved as
            // bug-report-window-no-answer-x1.png.
            QVERIFY(controller.window()->grab().save(
                dir + QStringLiteral("/bug-report-window-%1-x%2.png")
                          .arg(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'))
                          .arg(scale)));

            // Opened again, the report and the reason are still there.
            controller.cancelTapped();
            // Unlike after a successful send, showing the form again must not clear it here.
            controller.showAndActivate();
            QCOMPARE(controller.descriptionView()->toPlainText(), QStringLiteral("The agenda froze."));
            QVERIFY(status->text().contains(expected));
        });
    }

    // Tab moves on from the description to the next control; it types no tab.
    void tabLeavesTheDescription()
    {
        BugReportWindowController controller(dependencies());
        controller.showAndActivate();
        // A widget has keyboard focus only while its window is active, so the focus checks below
        // depend on this wait.
        QVERIFY(QTest::qWaitForWindowActive(controller.window(), 30000));
        QVERIFY(controller.descriptionView()->hasFocus());
        QTest::keyClicks(controller.descriptionView(), QStringLiteral("x"));
        QTest::keyClick(controller.descriptionView(), Qt::Key_Tab);
        QCOMPARE(controller.descriptionView()->toPlainText(), QStringLiteral("x"));
        QTRY_VERIFY(controller.includeLogsCheckbox()->hasFocus());
    }

    void escapeClosesWithoutSendingOrClearing()
    {
        BugReportWindowController controller(dependencies());
        controller.showAndActivate();
        QVERIFY(QTest::qWaitForWindowActive(controller.window(), 30000));
        controller.descriptionView()->setPlainText(QStringLiteral("keep me"));
        // Sent to the window itself, so the key has to work without the help of a particular child
        // widget.
        QTest::keyClick(controller.window(), Qt::Key_Escape);
        QVERIFY(!controller.window()->isVisible());
        QCOMPARE(controller.descriptionView()->toPlainText(), QStringLiteral("keep me"));
        // Time for a wrongly sent report to arrive before the record is checked.
        QTest::qWait(100);
        QVERIFY(m_peer.received().isEmpty());
    }
};

// The include that follows is needed because the Q_OBJECT class is defined in a .cpp file; the
// test would not link without its generated code.
QTEST_MAIN(BugReportWindowTest)
#include "tst_bug_report_window.moc"
