/*
 * Shows the bug report form, gathers what the user agreed to attach, and reports back in the form
 * how the send went. Submitting first shows a status, then collects logs and diagnostics in a
 * later turn of the main queue and passes them to the sender, whose answer returns through the
 * main queue to finishSend(). A generation number, raised on each showing, ties an answer to the
 * showing that started it, so late answers are dropped. After a failed send the next showing keeps
 * the text; otherwise it starts empty. The log excerpt is filtered, scrubbed and cut to size
 * before it leaves this class.
 */
#include "BugReportWindowController.h"

#include "panels/FrontWindow.h"
#include "panels/ScreenFit.h"

#include "BrandPalette.h"
#include "BugReportClient.h"
#include "core/AtomicFile.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"
#include "crash/Scrub.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <deque>
#include <fcntl.h>
#include <unistd.h>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("BugReport"));
// Compared with the subsystem in each log line; lines that carry another one are left out of the
// report.
const QString kOwnSubsystem = QStringLiteral("com.kestrelon.app");

// Closing hides: the controller keeps its window for the next showing.
class BugReportWindow : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void closeEvent(QCloseEvent* event) override
    {
        hide();
        QWidget::closeEvent(event);
    }
};

QString defaultLogFile()
{
    // The link names the running binary, so the log is found under the executable's own name; the
    // fixed name serves only when the link cannot be read.
    const QString exe = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).fileName();
    return platform::paths::stateDirectory() + QStringLiteral("/logs/") +
           (exe.isEmpty() ? QStringLiteral("kestrelon") : exe) + QStringLiteral(".log");
}

// When this process started: lines of earlier runs in the same file are not ours.
QDateTime processStartTime()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    QFile systemStat(QStringLiteral("/proc/stat"));
    if (!stat.open(QIODevice::ReadOnly) || !systemStat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    // The command name may hold blanks and parentheses: fields count from the last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Skipping ") " makes fields[0] the process state, the third field of the line, so fields[19]
    // is the 22nd: the start time in clock ticks since boot. It needs at least 20 entries.
    if (fields.size() < 20)
        return {};
    const qint64 ticks = fields[19].toLongLong();
    qint64 bootTime = 0;
    for (const QByteArray& line : systemStat.readAll().split('\n'))
        if (line.startsWith("btime "))
            bootTime = line.mid(6).trimmed().toLongLong();
    const long hz = ::sysconf(_SC_CLK_TCK);
    // An invalid time is returned when either value is missing, and recentLogTail() then leaves
    // out its check against the process start.
    if (bootTime <= 0 || hz <= 0)
        return {};
    // Boot time is in seconds and the start in ticks. With a boot time of 1700000000, 12345 ticks
    // and 100 ticks per second this gives 1700000000000 + 123450 ms. Multiplying before dividing
    // keeps the fraction of a second.
    return QDateTime::fromMSecsSinceEpoch(bootTime * 1000 + ticks * 1000 / hz, Qt::UTC);
}

} // namespace

BugReportWindowController::BugReportWindowController() : BugReportWindowController(Dependencies{}) {}

