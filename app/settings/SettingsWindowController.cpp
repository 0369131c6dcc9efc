#include "SettingsWindowController.h"

#include "BackgroundImageStore.h"
#include "BrandPalette.h"
#include "LearningInsightsWindowController.h"
#include "MLSupervisor.h"
#include "MSGraphAuth.h"
#include "MSGraphConfiguration.h"
#include "MeetingHistoryStore.h"
#include "MeetingStateMonitor.h"
#include "ModelDownloadProgressMonitor.h"
#include "SettingsLog.h"
#include "calendar-store/CalendarStore.h"
#include "camera-device/CameraDeviceClient.h"
#include "core/DetachedWork.h"
#include "core/Paths.h"
#include "core/SystemMemory.h"
#include "media/AudioCapture.h"
#include "panels/FrontWindow.h"
#include "panels/ScreenFit.h"
#include "text/PlainText.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStandardPaths>
#include <QStyle>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>

const platform::Logger& settingsLogger()
{
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("Settings"));
    return logger;
}

namespace {

qint64 installedMemoryMiB()
{
    const std::optional<quint64> total = platform::memory::current().total;
    return total ? qint64(*total >> 20) : 0;
}

// Over the Settings window, which it belongs to, while that shows.
int messageBox(const SettingsAlert& alert, QWidget* settings)
{
    QMessageBox box(settings && settings->isVisible() ? settings : nullptr);
    platform::panels::FrontWindow::track(&box);
    box.setIcon(alert.style == SettingsAlert::Style::warning    ? QMessageBox::Warning
                : alert.style == SettingsAlert::Style::critical ? QMessageBox::Critical
                                                                : QMessageBox::Information);
    box.setText(platform::text::escapedIfMarkup(alert.message));
    box.setInformativeText(platform::text::escapedIfMarkup(alert.informativeText));
    box.setWindowModality(Qt::ApplicationModal);
    std::vector<QAbstractButton*> buttons;
    for (int i = 0; i < alert.buttons.size(); ++i) {
        const bool cancel = alert.buttons[i] == QLatin1String("Cancel");
        const auto role = i == 0
                              ? (alert.destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole)
                          : cancel ? QMessageBox::RejectRole
                                   : QMessageBox::ActionRole;
        QPushButton* button = box.addButton(alert.buttons[i], role);
        if (alert.destructive ? cancel : i == 0)
            box.setDefaultButton(button);
        buttons.push_back(button);
    }
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i])
            return int(i);
    return -1;
}

SettingsWindowController::Services withDefaults(SettingsWindowController::Services s)
{
    if (!s.runInBackground)
        s.runInBackground = [](std::function<void()> work) { platform::runDetached(std::move(work)); };
    if (!s.clock)
        s.clock = &platform::Clock::system();
    if (!s.installedRAMmib)
        s.installedRAMmib = installedMemoryMiB;
    if (!s.availableDiskBytes)
        s.availableDiskBytes = [] { return WhisperModelPreference::availableDiskBytes(); };
    if (!s.audioInputs)
        s.audioInputs = [] {
            std::vector<std::pair<QString, QString>> inputs;
            for (const auto& device : platform::AudioInputBackend::system().inputDevices())
                inputs.emplace_back(device.localizedName, device.uniqueID);
            return inputs;
        };
    if (!s.showLearningInsights)
        s.showLearningInsights = [] { LearningInsightsWindowController::shared().showAndRefresh(); };
    if (!s.pickBackgroundImage)
        s.pickBackgroundImage = [](QWidget* parent) { return BackgroundImageStore::pickAndImport(parent); };
    if (!s.connectOutlook)
        s.connectOutlook =
            [](std::function<void(const SettingsWindowController::Services::OutlookResult&)> done) {
                MSGraphAuth::connect([done](const MSGraphResult<MSGraphTokenBundle>& result) {
                    SettingsWindowController::Services::OutlookResult r;
                    r.ok = result.ok();
                    if (result.error) {
                        r.cancelled = result.error->kind == MSGraphError::Kind::userCancelled;
                        r.error = result.error->description();
                    }
                    done(r);
                });
            };
    if (!s.cancelOutlook)
        s.cancelOutlook = [] { MSGraphAuth::cancelConnect(); };
    if (!s.outlookSignInAvailable)
        s.outlookSignInAvailable = [] { return MSGraphConfiguration::current().signInAvailable(); };
    if (!s.systemCalendarProblem)
        s.systemCalendarProblem = [] {
            QString reason;
            if (platform::CalendarStore::accessStatus(&reason) == platform::CalendarStoreAccess::full)
                return QString();
            return reason.isEmpty() ? QString::fromLatin1(platform::CalendarStore::missingStoreHint) : reason;
        };
    if (!s.openCalendarAccounts) {
        const QString gnomeSettings = QStandardPaths::findExecutable(QStringLiteral("gnome-control-center"));
        if (!gnomeSettings.isEmpty())
            s.openCalendarAccounts = [gnomeSettings] {
                QProcess::startDetached(gnomeSettings, {QStringLiteral("online-accounts")});
            };
    }
    if (s.meetingHistoryDirectory.isEmpty())
        s.meetingHistoryDirectory = MeetingHistoryStore::storageDir();
    // The store knows its folder and holds the lock its appends take.
    if (!s.clearAllMeetingHistory)
        s.clearAllMeetingHistory = [] { return MeetingHistoryStore::clearAllHistory(); };
    return s;
}

} // namespace

