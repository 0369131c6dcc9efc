// Text in the application's windows reads at 4.5:1 or more, measured on the pixels each window
// draws: for every text the darkest (or lightest) pixel of its glyphs against the colour most of
// its box shows. The windows are opened by the application delegate as from its menus.
#include "AgentControl.h"
#include "AppDelegate.h"
#include "BrandPalette.h"
#include "BugReportWindowController.h"
#include "CalloutComposerWindow.h"
#include "DiagnosticEngine.h"
#include "DiagnosticWindowController.h"
#include "ExtensionStatusController.h"
#include "LearningInsightsWindowController.h"
#include "LearningStore.h"
#include "MeetingAgendaCanvasView.h"
#include "MeetingAgendaStore.h"
#include "PrivateHome.h"
#include "WidgetModels.h"
#include "WrapUpWindow.h"
#include "WrapUpWindowController.h"
#include "core/BundleInfo.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QToolButton>

namespace {

// A restart asked of this control does nothing, so no agent process has a part in what the windows
// show.
class NoAgent : public AgentControl
{
public:
    void restart() override {}
};

// Requests are dropped and never answered, so no system extension is installed or removed while
// the windows are open.
class NoExtensions : public platform::SystemExtensionManager
{
public:
    void submitRequest(std::shared_ptr<platform::SystemExtensionRequest>) override {}
};

struct Measured
{
    // 1 is the contrast of a colour with itself, the lowest there is. An area of one flat colour
    // keeps this value and leaves `text` invalid, so text that was never drawn fails the check
    // instead of passing.
    double ratio = 1;
    QColor text;
    QColor background;
};

// The pixels of `area` of `widget` as its window draws them, over a white desktop (translucent
// panels show what lies behind them).
QImage picture(QWidget* widget, QRect area)
{
    // The whole window is grabbed, not the widget alone, so that the backgrounds its parents paint
    // are in the picture. The area is therefore mapped from the widget's coordinates to the
    // window's.
    QWidget* window = widget->window();
    const QPixmap drawn = window->grab(QRect(widget->mapTo(window, area.topLeft()), area.size()));
    QImage out(drawn.size(), QImage::Format_RGB32);
    // A QImage made from a size starts with undefined pixels, so the fill has to come before the
    // painting. RGB32 has no transparency, so what is counted later is the blended colour.
    out.fill(Qt::white);
    QPainter painter(&out);
    painter.drawPixmap(0, 0, drawn);
    return out;
}

// Works in two passes, because a contrast can only be computed once the background is known. With
// 80 white, 12 grey and 8 black pixels, white becomes the background, then black beats grey and
// becomes the text colour. The greys of smoothed glyph edges thus don't lower the result.
Measured measure(const QImage& image)
{
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    Measured m;
    int most = 0;
    // The most frequent exact colour wins. On a tie the first one met is kept, and the order of a
    // QHash is not defined, so the area should be mostly background.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            m.background = QColor(it.key());
        }
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const double ratio = BrandPalette::contrastRatio(QColor(it.key()), m.background);
        // Lighter and darker colours compete alike, so the same code serves dark text on light and
        // light text on dark.
        if (ratio > m.ratio) {
            m.ratio = ratio;
            m.text = QColor(it.key());
        }
    }
    return m;
}

// Returns the raw text, with any markup in a label and any mnemonic ampersand in a button. Other
// widgets give an empty string, which is how `open` leaves out plain containers.
QString shownText(const QWidget* w)
{
    if (const auto* label = qobject_cast<const QLabel*>(w))
        return label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(w))
        return button->text();
    return {};
}

// The title must match exactly, and hidden windows are passed over. Returns null if there is no
// match, which `open` turns into an empty list.
QWidget* windowTitled(const QString& title)
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->windowTitle() == title)
            return window;
    return nullptr;
}

// The folder lies beside the test executable and is created when needed. A later picture of the
// same name replaces the earlier one, as when two rows open the same window.
QString saveScreenshot(QWidget* window, const QString& name)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    window->grab().save(path);
    return path;
}

} // namespace