// A dependency left unset has a fallback: BugReportClient sends, the system clock tells the time,
// and the log path comes from defaultLogFile(). Without runDiagnostics the report simply goes out
// with no diagnostic part.
BugReportWindowController::BugReportWindowController(Dependencies dependencies, QObject* parent)
    : QObject(parent), m_dependencies(std::move(dependencies))
{
    m_window = new BugReportWindow;
    m_window->setWindowTitle(QStringLiteral("Report a Bug"));
    m_window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                             Qt::WindowMinimizeButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    m_window->setFixedWidth(520);

    auto* stack = new QVBoxLayout(m_window);
    stack->setContentsMargins(20, 20, 20, 16);
    stack->setSpacing(12);
    stack->setAlignment(Qt::AlignLeft);

    auto* heading = new QLabel(QStringLiteral("Tell us what went wrong"));
    QFont headingFont = heading->font();
    headingFont.setPixelSize(18);
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    stack->addWidget(heading);

    auto* hint =
        new QLabel(QStringLiteral("What were you doing? What did you expect to happen, and what actually "
                                  "happened? Reproduction steps help a lot."));
    QFont hintFont = hint->font();
    hintFont.setPixelSize(12);
    hint->setFont(hintFont);
    hint->setWordWrap(true);
    hint->setMaximumWidth(460);
    hint->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(hint);

    m_descriptionView = new QPlainTextEdit;
    QFont textFont = m_descriptionView->font();
    textFont.setPixelSize(13);
    m_descriptionView->setFont(textFont);
    m_descriptionView->document()->setDocumentMargin(6);
    // 440 pixels, the same as the button row below, so that their right edges line up.
    m_descriptionView->setFixedWidth(520 - 40 - 40);
    m_descriptionView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab leaves the description for the checkboxes and buttons, as in every other form.
    m_descriptionView->setTabChangesFocus(true);
    stack->addWidget(m_descriptionView);

    m_includeLogsCheckbox = new QCheckBox(QStringLiteral("Include recent logs (helps with diagnosis)"));
    m_includeDiagnosticCheckbox = new QCheckBox(QStringLiteral("Include diagnostic report (Doctor checks)"));
    stack->addWidget(m_includeLogsCheckbox);
    stack->addWidget(m_includeDiagnosticCheckbox);

    auto* row = new QWidget;
    row->setFixedWidth(520 - 40 - 40);
    auto* buttons = new QHBoxLayout(row);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(10);
    m_statusLabel = new QLabel;
    QFont statusFont = m_statusLabel->font();
    statusFont.setPixelSize(11);
    m_statusLabel->setFont(statusFont);
    // Wrapping makes the row's height depend on its width, which fitHeight() relies on to make
    // room for long messages.
    m_statusLabel->setWordWrap(true);
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"));
    m_submitButton = new QPushButton(QStringLiteral("Send"));
    m_submitButton->setDefault(true);
    buttons->addWidget(m_statusLabel, 1);
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_submitButton);
    stack->addWidget(row, 0, Qt::AlignVCenter);

    connect(m_submitButton, &QPushButton::clicked, this, &BugReportWindowController::submitTapped);
    connect(m_cancelButton, &QPushButton::clicked, this, &BugReportWindowController::cancelTapped);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), m_window);
    connect(escape, &QShortcut::activated, this, &BugReportWindowController::cancelTapped);

    fitHeight();
    // Centred on the screen when created.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        m_window->move(screen->availableGeometry().center() - QPoint(260, 200));
    // An empty status also picks the neutral colour and fits the height once more.
    setStatus(QString(), QString());
}

BugReportWindowController::~BugReportWindowController()
{
    // The window has no parent to delete it. Its child widgets and the Escape shortcut go with it.
    delete m_window;
}

void BugReportWindowController::fitHeight()
{
    // 520 x 400, or taller where the system's fonts or a wrapped status need it: nothing may
    // overlap or be cut.
    // The form's rows keep their own widths (left aligned), so the status row is told the
    // height its wrapped text needs at its width.
    QWidget* row = m_statusLabel->parentWidget();
    // Without a status (hidden) the row has no height for width: its buttons' height then.
    QLayout* rowLayout = row->layout();
    row->setMinimumHeight(rowLayout->hasHeightForWidth() ? rowLayout->totalHeightForWidth(row->width())
                                                         : rowLayout->totalMinimumSize().height());
    QLayout* stack = m_window->layout();
    // On a screen that leaves less height (a desktop font at 192 dpi) the description gives way,
    // down to a few lines.
    m_descriptionView->setMinimumHeight(kDescriptionHeight);
    // An earlier call may have shrunk the description, so its full height is restored before
    // measuring; it can then grow back once a long status is gone. The layout caches its sizes and
    // has to drop them before minimumSize() is asked.
    stack->invalidate();
    const int room = platform::panels::ScreenFit::fitted(m_window, QSize(m_window->width(), QWIDGETSIZE_MAX))
                         .size.height();
    // If the rows need 460 and the screen leaves 400, the excess of 60 comes off the description,
    // but never takes it below a third of kDescriptionHeight.
    const int excess = stack->minimumSize().height() - room;
    if (excess > 0) {
        m_descriptionView->setMinimumHeight(std::max(kDescriptionHeight / 3, kDescriptionHeight - excess));
        stack->invalidate();
    }
    // The screen's limit wins over the 400 minimum: content of 300 gives 400, content of 430 gives
    // 430, and with room for only 350 the window gets 350.
    m_window->setFixedHeight(std::min(std::max(400, stack->minimumSize().height()), std::max(room, 0)));
}

QString BugReportWindowController::statusText(BugReportOutcome outcome)
{
    // Several of these texts promise that the report stays. finishSend() keeps that promise by
    // setting m_keepUnsentReport for each outcome but accepted.
    switch (outcome) {
    case BugReportOutcome::accepted:
        return QStringLiteral("Sent — thanks!");
    case BugReportOutcome::notSignedIn:
        return QStringLiteral("Not sent: this computer isn't signed in to kestrelon (Run Diagnostic shows "
                              "how to sign in). Your report stays here until you send it.");
    case BugReportOutcome::noBackend:
        return QStringLiteral("Not sent: this build has no valid report server address. Your report stays "
                              "here.");
    case BugReportOutcome::insecureBackend:
        return QStringLiteral("Not sent: the report server's address isn't https, so your sign-in was not "
                              "sent to it. Your report stays here.");
    case BugReportOutcome::networkFailed:
        return QStringLiteral("Couldn't reach the report server — check your network and try again.");
    case BugReportOutcome::rejected:
        return QStringLiteral("The report server turned the report down — try again later. Your report "
                              "stays here.");
    }
    return {};
}