QString SettingsWindowController::rawValue(Section section)
{
    switch (section) {
    case Section::general:
        return QStringLiteral("general");
    case Section::apiKeys:
        return QStringLiteral("apiKeys");
    case Section::video:
        return QStringLiteral("video");
    case Section::hud:
        return QStringLiteral("hud");
    case Section::calendar:
        return QStringLiteral("calendar");
    case Section::privacy:
        return QStringLiteral("privacy");
    }
    return {};
}

std::optional<SettingsWindowController::Section>
SettingsWindowController::sectionFromRawValue(const QString& raw)
{
    for (Section section : allSections)
        if (rawValue(section) == raw)
            return section;
    return std::nullopt;
}

QString SettingsWindowController::title(Section section)
{
    switch (section) {
    case Section::general:
        return QStringLiteral("General");
    case Section::apiKeys:
        return QStringLiteral("API Keys");
    case Section::video:
        return QStringLiteral("Video");
    case Section::hud:
        return QStringLiteral("HUD");
    case Section::calendar:
        return QStringLiteral("Calendar");
    case Section::privacy:
        return QStringLiteral("Privacy");
    }
    return {};
}

namespace {

QIcon sectionIcon(SettingsWindowController::Section section)
{
    using S = SettingsWindowController::Section;
    QStyle* style = QApplication::style();
    switch (section) {
    case S::general:
        return QIcon::fromTheme(QStringLiteral("preferences-system"),
                                style->standardIcon(QStyle::SP_FileDialogDetailedView));
    case S::apiKeys:
        return QIcon::fromTheme(QStringLiteral("dialog-password"),
                                style->standardIcon(QStyle::SP_DialogApplyButton));
    case S::video:
        return QIcon::fromTheme(QStringLiteral("camera-web"), style->standardIcon(QStyle::SP_MediaPlay));
    case S::hud:
        return QIcon::fromTheme(QStringLiteral("video-display"), style->standardIcon(QStyle::SP_DesktopIcon));
    case S::calendar:
        return QIcon::fromTheme(QStringLiteral("x-office-calendar"),
                                style->standardIcon(QStyle::SP_FileDialogInfoView));
    case S::privacy:
        return QIcon::fromTheme(QStringLiteral("security-high"), style->standardIcon(QStyle::SP_DirHomeIcon));
    }
    return {};
}

// The icon drawn to fill `size`: themes and styles ship some icons only in small sizes, and a
// toolbar draws those small beside the others.
QIcon filledIcon(const QIcon& icon, QSize size, qreal devicePixelRatio)
{
    QPixmap pixmap = icon.pixmap(size, devicePixelRatio);
    if (pixmap.isNull())
        return icon;
    const QSize device = size * devicePixelRatio;
    if (pixmap.width() < device.width() && pixmap.height() < device.height())
        pixmap = pixmap.scaled(device, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return QIcon(pixmap);
}

} // namespace

SettingsWindowController::SettingsWindowController() : SettingsWindowController(Services{}) {}

SettingsWindowController::SettingsWindowController(Services services, QObject* parent)
    : QObject(parent), m_services(withDefaults(std::move(services)))
{
    m_window = new QMainWindow;
    if (!m_services.presentAlert)
        m_services.presentAlert = [window = QPointer<QWidget>(m_window)](const SettingsAlert& alert) {
            return messageBox(alert, window);
        };
    createControls();
    m_window->setAttribute(Qt::WA_DeleteOnClose, false);
    m_window->setWindowTitle(QStringLiteral("kestrelon Settings"));
    m_window->setObjectName(QStringLiteral("kestrelonSettingsWindow"));
    // Captions and status lines are drawn in the placeholder colour, which styles make too
    // faint to read on the window: the readable secondary text instead.
    QPalette palette = m_window->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        palette.setColor(group, QPalette::PlaceholderText, BrandPalette::secondaryText(palette));
    m_window->setPalette(palette);
    m_window->resize(540, 360);
    m_window->installEventFilter(this);

    // Escape closes it, as it closes the application's other dialogs.
    QObject::connect(new QShortcut(QKeySequence(Qt::Key_Escape), m_window), &QShortcut::activated, m_window,
                     &QWidget::close);

    m_content = new QWidget;
    m_contentLayout = new QVBoxLayout(m_content);
    m_contentLayout->setContentsMargins(0, 0, 0, 0);
    // A section taller than the screen scrolls inside the window.
    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("kestrelonSettingsScroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidget(m_content);
    m_window->setCentralWidget(m_scroll);

    buildToolbar();
    buildUI();
    // Centred at the first size, then the General section's size with the top-left kept.
    if (QScreen* screen = m_window->screen())
        m_window->move(screen->availableGeometry().center() - QPoint(270, 180));
    showSection(Section::general, false);
}

SettingsWindowController::~SettingsWindowController()
{
    *m_alive = false;
    backgroundLivePreviewStop();
    if (m_localAIDownloadMonitor)
        m_localAIDownloadMonitor->stop();
    if (m_whisperDownloadMonitor)
        m_whisperDownloadMonitor->stop();
    delete m_window;
}

void SettingsWindowController::buildToolbar()
{
    m_toolbar = new QToolBar(QStringLiteral("Sections"), m_window);
    m_toolbar->setObjectName(QStringLiteral("kestrelonSettingsToolbar"));
    m_toolbar->setMovable(false);
    m_toolbar->setFloatable(false);
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    m_toolbar->toggleViewAction()->setEnabled(false);
    m_window->setContextMenuPolicy(Qt::NoContextMenu);
    m_sectionActions = new QActionGroup(m_toolbar);
    m_sectionActions->setExclusive(true);
    for (Section section : allSections) {
        QAction* action = m_toolbar->addAction(
            filledIcon(sectionIcon(section), m_toolbar->iconSize(), m_window->devicePixelRatioF()),
            title(section));
        action->setObjectName(rawValue(section));
        action->setData(rawValue(section));
        action->setToolTip(title(section));
        action->setCheckable(true);
        m_sectionActions->addAction(action);
        connect(action, &QAction::triggered, this, [this, action] {
            if (const auto section = sectionFromRawValue(action->data().toString()))
                showSection(*section, true);
        });
    }
    m_window->addToolBar(Qt::TopToolBarArea, m_toolbar);
}

void SettingsWindowController::buildUI()
{
    configureAPIKeyControls();
    configureCheckboxes();
    configureCalendarControls();
    m_sectionViews[Section::general] = buildGeneralSection();
    m_sectionViews[Section::apiKeys] = buildAPIKeysSection();
    m_sectionViews[Section::video] = buildVideoSection();
    m_sectionViews[Section::hud] = buildHUDSection();
    m_sectionViews[Section::calendar] = buildCalendarSection();
    m_sectionViews[Section::privacy] = buildPrivacySection();
    for (auto& [section, view] : m_sectionViews) {
        view->setObjectName(QStringLiteral("section.") + rawValue(section));
        view->setParent(m_content);
        view->hide();
    }
    reloadFromKeychain();
}

QWidget* SettingsWindowController::sectionView(Section section) const
{
    const auto it = m_sectionViews.find(section);
    return it == m_sectionViews.end() ? nullptr : it->second;
}

void SettingsWindowController::showSection(Section section, bool animated)
{
    Q_UNUSED(animated) // the desktop's window manager decides how a resize looks
    m_currentSection = section;
    QWidget* view = sectionView(section);
    if (!view)
        return;
    for (QAction* action : m_sectionActions->actions())
        action->setChecked(action->data().toString() == rawValue(section));
    for (auto& [other, otherView] : m_sectionViews) {
        if (otherView == view)
            continue;
        m_contentLayout->removeWidget(otherView);
        otherView->hide();
    }
    if (m_contentLayout->indexOf(view) < 0)
        m_contentLayout->addWidget(view);
    view->show();
    m_scroll->verticalScrollBar()->setValue(0);

    if (section == Section::video)
        backgroundLivePreviewStart();
    else
        backgroundLivePreviewStop();

    fitWindowToSection();
}

// One size for every section: the largest section's, no taller or wider than the screen's free
// area (a taller section scrolls). The top-left corner stays unless the window would leave the
// screen.
void SettingsWindowController::fitWindowToSection()
{
    QSize content;
    for (auto& [section, view] : m_sectionViews) {
        if (view->layout())
            view->layout()->activate();
        content = content.expandedTo(view->sizeHint());
    }
    m_contentLayout->activate();
    const int scrollBar = m_scroll->verticalScrollBar()->sizeHint().width();
    QSize size(content.width() + scrollBar, content.height() + m_toolbar->sizeHint().height());
    const platform::panels::ScreenFit::Fit fit = platform::panels::ScreenFit::fitted(m_window, size);
    m_window->setFixedSize(fit.size);
    m_window->move(fit.topLeft);
}

void SettingsWindowController::showAndActivate()
{
    reloadFromKeychain();
    platform::panels::FrontWindow::present(m_window);
}

bool SettingsWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window) {
        if (event->type() == QEvent::WindowActivate) {
            reloadFromKeychain();
            if (m_currentSection == Section::video)
                backgroundLivePreviewStart();
        } else if (event->type() == QEvent::Close || event->type() == QEvent::Hide) {
            backgroundLivePreviewStop();
        }
    }
    return QObject::eventFilter(watched, event);
}

