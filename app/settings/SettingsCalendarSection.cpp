#include "CalendarSource.h"
#include "MSGraphTokenStore.h"
#include "RecapAvailabilityStore.h"
#include "SettingsLog.h"
#include "SettingsWindowController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

using platform::NotificationCenter;
using platform::UserDefaults;

namespace {

QWidget* row(const std::vector<QWidget*>& views)
{
    auto* widget = new QWidget;
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    for (QWidget* view : views)
        layout->addWidget(view);
    layout->addStretch(1);
    return widget;
}

// A switch that depends on the one above it: its box sits under the other's title.
QWidget* indented(QCheckBox* checkbox)
{
    auto* widget = new QWidget;
    auto* layout = new QHBoxLayout(widget);
    QStyle* style = checkbox->style();
    layout->setContentsMargins(style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, checkbox) +
                                   style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, checkbox),
                               0, 0, 0);
    layout->addWidget(checkbox);
    return widget;
}

QLabel* caption(const QString& text, bool secondary = true)
{
    auto* label = new QLabel(text);
    if (secondary)
        label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

} // namespace

void SettingsWindowController::configureCalendarControls()
{
    calendarSourceSegmented->setSelectedSegment(CalendarSource::current() == CalendarSource::outlook ? 1 : 0);
    connect(calendarSourceSegmented, &SegmentedControl::activated, this, [this](int index) {
        const CalendarSource::Value source = index == 1 ? CalendarSource::outlook : CalendarSource::apple;
        CalendarSource::setCurrent(source);
        settingsLogger().notice(
            QStringLiteral("Calendar source set to %1").arg(CalendarSource::rawValue(source)));
        reloadCalendarSource();
    });

    for (QPushButton* button : {outlookConnectBtn, outlookDisconnectBtn, outlookCancelBtn})
        button->setAutoDefault(false);
    outlookCancelBtn->hide();
    // A browser tab closed without answering would otherwise leave the sign-in waiting for minutes.
    connect(outlookCancelBtn, &QPushButton::clicked, this, [this] { m_services.cancelOutlook(); });
    connect(outlookConnectBtn, &QPushButton::clicked, this, [this] {
        outlookConnectBtn->setEnabled(false);
        outlookSignInWaiting = true;
        outlookStatusLabel->setText(QStringLiteral("Connecting…"));
        outlookCancelBtn->show();
        std::weak_ptr<bool> alive = m_alive;
        m_services.connectOutlook([this, alive](const Services::OutlookResult& result) {
            if (!alive.lock())
                return;
            outlookSignInWaiting = false;
            outlookCancelBtn->hide();
            if (result.ok) {
                settingsLogger().notice(QStringLiteral("Outlook connected"));
                reloadCalendarSource();
                // The shell rebuilds its provider with the new sign-in, although the source stayed.
                NotificationCenter::defaultCenter().post(kestrelonCalendarSourceChanged);
            } else if (result.cancelled) {
                reloadCalendarSource();
            } else {
                settingsLogger().error(QStringLiteral("Outlook connect failed: %1").arg(result.error));
                m_services.presentAlert({SettingsAlert::Style::warning,
                                         QStringLiteral("Couldn't connect Outlook"),
                                         result.error,
                                         {QStringLiteral("OK")}});
                reloadCalendarSource();
            }
            outlookConnectBtn->setEnabled(true);
        });
    });
    connect(outlookDisconnectBtn, &QPushButton::clicked, this, [this] {
        MSGraphTokenStore::clear();
        settingsLogger().notice(QStringLiteral("Outlook disconnected"));
        reloadCalendarSource();
        NotificationCenter::defaultCenter().post(kestrelonCalendarSourceChanged);
    });
    outlookStatusLabel->setForegroundRole(QPalette::PlaceholderText);
    systemCalendarStatusLabel->setWordWrap(true);
    systemCalendarStatusLabel->setFixedWidth(460);
    systemCalendarStatusLabel->setStyleSheet(QStringLiteral("color: #8a5300;")); // 4.5:1 on a light window
    systemCalendarStatusLabel->hide();
    outlookUnavailableLabel->setWordWrap(true);
    outlookUnavailableLabel->setFixedWidth(460);
    outlookUnavailableLabel->setStyleSheet(QStringLiteral("color: #8a5300;"));
    outlookUnavailableLabel->setMinimumHeight(outlookUnavailableLabel->heightForWidth(460));
    outlookUnavailableLabel->setVisible(!m_services.outlookSignInAvailable());

    for (int minutes : preMeetingLeadOptions)
        preMeetingLeadPopup->addItem(QStringLiteral("%1 min").arg(minutes), minutes);
    const qint64 lead = MeetingPreference::preMeetingLeadMinutes();
    const int leadIndex = preMeetingLeadPopup->findData(int(lead));
    preMeetingLeadPopup->setCurrentIndex(leadIndex < 0 ? 0 : leadIndex);
    connect(preMeetingLeadPopup, &QComboBox::activated, this, [this] {
        bool ok = false;
        const int minutes = preMeetingLeadPopup->currentData().toInt(&ok);
        if (!ok)
            return;
        MeetingPreference::setPreMeetingLeadMinutes(minutes);
        settingsLogger().notice(QStringLiteral("Pre-meeting lead time set to %1 min").arg(minutes));
    });

    // The HUD page's archive choices.
    actionItemArchivePopup->addItem(QStringLiteral("After 7 days"), 604800.0);
    actionItemArchivePopup->addItem(QStringLiteral("After 30 days"), 2592000.0);
    actionItemArchivePopup->addItem(QStringLiteral("Never"), 0.0);
    const double archive = MeetingPreference::actionItemArchiveWindowSeconds();
    int archiveIndex = 0;
    for (int i = 0; i < actionItemArchivePopup->count(); ++i)
        if (actionItemArchivePopup->itemData(i).toDouble() == archive)
            archiveIndex = i;
    actionItemArchivePopup->setCurrentIndex(archiveIndex);
    connect(actionItemArchivePopup, &QComboBox::activated, this, [this] {
        bool ok = false;
        const double seconds = actionItemArchivePopup->currentData().toDouble(&ok);
        if (!ok)
            return;
        MeetingPreference::setActionItemArchiveWindowSeconds(seconds);
        settingsLogger().notice(QStringLiteral("Action-item archive window set to %1s").arg(qint64(seconds)));
    });
}