void BugReportWindowController::setStatus(const QString& text, const QString& color)
{
    // The text is set before fitting, because the height depends on how it wraps.
    m_statusLabel->setText(text);
    fitHeight();
    // Status colours are darkened (or lightened) until they read on the window.
    const QColor readable =
        color.isEmpty()
            ? BrandPalette::secondaryText(m_window->palette())
            : BrandPalette::readableOn(QColor(color), m_window->palette().color(QPalette::Window));
    m_statusLabel->setStyleSheet(QStringLiteral("color: %1;").arg(readable.name()));
}

void BugReportWindowController::showAndActivate()
{
    // Cuts off sends from an earlier showing: neither their result nor their delayed close touches
    // the form from here on.
    ++m_generation;
    // After a failed send the description, the ticks and the error message all stay as they were,
    // ready for another try.
    if (!m_keepUnsentReport) {
        m_descriptionView->clear();
        setStatus(QString(), QString());
        m_includeLogsCheckbox->setChecked(true);
        m_includeDiagnosticCheckbox->setChecked(true);
    }
    // An accepted send leaves the button disabled, so each showing has to enable it again.
    m_submitButton->setEnabled(true);
    platform::panels::FrontWindow::present(m_window);
    m_descriptionView->setFocus();
}

void BugReportWindowController::cancelTapped()
{
    // Only hides the window. A send under way goes on, and its result is still taken in unless the
    // form has been shown again by then.
    m_window->close();
}

void BugReportWindowController::submitTapped()
{
    const QString description = m_descriptionView->toPlainText().trimmed();
    // The text is trimmed first, so blanks and line breaks alone count as no description.
    if (description.isEmpty()) {
        setStatus(QStringLiteral("Add a description first."), QStringLiteral("#FF9500"));
        return;
    }
    // Stays disabled until finishSend() or the next showing, so a second click cannot send the
    // report twice.
    m_submitButton->setEnabled(false);
    setStatus(QStringLiteral("Sending\u2026"), QString());
    // The choices and the generation are read now and captured by value, so changes made to the
    // form before the queued work runs do not alter this report.
    const bool includeLogs = m_includeLogsCheckbox->isChecked();
    const bool includeDiagnostic = m_includeDiagnosticCheckbox->isChecked();
    const quint64 generation = m_generation;
    QPointer<BugReportWindowController> self(this);

    // The "Sending…" status shows before the log tail and checks run on this thread.
    platform::MainQueue::async([self, generation, description, includeLogs, includeDiagnostic] {
        if (!self)
            return;
        QJsonObject extra;
        if (includeLogs)
            extra.insert(QStringLiteral("recent_logs"), self->recentLogTail());
        // When the checks give no result, both diagnostic entries are left out and the report is
        // still sent.
        if (includeDiagnostic && self->m_dependencies.runDiagnostics) {
            if (const auto result = self->m_dependencies.runDiagnostics()) {
                extra.insert(QStringLiteral("diagnostic_report"), result->markdownReport);
                extra.insert(QStringLiteral("diagnostic_summary"),
                             QJsonObject{{QStringLiteral("ok"), result->ok},
                                         {QStringLiteral("warning"), result->warning},
                                         {QStringLiteral("error"), result->error}});
            }
        }
        // BugReportClient calls this on its own queue, while widgets may only be touched on the
        // main thread. The hop comes first, and self is tested there, since the controller may be
        // gone by the time the answer arrives.
        auto done = [self, generation](BugReportOutcome outcome) {
            platform::MainQueue::async([self, generation, outcome] {
                if (self)
                    self->finishSend(generation, outcome);
            });
        };
        if (self->m_dependencies.send)
            self->m_dependencies.send(description, extra, done);
        else
            BugReportClient::sendReport(BugReportKind::userReport, description, extra, done);
    });
}