QLabel* SettingsWindowController::sectionHeading(const QString& text)
{
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

QLabel* SettingsWindowController::sectionHint(const QString& text)
{
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setFixedWidth(460);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, BrandPalette::secondaryText(palette));
    label->setPalette(palette);
    label->setMinimumHeight(label->heightForWidth(460));
    return label;
}

QWidget* SettingsWindowController::wrapSection(const std::vector<QWidget*>& views)
{
    auto* container = new QWidget;
    auto* stack = new QVBoxLayout(container);
    stack->setContentsMargins(24, 20, 24, 20);
    stack->setSpacing(12);
    for (QWidget* view : views)
        stack->addWidget(view, 0, Qt::AlignLeft);
    stack->addStretch(1);
    return container;
}

void SettingsWindowController::reloadFromKeychain()
{
    reloadKeyRow(QStringLiteral("anthropic"), anthropicField, anthropicStatus, anthropicRemoveBtn);
    reloadKeyRow(QStringLiteral("openai"), openaiField, openaiStatus, openaiRemoveBtn);
    updateSaveButtonState();
    highResCheckbox->setChecked(
        platform::UserDefaults::standard().boolForKey(QStringLiteral("kestrelonPreferHighRes")));
    autoShowHUDCheckbox->setChecked(MeetingPreference::autoShowHUD());
    preMeetingCheckbox->setChecked(
        platform::UserDefaults::standard().boolForKey(QStringLiteral("kestrelonPreMeetingBriefing")));
    const qint64 lead = MeetingPreference::preMeetingLeadMinutes();
    for (std::size_t i = 0; i < preMeetingLeadOptions.size(); ++i)
        if (preMeetingLeadOptions[i] == lead) {
            preMeetingLeadPopup->setCurrentIndex(int(i));
            break;
        }
    aiBriefingCheckbox->setChecked(BriefingPreference::aiBriefingEnabled());
    postMeetingWrapUpCheckbox->setChecked(MeetingPreference::postMeetingWrapUp());
    reloadCalendarSource();
}