QWidget* SettingsWindowController::buildCalendarSection()
{
    outlookConnectRow = row({outlookConnectBtn, outlookDisconnectBtn, outlookCancelBtn, outlookStatusLabel});
    outlookConnectRow->setObjectName(QStringLiteral("outlookConnectRow"));

    calendarAccountsBtn = new QPushButton(QStringLiteral("Open online accounts settings →"));
    calendarAccountsBtn->setAutoDefault(false);
    if (m_services.openCalendarAccounts)
        connect(calendarAccountsBtn, &QPushButton::clicked, this,
                [this] { m_services.openCalendarAccounts(); });
    else
        calendarAccountsBtn->hide(); // no desktop settings for accounts here

    // Whether the system calendar can be read is asked off the main thread.
    std::weak_ptr<bool> alive = m_alive;
    QPointer<QLabel> label = systemCalendarStatusLabel;
    auto problem = m_services.systemCalendarProblem;
    auto fit = [this] {
        if (m_currentSection == Section::calendar && sectionView(Section::calendar))
            fitWindowToSection();
    };
    runInBackground([problem, alive, label, fit] {
        const QString text = problem ? problem() : QString();
        QMetaObject::invokeMethod(
            label,
            [label, text, alive, fit] {
                if (!alive.lock() || !label)
                    return;
                label->setText(text);
                label->setMinimumHeight(text.isEmpty() ? 0 : label->heightForWidth(460));
                label->setVisible(!text.isEmpty() && CalendarSource::current() == CalendarSource::apple);
                fit();
            },
            Qt::QueuedConnection);
    });

    return wrapSection({
        sectionHeading(QStringLiteral("Calendar")),
        row({caption(QStringLiteral("Source:")), calendarSourceSegmented}),
        outlookUnavailableLabel,
        sectionHint(QStringLiteral(
            "System Calendar reads the calendars of your desktop (Evolution Data Server: GNOME Calendar, "
            "Evolution and the Google / Exchange / Office 365 / CalDAV accounts added in Online Accounts) — "
            "works "
            "for most users without any extra setup. Outlook connects to Microsoft 365 / Outlook.com "
            "directly "
            "via Microsoft Graph for users whose work calendar isn't synced to the desktop.")),
        systemCalendarStatusLabel,
        outlookConnectRow,
        preMeetingCheckbox,
        row({caption(QStringLiteral("Lead time:")), preMeetingLeadPopup}),
        sectionHint(QStringLiteral("Watch your calendar for events that have a Zoom / Teams / Meet / Webex / "
                                   "etc. link. From the lead time before one starts, the HUD's control pill "
                                   "shows with a briefing button for it (also under Pre-meeting briefing in "
                                   "the tray menu). Off by default.")),
        calendarAccountsBtn,
        indented(aiBriefingCheckbox),
        sectionHint(QStringLiteral(
            "When you open a briefing, draft it with AI using your AI Assistant's configured provider + key. "
            "The invite contents (title, notes, location, attendees) are sent to that provider via your BYOK "
            "API key — that's a real privacy boundary, so it's separately opt-in. Off: the briefing lists "
            "attendees, past meetings and links from your calendar alone.")),
        postMeetingWrapUpCheckbox,
        sectionHint(
            QStringLiteral("After a calendar-backed meeting ends, your wrap-up waits on the pill (and under "
                           "\"Recap last meeting\" in the menu) for %1 minutes: the meeting title, "
                           "attendees, and a quick action-items capture box. Open it while the call is "
                           "fresh. On by default; only for events you joined that have a calendar entry.")
                .arg(std::chrono::duration_cast<std::chrono::minutes>(RecapAvailabilityStore::autoClearAfter)
                         .count())),
        row({caption(QStringLiteral("Send wrap-ups via:"), false), wrapUpComposeMethodPopup}),
        sectionHint(QStringLiteral(
            "How the wrap-up's Send-to-attendees button hands off the composed email. \"Default mail app\" "
            "uses "
            "the desktop's mailto handler — works for Thunderbird, Evolution and any app registered there. "
            "\"Outlook on the web\" opens the Outlook web compose page in your browser — reliable for "
            "Outlook "
            "users whose mailto handler isn't wired up. \"Copy to clipboard\" copies the To/Subject/Body "
            "into the "
            "clipboard so you can paste into anything.")),
    });
}