void BugReportWindowController::finishSend(quint64 generation, BugReportOutcome outcome)
{
    // The form was shown afresh meanwhile: its new text is not this send's business.
    if (generation != m_generation)
        return;
    // Read by the next showAndActivate() to decide whether the form is cleared.
    m_keepUnsentReport = outcome != BugReportOutcome::accepted;
    if (outcome == BugReportOutcome::accepted) {
        setStatus(statusText(outcome), QStringLiteral("#34C759"));
        // The form stays visible for a moment with its text, and that text must not be sent again.
        m_submitButton->setEnabled(false);
        platform::Clock& clock = m_dependencies.clock ? *m_dependencies.clock : platform::Clock::system();
        QPointer<BugReportWindowController> self(this);
        // The thanks can be read for 1.2 seconds. If the user closes and reopens the form in that
        // time the generation differs, and the new showing is not closed under their hands.
        clock.schedule(std::chrono::milliseconds(1200), this, [self, generation] {
            if (self && generation == self->m_generation)
                self->m_window->close();
        });
    } else {
        setStatus(statusText(outcome), QStringLiteral("#FF3B30"));
        m_submitButton->setEnabled(true);
    }
}

QString BugReportWindowController::recentLogTail() const
{
    const QString path = m_dependencies.logFile.isEmpty() ? defaultLogFile() : m_dependencies.logFile;
    platform::Clock& clock = m_dependencies.clock ? *m_dependencies.clock : platform::Clock::system();
    // Lines must be newer than this and also belong to the current run; the later of the two
    // limits decides.
    const QDateTime since = clock.now().addSecs(-logWindowSeconds);
    const QDateTime started = processStartTime();
    // Captures time, subsystem, category, level and message. "<time> [com.kestrelon.app:BugReport]
    // error: text" ends up in the report as "[BugReport] text", without time and level.
    static const QRegularExpression linePattern(
        QStringLiteral("^(\\S+) \\[([^:\\]]*):([^\\]]*)\\] (debug|info|notice|error|fault): (.*)$"));

    // Oldest file first: <log>.2, <log>.1, <log>.
    std::deque<QString> lines;
    bool anyRead = false;
    QString lastError;
    // Lives outside the file loop, so continuation lines at the top of a newer file still join the
    // last line kept from the older one.
    bool lastKept = false;
    for (const QString& file : {path + QStringLiteral(".2"), path + QStringLiteral(".1"), path}) {
        // Never blocks on a fifo nor follows a link put at a log's name.
        const int fd = platform::openRegularFile(file, O_RDONLY, 0, &lastError);
        QFile log;
        // A file that cannot be opened is skipped, so a log without rotated copies works. Once
        // open() succeeds the QFile closes the descriptor; if it fails, that is left to us.
        if (fd < 0 || !log.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        anyRead = true;
        while (!log.atEnd()) {
            const QString line = QString::fromUtf8(log.readLine()).trimmed();
            const QRegularExpressionMatch match = linePattern.match(line);
            // Continuation lines share the fate of the line that began the message: after a
            // rejected one they are dropped, as they carry no time or subsystem of their own to
            // judge by.
            if (!match.hasMatch()) {
                // A message with line breaks goes on over several lines.
                if (lastKept && !lines.empty())
                    lines.back() += QLatin1Char('\n') + platform::crash::scrubText(line);
                continue;
            }
            const QDateTime time = QDateTime::fromString(match.captured(1), Qt::ISODateWithMs);
            // The second of slack is there because the boot time behind the start time is known
            // only in whole seconds; the first lines of this run could otherwise be lost.
            lastKept = time.isValid() && time >= since &&
                       (!started.isValid() || time >= started.addSecs(-1)) &&
                       match.captured(2) == kOwnSubsystem;
            if (lastKept)
                lines.push_back(QLatin1Char('[') + match.captured(3) + QStringLiteral("] ") +
                                platform::crash::scrubText(match.captured(5)));
        }
    }
    // Only when none of the three files could be opened. Files that were read but held nothing
    // suitable give an empty string instead.
    if (!anyRead)
        return QStringLiteral("(log store unavailable: %1)").arg(lastError);

    // The newest lines are nearest the problem: drop from the oldest end.
    qint64 total = 0;
    // Walks back from the newest entry, counting UTF-8 bytes plus one for the joining line break.
    // With a limit of 100 and entries of 60, 50 and 30 bytes, oldest first, 31 and 82 fit but 143
    // does not, so the last two are kept. Stopping at the first that does not fit leaves no gap in
    // the excerpt, and a message of several lines is kept or dropped whole.
    size_t first = lines.size();
    while (first > 0) {
        const qint64 size = lines[first - 1].toUtf8().size() + 1;
        if (total + size > maxLogBytes)
            break;
        total += size;
        --first;
    }
    QStringList kept;
    // From first onwards the order is oldest to newest again, as in the log.
    for (size_t i = first; i < lines.size(); ++i)
        kept.append(lines[i]);
    return kept.join(QLatin1Char('\n'));
}