// One delegate serves all the tests, and the windows they open are not closed in between. A row
// may therefore run with windows of earlier rows still on screen.
class ReadableWindowsTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    // Handed to the status controller by address, as that controller is to the delegate. Members
    // are destroyed in reverse order, so each must stay declared before its user.
    NoExtensions m_extensions;
    std::unique_ptr<ExtensionStatusController> m_extensionStatus;
    std::unique_ptr<AppDelegate> m_delegate;
    // The windows that `open` builds without the delegate are owned here, because it returns plain
    // widget pointers that the tests go on using after it has returned.
    std::unique_ptr<BugReportWindowController> m_bugReport;
    // The canvas view is built on a reference to this store, so the store is declared first and
    // destroyed after it.
    std::unique_ptr<MeetingAgendaStore> m_agendaStore;
    std::unique_ptr<MeetingAgendaCanvasView> m_agenda;
    std::unique_ptr<CalloutComposerWindow> m_composer;

    // Opens a window as the user would and returns the widgets that show `text` (every visible
    // text of the window when `text` is empty).
    QList<QWidget*> open(const QString& window, const QString& text)
    {
        // Stays null for the windows that the delegate or a shared controller opens; those are
        // looked up by title further down. Branches that can reach their window directly set it.
        QWidget* shown = nullptr;
        if (window == QLatin1String("Set up kestrelon")) {
            m_delegate->showOnboardingWindow();
        } else if (window == QStringLiteral("HUD Demo — What You See Only You See")) {
            m_delegate->openHUDIntro();
        } else if (window == QLatin1String("Callout")) {
            m_delegate->openCalloutPanel();
        } else if (window == QLatin1String("Report a Bug")) {
            m_delegate->openBugReport();
        } else if (window == QLatin1String("Report a Bug, sent")) {
            // The same window, its report accepted by the backend.
            BugReportWindowController::Dependencies dependencies;
            dependencies.send = [](const QString&, const QJsonObject&,
                                   std::function<void(BugReportOutcome)> done) {
                // Answers within the call itself, without any network, so the report counts as
                // accepted as soon as it is sent.
                done(BugReportOutcome::accepted);
            };
            m_bugReport = std::make_unique<BugReportWindowController>(std::move(dependencies));
            m_bugReport->showAndActivate();
            // The report is typed as key presses before Send is clicked, since click() has no
            // effect on a disabled button.
            QTest::keyClicks(m_bugReport->window()->findChild<QPlainTextEdit*>(),
                             QStringLiteral("It froze."));
            for (QAbstractButton* button : m_bugReport->window()->findChildren<QAbstractButton*>())
                if (button->text() == QLatin1String("Send"))
                    button->click();
            // Taken from the controller, not by title: the delegate's own bug report window has
            // the same title and may still be open from an earlier row.
            shown = m_bugReport->window();
        } else if (window == QLatin1String("kestrelon Updated")) {
            // Build 230 was seen last while initTestCase gives the running build as 231, which is
            // the state just after an update.
            platform::UserDefaults::standard().setValue(QStringLiteral("kestrelon.lastSeenBuild"), "230");
            m_delegate->maybeShowPostUpdateScreen();
        } else if (window == QLatin1String("What kestrelon has learned")) {
            // Recorded before the window refreshes, so that it has something learned to list.
            LearningStore::shared().recordExemplar(QStringLiteral("action_item"), std::nullopt, std::nullopt,
                                                   QStringLiteral("Send the deck"));
            LearningInsightsWindowController::shared().showAndRefresh();
        } else if (window == DiagnosticWindowController::windowTitle) {
            m_delegate->openDiagnosticWindow();
            // Made-up results replace real checks of the machine. One is ok and one is a warning,
            // so that both marks the data rows look for are present in the same window.
            const auto result = [](const QString& id, const QString& title, DiagnosticStatus status,
                                   const QString& summary) {
                DiagnosticResult r;
                r.id = id;
                r.title = title;
                r.status = status;
                r.summary = summary;
                return r;
            };
            const DiagnosticResult fine =
                result(QStringLiteral("camera"), QStringLiteral("Camera"), DiagnosticStatus::ok, QStringLiteral("Works"));
            const DiagnosticResult odd = result(QStringLiteral("audio"), QStringLiteral("Audio"),
                                                DiagnosticStatus::warning, QStringLiteral("Quiet"));
            m_delegate->diagnosticWindowController()->showWithResults({fine, odd});
        } else if (window == QLatin1String("agenda card")) {
            m_agendaStore =
                std::make_unique<MeetingAgendaStore>(m_home.path() + QStringLiteral("/agenda-card"));
            m_agenda = std::make_unique<MeetingAgendaCanvasView>(*m_agendaStore);
            m_agenda->bind(AgendaEvent{QStringLiteral("m1"), QStringLiteral("- Roadmap")});
            // As on its card: the Cockpit's dark body behind it.
            QPalette dark = m_agenda->palette();
            // The view has no parent here, so nothing else would supply the dark colour its text
            // is meant to be read against.
            dark.setColor(QPalette::Window, BrandPalette::brandCard());
            m_agenda->setPalette(dark);
            m_agenda->setAutoFillBackground(true);
            m_agenda->resize(360, 200);
            m_agenda->show();
            shown = m_agenda.get();
        } else if (window == QLatin1String("callout composer")) {
            WidgetInfo widget;
            widget.id = QStringLiteral("composer");
            widget.kind = QStringLiteral("callout_composer");
            widget.name = widget.id;
            widget.enabled = true;
            widget.position = {0.1, 0.1};
            widget.size = {0.3, 0.4};
            widget.renderTarget = QStringLiteral("private");
            m_composer = std::make_unique<CalloutComposerWindow>(widget);
            m_composer->setAlphaValue(1.0);
            m_composer->show();
            shown = m_composer.get();
        } else if (window == QLatin1String("wrap-up")) {
            CalendarEvent event;
            event.id = QStringLiteral("evt-readable");
            event.title = QStringLiteral("Weekly Sync");
            // A half-hour meeting that has just ended: 1800 seconds ago until now.
            event.startsAt = QDateTime::currentDateTimeUtc().addSecs(-1800);
            event.endsAt = QDateTime::currentDateTimeUtc();
            m_delegate->wrapUpWindowController()->showWrapUp(event);
            shown = m_delegate->wrapUpWindowController()->window()->actionItemsView->window();
        }
        // Lets pending show events run before visible windows are searched by title.
        QCoreApplication::processEvents();
        if (!shown)
            shown = windowTitled(
                window == QLatin1String("Report a Bug, sent") ? QStringLiteral("Report a Bug") : window);
        if (!shown)
            return {};
        QTest::qWait(50); // laid out
        QList<QWidget*> found;
        // Disabled widgets are skipped, as are blank texts. Without a `text`, anything starting
        // with '<' is skipped too, which leaves out labels written as markup. With a `text`, the
        // whole raw string must be equal, so a label that merely contains it is not returned.
        for (QWidget* w : shown->findChildren<QWidget*>())
            if (w->isVisible() && w->isEnabled() && !shownText(w).trimmed().isEmpty() &&
                (text.isEmpty() ? !shownText(w).startsWith(u'<') : shownText(w) == text))
                found << w;
        // The name is copied because replace() changes the string in place. "Report a Bug" is
        // saved as readable-Report-a-Bug.png.
        saveScreenshot(shown->window(), QStringLiteral("readable-") + QString(window).replace(u' ', u'-'));
        return found;
    }