void SettingsWindowController::reloadCalendarSource()
{
    const bool outlook = CalendarSource::current() == CalendarSource::outlook;
    calendarSourceSegmented->setSelectedSegment(outlook ? 1 : 0);
    if (outlookConnectRow)
        outlookConnectRow->setVisible(outlook);
    const std::optional<MSGraphTokenBundle> bundle = MSGraphTokenStore::load();
    outlookConnectBtn->setVisible(outlook && !bundle);
    outlookDisconnectBtn->setVisible(outlook && bundle);
    // Without a client id Outlook is not offered; a source chosen earlier can still be left.
    const bool signInAvailable = m_services.outlookSignInAvailable();
    calendarSourceSegmented->segment(1)->setEnabled(signInAvailable || outlook);
    calendarSourceSegmented->segment(1)->setToolTip(signInAvailable ? QString()
                                                                    : outlookUnavailableLabel->text());
    outlookConnectBtn->setEnabled(signInAvailable && !outlookSignInWaiting);
    outlookStatusLabel->setText(!outlook               ? QString()
                                : outlookSignInWaiting ? QStringLiteral("Connecting…")
                                : !signInAvailable     ? QStringLiteral("Not available in this build")
                                : !bundle              ? QStringLiteral("Not connected")
                                          : QStringLiteral("Connected as ") + bundle->account.email);
    systemCalendarStatusLabel->setVisible(!outlook && !systemCalendarStatusLabel->text().isEmpty());
    if (m_currentSection == Section::calendar && sectionView(Section::calendar))
        fitWindowToSection();
}