void SettingsWindowController::runInBackground(std::function<void()> work)
{
    m_services.runInBackground(std::move(work));
}

MLSupervisor& SettingsWindowController::whisper() const
{
    return m_services.whisper ? *m_services.whisper : MLSupervisor::whisper();
}

MLSupervisor& SettingsWindowController::llama() const
{
    return m_services.llama ? *m_services.llama : MLSupervisor::llama();
}

SegmentedControl::SegmentedControl(const QStringList& labels, QWidget* parent)
    : QWidget(parent), m_group(new QButtonGroup(this))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_group->setExclusive(true);
    for (int i = 0; i < labels.size(); ++i) {
        auto* button = new QPushButton(labels[i]);
        button->setCheckable(true);
        button->setAutoDefault(false);
        m_group->addButton(button, i);
        row->addWidget(button);
    }
    connect(m_group, &QButtonGroup::idClicked, this, &SegmentedControl::activated);
}

int SegmentedControl::selectedSegment() const
{
    return m_group->checkedId();
}

void SegmentedControl::setSelectedSegment(int index)
{
    if (QAbstractButton* button = m_group->button(index))
        button->setChecked(true);
}

int SegmentedControl::segmentCount() const
{
    return int(m_group->buttons().size());
}

QAbstractButton* SegmentedControl::segment(int index) const
{
    return m_group->button(index);
}