private slots:
    // Runs once, before the first test. The configuration takes the status controller as a plain
    // pointer, so the member keeps it alive for as long as the delegate may use it.
    void initTestCase()
    {
        PrivateHome::clearDefaults();
        platform::BundleInfo::setMainForTesting(
            {{"CFBundleShortVersionString", "0.2.5"}, {"CFBundleVersion", "231"}});
        AppDelegateConfiguration configuration;
        configuration.agentControl = std::make_shared<NoAgent>();
        ExtensionStatusController::Dependencies extensions;
        extensions.manager = &m_extensions;
        // An empty device list keeps the cameras of the machine running the test out of the
        // result.
        extensions.listDevices = [] { return std::vector<ExtensionStatusController::CameraDevice>(); };
        m_extensionStatus = std::make_unique<ExtensionStatusController>(extensions);
        configuration.extensionStatus = m_extensionStatus.get();
        m_delegate = std::make_unique<AppDelegate>(std::move(configuration));
    }

    // The windows built by `open` go first, then the delegate. The status controller the delegate
    // points to is left for the destruction of the members, so it outlives it.
    void cleanupTestCase()
    {
        m_composer.reset();
        m_agenda.reset();
        m_bugReport.reset();
        m_delegate.reset();
    }

    // The first column is the key that `open` compares with its branches, so a changed title must
    // be changed in both places. Otherwise no window is opened for the row and it fails.
    void textReadsOnItsWindow_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("text"); // empty: every text the window shows
        // Notes and hints drawn in the placeholder role.
        for (const char* window : {"Set up kestrelon", "HUD Demo — What You See Only You See", "Callout",
                                   "Report a Bug", "kestrelon Updated", "What kestrelon has learned"})
            QTest::newRow(window) << QString::fromUtf8(window) << QString();
        QTest::newRow("bug report sent") << "Report a Bug, sent"
                                         << "Sent — thanks!";
        QTest::newRow("clear all learning") << "What kestrelon has learned"
                                            << "Clear all learning…";
        QTest::newRow("diagnostic ok mark") << DiagnosticWindowController::windowTitle << "\u2713";
        QTest::newRow("diagnostic warning mark") << DiagnosticWindowController::windowTitle << "\u26A0";
        QTest::newRow("agenda remove") << "agenda card"
                                       << "\u2715";
    }
    void textReadsOnItsWindow()
    {
        QFETCH(QString, window);
        QFETCH(QString, text);
        const QList<QWidget*> widgets = open(window, text);
        // Without this an empty list would skip the loop below and the row would pass with nothing
        // measured.
        QVERIFY2(!widgets.isEmpty(), qPrintable(window + QStringLiteral(": nothing shows ") + text));
        for (QWidget* w : widgets) {
            // The widget's full box is measured, so the most common colour is what surrounds the
            // glyphs. The first text that falls short ends the row, and the message names it with
            // both colours and the ratio.
            const Measured m = measure(picture(w, w->rect()));
            QVERIFY2(m.ratio >= BrandPalette::minimumTextContrast,
                     qPrintable(QStringLiteral("\"%1\": %2 on %3, %4:1")
                                    .arg(shownText(w).left(60), m.text.name(), m.background.name())
                                    .arg(m.ratio, 0, 'f', 2)));
        }
    }

    // A tick tells which callout slot is chosen: it reads inside its box.
    void theComposersSlotTicksRead()
    {
        const QList<QWidget*> boxes = open(QStringLiteral("callout composer"), QString());
        int ticked = 0;
        for (QWidget* w : boxes) {
            auto* box = qobject_cast<QCheckBox*>(w);
            if (!box)
                continue;
            // The tick is only drawn in a checked box, so each one is checked before its picture
            // is taken.
            box->setChecked(true);
            QStyleOptionButton option;
            option.initFrom(box);
            // The style decides where the indicator sits. The rectangle is in the check box's own
            // coordinates, as `picture` expects.
            const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
            // Inside the box's border: the tick against the box's fill.
            const Measured m = measure(picture(box, indicator.adjusted(2, 2, -2, -2)));
            QVERIFY2(m.ratio >= BrandPalette::minimumTextContrast,
                     qPrintable(QStringLiteral("%1 tick: %2 on %3, %4:1")
                                    .arg(box->text(), m.text.name(), m.background.name())
                                    .arg(m.ratio, 0, 'f', 2)));
            ++ticked;
        }
        // Fails if the composer showed no check box at all, which the loop would let through.
        QVERIFY(ticked > 0);
    }

    // The wrap-up's empty notes box says what it is for, readably.
    void theWrapUpNotesBoxHasAReadableHint()
    {
        // Called only to open the window; the returned list is not needed, as the notes box is
        // reached through the controller.
        open(QStringLiteral("wrap-up"), QString());
        WrapUpWindow* window = m_delegate->wrapUpWindowController()->window();
        QVERIFY(window);
        // Qt draws the placeholder only while the editor is empty, so notes filled in by the
        // wrap-up have to go first.
        window->setNotes(QString());
        QPlainTextEdit* notes = window->actionItemsView;
        QVERIFY(notes && notes->isVisible());
        QVERIFY(!notes->placeholderText().isEmpty());
        QWidget* viewport = notes->viewport();
        // The viewport leaves out the editor's frame, whose colour could be taken for text. The
        // hint starts at the top, so a strip 40 pixels high is enough.
        const Measured m = measure(picture(viewport, QRect(0, 0, viewport->width(), 40)));
        QVERIFY2(m.ratio >= BrandPalette::minimumTextContrast,
                 qPrintable(QStringLiteral("hint: %1 on %2, %3:1")
                                .arg(m.text.name(), m.background.name())
                                .arg(m.ratio, 0, 'f', 2)));
        saveScreenshot(notes->window(), QStringLiteral("readable-wrap-up-empty-notes"));
    }
};

// Supplies main() with the application object. The moc file is included after it because the class
// with Q_OBJECT is defined in this source file.
QTEST_MAIN(ReadableWindowsTest)
#include "tst_readable_windows.moc"
