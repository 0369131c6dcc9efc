#include "OnboardingWindowController.h"

#include "AppEnvironment.h"
#include "BrandPalette.h"
#include "DeskModePreference.h"
#include "ExtensionStatusController.h"
#include "camera-device/CameraExtensionProvider.h"
#include "camera-device/LoopbackOutput.h"
#include "core/BundleInfo.h"
#include "core/Logger.h"
#include "core/SerialQueue.h"
#include "core/UserDefaults.h"
#include "graphics/FontTable.h"
#include "panels/FrontWindow.h"
#include "panels/ScreenFit.h"
#include "services/SystemExtensions.h"
#include "text/PlainText.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("Onboarding"));

const QString kCameraName = QStringLiteral("\"kestrelon Virtual Camera\"");

// What the page adds to the command: the verdict's advice (what can stop the install commands, as the
// Diagnostic window and the README say it), and where to keep the module loaded across reboots in
// short (the Diagnostic window gives those commands whole; the page has no room).
QString setUpDetail(const LoopbackCheck::Verdict& v, bool persist = true)
{
    QStringList parts;
    if (v.kind == LoopbackCheck::Verdict::Kind::moduleMissing)
        parts << LoopbackCheck::installCaveats(/*brief*/ true);
    else if (!v.detail.isEmpty())
        parts << v.detail;
    if (persist && !v.persist.isEmpty())
        parts << QStringLiteral(
            "At every start: list it in /etc/modules-load.d/, its options in /etc/modprobe.d/.");
    return parts.join(u' ');
}

QFont systemFont(double size, QFont::Weight weight = QFont::Normal)
{
    QFont font(QString::fromLatin1(platform::FontTable::systemFamily));
    font.setPixelSize(int(size + 0.5));
    font.setWeight(weight);
    return font;
}

QLabel* label(double size, QFont::Weight weight = QFont::Normal)
{
    auto* l = new QLabel;
    l->setTextFormat(Qt::PlainText);
    l->setFont(systemFont(size, weight));
    return l;
}

// A wrapping label placed by alignment gets its plain size hint, a line or two short: make room
// for every line of the text at the label's width.
void setWrappedText(QLabel* l, const QString& text)
{
    l->setText(text);
    l->setMinimumHeight(text.isEmpty() ? 0 : l->heightForWidth(l->width()));
}

void setSecondaryColour(QLabel* l)
{
    l->setForegroundRole(QPalette::PlaceholderText);
}

// The few status and badge symbols, drawn as simple vector glyphs in a size × size box.
void drawSymbol(QPainter& p, const QString& name, const QRectF& box, const QColor& colour)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double s = box.width();
    const QRectF inner = box.adjusted(s * 0.08, s * 0.08, -s * 0.08, -s * 0.08);
    QPen pen(colour, std::max(1.2, s * 0.09), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    if (name == QLatin1String("circle")) {
        p.setPen(pen);
        p.drawEllipse(inner);
    } else if (name == QLatin1String("circle.dotted")) {
        pen.setStyle(Qt::DotLine);
        pen.setWidthF(std::max(1.6, s * 0.12));
        p.setPen(pen);
        p.drawEllipse(inner);
    } else if (name == QLatin1String("checkmark.circle.fill")) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(inner);
        QPainterPath check;
        check.moveTo(inner.left() + inner.width() * 0.27, inner.top() + inner.height() * 0.52);
        check.lineTo(inner.left() + inner.width() * 0.44, inner.top() + inner.height() * 0.69);
        check.lineTo(inner.left() + inner.width() * 0.74, inner.top() + inner.height() * 0.34);
        p.setPen(QPen(Qt::white, std::max(1.5, s * 0.11), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(check);
    } else if (name == QLatin1String("exclamationmark.triangle.fill")) {
        QPainterPath triangle;
        triangle.moveTo(inner.center().x(), inner.top());
        triangle.lineTo(inner.right(), inner.bottom());
        triangle.lineTo(inner.left(), inner.bottom());
        triangle.closeSubpath();
        p.setPen(QPen(colour, s * 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(colour);
        p.drawPath(triangle);
        p.setPen(QPen(Qt::white, std::max(1.4, s * 0.1), Qt::SolidLine, Qt::RoundCap));
        const double x = inner.center().x();
        p.drawLine(QPointF(x, inner.top() + inner.height() * 0.38),
                   QPointF(x, inner.top() + inner.height() * 0.68));
        p.drawPoint(QPointF(x, inner.top() + inner.height() * 0.84));
    } else if (name == QLatin1String("bell.badge.fill")) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        QPainterPath bell;
        const double l = inner.left(), t = inner.top(), w = inner.width(), h = inner.height();
        bell.moveTo(l + w * 0.5, t + h * 0.1);
        bell.cubicTo(l + w * 0.22, t + h * 0.1, l + w * 0.22, t + h * 0.38, l + w * 0.2, t + h * 0.62);
        bell.lineTo(l + w * 0.08, t + h * 0.76);
        bell.lineTo(l + w * 0.92, t + h * 0.76);
        bell.lineTo(l + w * 0.8, t + h * 0.62);
        bell.cubicTo(l + w * 0.78, t + h * 0.38, l + w * 0.78, t + h * 0.1, l + w * 0.5, t + h * 0.1);
        p.drawPath(bell);
        p.drawEllipse(QPointF(l + w * 0.5, t + h * 0.86), w * 0.1, h * 0.08);
        p.drawEllipse(QPointF(l + w * 0.84, t + h * 0.16), w * 0.13, h * 0.13); // the badge
    } else if (name == QLatin1String("arrow.counterclockwise")) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        const QRectF ring = inner.adjusted(s * 0.06, s * 0.06, -s * 0.06, -s * 0.06);
        p.drawArc(ring, 100 * 16, 290 * 16);
        // The arrow head at the arc's start (top, pointing left).
        const QPointF tip(ring.center().x() - ring.width() * 0.05, ring.top());
        p.setBrush(colour);
        p.setPen(Qt::NoPen);
        QPainterPath head;
        head.moveTo(tip + QPointF(-s * 0.18, 0));
        head.lineTo(tip + QPointF(s * 0.08, -s * 0.16));
        head.lineTo(tip + QPointF(s * 0.08, s * 0.16));
        head.closeSubpath();
        p.drawPath(head);
    }
    p.restore();
}

QPixmap symbolPixmap(const QString& name, int size, const QColor& colour)
{
    const double ratio = 2.0;
    QPixmap pixmap(int(size * ratio), int(size * ratio));
    pixmap.fill(Qt::transparent);
    pixmap.setDevicePixelRatio(ratio);
    QPainter p(&pixmap);
    drawSymbol(p, name, QRectF(0, 0, size, size), colour);
    return pixmap;
}

const QColor kTertiary(0, 0, 0, 66);
const QColor kAccent(0x00, 0x7A, 0xFF);
const QColor kGreen(0x34, 0xC7, 0x59);
const QColor kOrange(0xFF, 0x95, 0x00);

} // namespace

// MARK: - Step rows

StepRowView::StepRowView(const QString& title)
{
    icon = new QLabel;
    icon->setFixedSize(18, 18);
    titleLabel = label(13, QFont::Medium);
    titleLabel->setText(title);
    detailLabel = label(11);
    setSecondaryColour(detailLabel);
    detailLabel->setWordWrap(true);
    detailLabel->setFixedWidth(440);
    detailLabel->setVisible(false);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->setContentsMargins(0, 0, 0, 0);
    text->addWidget(titleLabel);
    text->addWidget(detailLabel);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addLayout(text, 1);
    apply(Status::pending);
}

void StepRowView::apply(Status status, const QString& hint)
{
    m_status = status;
    QString symbol, accessibility;
    QColor tint;
    bool secondaryTitle = false;
    switch (status) {
    case Status::pending:
        symbol = QStringLiteral("circle");
        accessibility = QStringLiteral("Pending");
        tint = kTertiary;
        secondaryTitle = true;
        detailLabel->setVisible(false);
        break;
    case Status::inProgress:
        symbol = QStringLiteral("circle.dotted");
        accessibility = QStringLiteral("In progress");
        tint = kAccent;
        setWrappedText(detailLabel, hint);
        detailLabel->setVisible(!hint.isEmpty());
        break;
    case Status::done:
        symbol = QStringLiteral("checkmark.circle.fill");
        accessibility = QStringLiteral("Done");
        tint = kGreen;
        detailLabel->setVisible(false);
        break;
    case Status::needsAttention:
        symbol = QStringLiteral("exclamationmark.triangle.fill");
        accessibility = QStringLiteral("Needs attention");
        tint = kOrange;
        setWrappedText(detailLabel, hint);
        detailLabel->setVisible(true);
        break;
    }
    icon->setPixmap(symbolPixmap(symbol, 16, tint));
    icon->setAccessibleName(accessibility);
    titleLabel->setForegroundRole(secondaryTitle ? QPalette::PlaceholderText : QPalette::WindowText);
}

// MARK: - Control HUD tour

ControlHUDBadgeView::ControlHUDBadgeView(const QString& name) : symbolName(name)
{
    setFixedSize(48, 48);
}

void ControlHUDBadgeView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
    QColor fill = BrandPalette::brandAmber();
    fill.setAlphaF(0.16);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(ring);
    p.setPen(QPen(BrandPalette::brandAmber(), 2.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(ring);
    const double size = 24;
    drawSymbol(p, symbolName, QRectF(width() / 2.0 - size / 2, height() / 2.0 - size / 2, size, size),
               BrandPalette::brandAmber());
}

ControlHUDTourView::ControlHUDTourView()
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 8, 0, 8);
    stack->setSpacing(14);
    stack->addWidget(
        makeRow(QStringLiteral("bell.badge.fill"), QStringLiteral("Brief"),
                QStringLiteral("Lights up amber a few minutes before each meeting. Click to see the "
                               "briefing — attendees, agenda, and what was discussed last time.")));
    stack->addWidget(
        makeRow(QStringLiteral("arrow.counterclockwise"), QStringLiteral("Recap"),
                QStringLiteral("Lights up amber when a meeting ends. Click to replay the wrap-up — "
                               "action items, transcript, and a quick summary.")));
}

QWidget* ControlHUDTourView::makeRow(const QString& symbol, const QString& title, const QString& subtitle)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    layout->addWidget(new ControlHUDBadgeView(symbol), 0, Qt::AlignVCenter);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    QLabel* titleLabel = label(13, QFont::DemiBold);
    titleLabel->setText(title);
    QLabel* subtitleLabel = label(12);
    setSecondaryColour(subtitleLabel);
    subtitleLabel->setWordWrap(true);
    subtitleLabel->setFixedWidth(420);
    subtitleLabel->setText(subtitle);
    text->addWidget(titleLabel);
    text->addWidget(subtitleLabel);
    layout->addLayout(text, 1);
    return row;
}

// MARK: - Controller

std::optional<OnboardingWindowController::Step> OnboardingWindowController::stepFromRawValue(int raw)
{
    if (raw < 0 || raw > 3)
        return std::nullopt;
    return Step(raw);
}

QString OnboardingWindowController::rowTitle(Step step)
{
    switch (step) {
    case Step::install:
        return QStringLiteral("Install camera extension");
    case Step::approve:
        return QStringLiteral("Let the camera extension run");
    case Step::cameraPermission:
        return QStringLiteral("Allow camera access");
    case Step::verify:
        return QStringLiteral("Verify virtual camera");
    }
    return {};
}

OnboardingWindowController::OnboardingWindowController() : OnboardingWindowController(Services{}) {}

OnboardingWindowController::OnboardingWindowController(Services services, QObject* parent)
    : QObject(parent), m_services(std::move(services))
{
    Services& s = m_services;
    if (!s.cameraAuthorizationStatus)
        s.cameraAuthorizationStatus = [] { return platform::cameraAuthorizationStatus(); };
    if (!s.requestCameraAccess)
        s.requestCameraAccess = [](std::function<void(bool)> answer) {
            platform::requestCameraAccess(answer);
        };
    if (!s.requestExtensionActivation)
        s.requestExtensionActivation = [] {};
    if (!s.clock)
        s.clock = &platform::Clock::system();
    if (!s.terminate)
        s.terminate = [] { QCoreApplication::quit(); };
    if (!s.openURL)
        s.openURL = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    if (!s.presentAlert)
        s.presentAlert = [](const QString& message, const QString& informative, const QStringList& buttons) {
            QMessageBox box;
            box.setIcon(QMessageBox::Warning);
            box.setText(platform::text::escapedIfMarkup(message));
            box.setInformativeText(platform::text::escapedIfMarkup(informative));
            std::vector<QAbstractButton*> added;
            for (int i = 0; i < buttons.size(); ++i)
                added.push_back(
                    box.addButton(buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
            if (!added.empty())
                box.setDefaultButton(static_cast<QPushButton*>(added.front()));
            box.exec();
            for (std::size_t i = 0; i < added.size(); ++i)
                if (box.clickedButton() == added[i])
                    return int(i);
            return -1;
        };
    if (!s.openCameraPreview)
        s.openCameraPreview = [] { return false; };
    if (!s.loopback)
        s.loopback = [] { return LoopbackCheck::currentFacts(std::chrono::milliseconds(250)); };
    m_loopbackQueue = std::make_unique<platform::SerialQueue>(
        QStringLiteral("com.kestrelon.app.OnboardingWindowController.loopback"));
    if (!s.copyToClipboard)
        s.copyToClipboard = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };
    if (!s.extensionProgramFolder)
        s.extensionProgramFolder = [this] {
            const auto dirs = platform::SystemExtensionDirectories::standard();
            const auto registered = platform::systemextensions::registered(
                ExtensionStatusController::cameraExtensionIdentifier, dirs);
            return registered && !registered->program.isEmpty()
                       ? QFileInfo(registered->program).absolutePath()
                       : dirs.programs;
        };

    m_window = new QDialog(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                        Qt::WindowMinimizeButtonHint);
    m_window->setWindowTitle(QStringLiteral("Set up kestrelon"));
    m_window->setModal(false);
    m_window->setFixedSize(540, kLeastHeight);
    m_window->installEventFilter(this);
    cameraAuthStatus = s.cameraAuthorizationStatus();
    buildUI();
}

void OnboardingWindowController::relayout()
{
    // Laid out now, not at the next turn of the event loop, so the page never shows half-updated.
    if (!m_window || !m_window->layout())
        return;
    // As tall as the page needs, so it scrolls only where the screen leaves less.
    QLayout* window = m_window->layout();
    if (m_page && m_page->layout()) {
        m_page->layout()->invalidate();
        m_page->layout()->activate();
    }
    const int buttons = window->count() > 1 ? window->itemAt(1)->sizeHint().height() : 0;
    const int page =
        m_page && m_page->layout()
            ? std::max(m_page->layout()->totalHeightForWidth(m_window->width()), m_page->sizeHint().height())
            : 0;
    m_window->setFixedHeight(std::max(kLeastHeight, page + window->spacing() + buttons));
    platform::panels::ScreenFit::fitOnScreen(m_window);
    window->activate();
}

OnboardingWindowController::~OnboardingWindowController()
{
    // Gone while open: the polling it started goes with it.
    if (m_statusObserver.isActive())
        status().stopPolling();
    teardownObservers();
    if (m_window) {
        m_window->removeEventFilter(this);
        delete m_window;
    }
}

ExtensionStatusController& OnboardingWindowController::status() const
{
    return m_services.extensionStatus ? *m_services.extensionStatus : ExtensionStatusController::shared();
}

void OnboardingWindowController::buildUI()
{
    titleLabel = label(20, QFont::DemiBold);
    titleLabel->setText(QStringLiteral("Set up kestrelon"));
    subtitleLabel = label(12);
    setSecondaryColour(subtitleLabel);
    subtitleLabel->setWordWrap(true);
    subtitleLabel->setFixedWidth(480);
    setWrappedText(subtitleLabel,
                   QStringLiteral("kestrelon needs to install and start its camera extension before it "
                                  "can appear in Zoom, Teams, or your browser."));

    stepsStack = new QWidget;
    auto* steps = new QVBoxLayout(stepsStack);
    steps->setContentsMargins(0, 0, 0, 0);
    steps->setSpacing(14);
    for (int raw = 0; raw <= 3; ++raw) {
        const Step step = *stepFromRawValue(raw);
        auto* row = new StepRowView(rowTitle(step));
        rowViews[step] = row;
        steps->addWidget(row, 0, Qt::AlignLeft);
    }

    controlHUDTourView = new ControlHUDTourView;
    controlHUDTourView->setVisible(false);

    detailLabel = label(11);
    setSecondaryColour(detailLabel);
    detailLabel->setWordWrap(true);
    detailLabel->setFixedWidth(480);

    // The command to load v4l2loopback: selectable in the field, or copied whole by the button.
    commandField = new QLabel(loopbackCommand());
    commandField->setTextFormat(Qt::PlainText);
    commandField->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    commandField->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    commandField->setWordWrap(true);
    commandField->setFrameShape(QFrame::StyledPanel);
    commandField->setBackgroundRole(QPalette::Base);
    commandField->setAutoFillBackground(true);
    commandField->setMargin(4);
    commandField->setFixedWidth(400);
    commandField->setMinimumHeight(commandField->heightForWidth(400));
    copyCommandButton = new QPushButton(QStringLiteral("Copy"));
    copyCommandButton->setAutoDefault(false);
    connect(copyCommandButton, &QPushButton::clicked, this, [this] {
        m_services.copyToClipboard(commandField->text());
        copyCommandButton->setText(QStringLiteral("Copied"));
    });
    commandRow = new QWidget;
    commandRow->setFixedWidth(480);
    auto* command = new QHBoxLayout(commandRow);
    command->setContentsMargins(0, 0, 0, 0);
    command->setSpacing(8);
    command->addWidget(commandField, 0, Qt::AlignTop);
    command->addWidget(copyCommandButton, 0, Qt::AlignTop);
    command->addStretch(1);
    commandRow->setVisible(false);

    primaryButton = new QPushButton;
    primaryButton->setAutoDefault(false);
    primaryButton->setDefault(true); // Return
    secondaryButton = new QPushButton;
    secondaryButton->setAutoDefault(false);
    connect(primaryButton, &QPushButton::clicked, this, &OnboardingWindowController::primaryButtonTapped);
    connect(secondaryButton, &QPushButton::clicked, this, &OnboardingWindowController::secondaryButtonTapped);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch(1);
    buttons->addWidget(secondaryButton);
    buttons->addWidget(primaryButton);

    // The page scrolls above the buttons where the screen leaves the window less than its height.
    auto* page = new QWidget;
    m_page = page;
    QScrollArea* scroll = platform::panels::ScreenFit::verticalScroller(page);
    auto* content = new QVBoxLayout(page);
    content->setContentsMargins(24, 24, 24, 0);
    content->setSpacing(18);
    content->addWidget(titleLabel, 0, Qt::AlignLeft);
    content->addWidget(subtitleLabel, 0, Qt::AlignLeft);
    content->addWidget(stepsStack, 0, Qt::AlignLeft);
    content->addWidget(controlHUDTourView, 0, Qt::AlignLeft);
    content->addWidget(detailLabel, 0, Qt::AlignLeft);
    content->addWidget(commandRow, 0, Qt::AlignLeft);
    checkedLabel = label(11);
    checkedLabel->setWordWrap(true);
    checkedLabel->setFixedWidth(480);
    checkedLabel->setVisible(false);
    content->addWidget(checkedLabel, 0, Qt::AlignLeft);
    content->addStretch(1);
    buttons->setContentsMargins(24, 0, 24, 20);
    auto* window = new QVBoxLayout(m_window);
    window->setContentsMargins(0, 0, 0, 0);
    window->setSpacing(18);
    window->addWidget(scroll, 1);
    window->addLayout(buttons);
}

void OnboardingWindowController::showAndActivate()
{
    QPointer<OnboardingWindowController> self(this);
    if (!m_statusObserver.isActive())
        m_statusObserver = platform::NotificationCenter::defaultCenter().addObserver(
            kestrelonExtensionStatusChanged, [self](const platform::Notification&) {
                if (self)
                    self->updateUI();
            });
    if (!m_becomeActiveObserver)
        m_becomeActiveObserver = connect(qApp, &QGuiApplication::applicationStateChanged, this,
                                         [this](Qt::ApplicationState state) {
                                             if (state != Qt::ApplicationActive)
                                                 return;
                                             cameraAuthStatus = m_services.cameraAuthorizationStatus();
                                             // A changed state re-renders through the notification.
                                             status().refreshFromProperties();
                                         });
    status().startPolling(pollInterval);
    cameraAuthStatus = m_services.cameraAuthorizationStatus();
    updateUI();
    // Set-up is what the user has to do first: in front of our floating panels and, while it is
    // open, also of a meeting application's window.
    platform::panels::FrontWindow::setStaysInFrontOfOtherPrograms(m_window);
    platform::panels::FrontWindow::present(m_window);
}

void OnboardingWindowController::updateUI()
{
    const ExtensionState state = status().state();
    using S = StepRowView::Status;
    const bool cameraOK = cameraAuthStatus == platform::CameraAuthorizationStatus::Authorized;
    if (state.is(ExtensionState::Case::activated))
        checkLoopback();
    StepRowView* install = rowViews[Step::install];
    StepRowView* approve = rowViews[Step::approve];
    StepRowView* camera = rowViews[Step::cameraPermission];
    StepRowView* verify = rowViews[Step::verify];
    switch (state.kind) {
    case ExtensionState::Case::unknown:
    case ExtensionState::Case::notInstalled:
        install->apply(S::inProgress);
        approve->apply(S::pending);
        camera->apply(S::pending);
        verify->apply(S::pending);
        break;
    case ExtensionState::Case::waitingForUserApproval:
        install->apply(S::done);
        approve->apply(S::inProgress);
        camera->apply(S::pending);
        verify->apply(S::pending);
        break;
    case ExtensionState::Case::willCompleteAfterReboot:
        install->apply(S::done);
        approve->apply(S::needsAttention, QStringLiteral("Restart required"));
        camera->apply(S::pending);
        verify->apply(S::pending);
        break;
    case ExtensionState::Case::failed:
        install->apply(S::needsAttention, state.reason);
        approve->apply(S::pending);
        camera->apply(S::pending);
        verify->apply(S::pending);
        break;
    case ExtensionState::Case::activated:
        install->apply(S::done);
        approve->apply(S::done);
        switch (cameraAuthStatus) {
        case platform::CameraAuthorizationStatus::NotDetermined:
            camera->apply(S::inProgress);
            break;
        case platform::CameraAuthorizationStatus::Authorized:
            camera->apply(S::done);
            break;
        case platform::CameraAuthorizationStatus::Restricted:
        case platform::CameraAuthorizationStatus::Denied:
            camera->apply(
                S::needsAttention,
                QStringLiteral("No camera opens for your user — check that your account may use video "
                               "devices"));
            break;
        }
        if (state.framesFlowing && !m_loopbackKnown)
            verify->apply(S::inProgress, QStringLiteral("Checking what meeting apps see…"));
        else if (state.framesFlowing && !meetingAppsSeeTheCamera())
            verify->apply(S::needsAttention, QStringLiteral("Meeting apps can't see the camera yet"));
        else if (state.framesFlowing)
            verify->apply(S::done);
        else if (state.deviceVisible && meetingAppsSeeTheCamera())
            verify->apply(
                S::inProgress,
                QStringLiteral("Open the preview, Zoom, or Teams and pick kestrelon Virtual Camera."));
        else if (state.deviceVisible)
            // Meeting applications cannot see it yet: only our own preview can.
            verify->apply(S::inProgress,
                          QStringLiteral("Open the preview to watch kestrelon Virtual Camera."));
        else if (!platform::CameraExtensionProvider::socketPathProblem().isEmpty())
            verify->apply(S::needsAttention, QStringLiteral("The runtime folder's path is too long"));
        else if (cameraOK)
            verify->apply(S::inProgress,
                          QStringLiteral("kestrelon is starting the camera — usually a few seconds."));
        else
            verify->apply(S::pending);
        break;
    }
    applyHeader(state, cameraOK);
    // The result of the last "Check Again" stays while its page does.
    const bool checked = !m_checkedText.isEmpty() && titleLabel->text() == m_checkedTitle;
    setWrappedText(checkedLabel, checked ? m_checkedText : QString());
    checkedLabel->setVisible(checked);
    relayout();
}

void OnboardingWindowController::noteCheck(const QString& result)
{
    m_checkedTitle = titleLabel->text();
    m_checkedText = QStringLiteral("Checked at %1: %2")
                        .arg(m_services.clock->now().toLocalTime().toString(QStringLiteral("HH:mm")), result);
}

void OnboardingWindowController::checkLoopback(bool now, bool note)
{
    if (m_loopbackCheckRunning) {
        // One at a time; the one asked for meanwhile follows it.
        if (now)
            m_loopbackCheckAgain = note || m_loopbackCheckAgain.value_or(false);
        return;
    }
    const auto at = m_services.clock->uptime();
    if (!now && m_loopbackCheckedAt >= std::chrono::milliseconds(0) &&
        at - m_loopbackCheckedAt < pollInterval)
        return;
    m_loopbackCheckRunning = true;
    // It opens every video device and waits for the camera service: never on the GUI thread.
    QPointer<OnboardingWindowController> self(this);
    m_loopbackQueue->async([self, fetch = m_services.loopback, note] {
        const LoopbackCheck::Facts facts = fetch();
        platform::MainQueue::async([self, facts, note] {
            if (self)
                self->loopbackCheckFinished(facts, note);
        });
    });
}

void OnboardingWindowController::loopbackCheckFinished(const LoopbackCheck::Facts& facts, bool note)
{
    m_loopbackCheckRunning = false;
    m_loopbackCheckedAt = m_services.clock->uptime();
    m_loopback = LoopbackCheck::judge(facts);
    m_loopbackKnown = true;
    if (note) {
        const bool seen = meetingAppsSeeTheCamera();
        logger.notice(seen ? QStringLiteral("Set-up: meeting apps see the camera")
                           : QStringLiteral("Set-up: meeting apps can't see the camera yet"));
        // Said on the page that asked, which is the one shown until the answer has been rendered.
        noteCheck(seen
                      ? QStringLiteral("meeting apps see \"%1\" (%2).").arg(m_loopback.label, m_loopback.node)
                      : m_loopback.summary);
    }
    if (const auto again = std::exchange(m_loopbackCheckAgain, std::nullopt))
        checkLoopback(true, *again);
    if (m_window && m_window->isVisible())
        updateUI();
}

void OnboardingWindowController::applyHeader(const ExtensionState& extState, bool cameraOK)
{
    controlHUDTourView->setVisible(false);
    stepsStack->setVisible(true);
    commandRow->setVisible(false);
    copyCommandButton->setText(QStringLiteral("Copy"));
    m_onLoopbackPage = false;
    secondaryActsAsTryDeskMode = false;
    const auto page = [this](const QString& title, const QString& subtitle, const QString& detail,
                             const QString& primary, const QString& secondary) {
        titleLabel->setText(title);
        setWrappedText(subtitleLabel, subtitle);
        setWrappedText(detailLabel, detail);
        primaryButton->setText(primary);
        secondaryButton->setText(secondary);
        secondaryButton->setVisible(!secondary.isEmpty());
    };
    const QString setUp = QStringLiteral("Set up kestrelon");
    const QString quit = QStringLiteral("Quit");
    switch (extState.kind) {
    case ExtensionState::Case::unknown:
        page(setUp, QStringLiteral("Checking the camera extension…"), {}, quit, {});
        return;
    case ExtensionState::Case::notInstalled:
        page(setUp,
             QStringLiteral(
                 "Click Install to register the camera extension as your camera service. It then starts "
                 "by itself at every login; no administrator password is needed."),
             {}, QStringLiteral("Install"), quit);
        return;
    case ExtensionState::Case::failed:
        page(QStringLiteral("Camera extension failed to activate"), extState.reason,
             QStringLiteral(
                 "Try restarting kestrelon. If the problem persists, logging out and back in usually "
                 "clears it. Contact support if it keeps happening."),
             QStringLiteral("Retry"), quit);
        return;
    case ExtensionState::Case::waitingForUserApproval:
        page(QStringLiteral("The camera extension cannot run"),
             QStringLiteral(
                 "kestrelon registered its camera extension, but its program in %1 cannot be started. "
                 "Reinstall kestrelon, or make the program executable for your user, and this window "
                 "will pick it up.")
                 .arg(m_services.extensionProgramFolder()),
             QStringLiteral("This window will update automatically once the extension can run."),
             hasOpenedSettings ? QStringLiteral("Re-open Extension Folder")
                               : QStringLiteral("Open Extension Folder"),
             quit);
        return;
    case ExtensionState::Case::willCompleteAfterReboot:
        page(QStringLiteral("Restart the camera extension"),
             QStringLiteral(
                 "kestrelon has installed a new version of the camera extension (build %1) but it can't "
                 "take effect until the camera extension restarts. Until then, the previously-installed "
                 "version will keep running.")
                 .arg(extState.version),
             {}, QStringLiteral("Restart Now"), QStringLiteral("Later"));
        return;
    case ExtensionState::Case::activated:
        break;
    }
    if (!cameraOK) {
        // Linux asks nobody: the page says what decides access instead of promising a prompt.
        page(QStringLiteral("Allow camera access"),
             QStringLiteral(
                 "kestrelon needs camera access to capture your video feed, but no camera opens for your "
                 "user. Make sure your account may use video devices (usually the \"video\" group) and "
                 "that no other program holds the camera, then check again."),
             {},
             cameraAuthStatus == platform::CameraAuthorizationStatus::NotDetermined
                 ? QStringLiteral("Request Access")
                 : QStringLiteral("Check Again"),
             QStringLiteral("Close"));
        return;
    }
    if (!extState.deviceVisible) {
        if (const QString problem = platform::CameraExtensionProvider::socketPathProblem();
            !problem.isEmpty()) {
            page(QStringLiteral("The camera cannot start"), problem, {}, QStringLiteral("Done"), {});
            return;
        }
        page(QStringLiteral("Verifying camera…"),
             QStringLiteral("The extension is active. Waiting for the virtual camera device to appear."),
             QStringLiteral("If this takes more than a minute, try restarting kestrelon."),
             QStringLiteral("Done"), {});
        return;
    }
    const bool seen = meetingAppsSeeTheCamera();
    commandField->setText(m_loopback.command);
    if (!extState.framesFlowing) {
        page(QStringLiteral("Test kestrelon in your video app"),
             QStringLiteral("Click Open Preview to watch ") + kCameraName +
                 QStringLiteral(
                     " here. This window will confirm once frames are flowing — you can close it after."),
             !m_loopbackKnown ? QString()
             : seen ? QStringLiteral("Or open Zoom, Teams, or your browser and pick \"%1\" there (%2).")
                          .arg(m_loopback.label, m_loopback.node)
                    : (QStringList{m_loopback.summary, setUpDetail(m_loopback, /*persist*/ false)}
                           .join(u' ')
                           .trimmed() +
                       QStringLiteral("\nRun this in a terminal:")),
             QStringLiteral("Open Preview"), QStringLiteral("Close"));
        commandRow->setVisible(m_loopbackKnown && !seen && !m_loopback.command.isEmpty());
        return;
    }
    if (!m_loopbackKnown) {
        page(QStringLiteral("Checking what meeting apps see…"),
             QStringLiteral(
                 "Frames are flowing. kestrelon is looking at the camera device that Zoom, Teams and "
                 "your browser read."),
             {}, QStringLiteral("Close"), {});
        return;
    }
    if (!seen) {
        // Our own preview works, but meeting applications only see cameras of the kernel.
        page(QStringLiteral("Let meeting apps see the camera"), m_loopback.summary,
             setUpDetail(m_loopback) +
                 QStringLiteral("\nRun this command in a terminal, then click Check Again:"),
             QStringLiteral("Check Again"), QStringLiteral("Close"));
        commandRow->setVisible(!m_loopback.command.isEmpty());
        m_onLoopbackPage = true;
        return;
    }
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    if (!defaults.boolForKey(hasSeenControlHUDTourKey) && !inControlHUDTour)
        inControlHUDTour = true;
    if (inControlHUDTour) {
        page(QStringLiteral("Meet your Control HUD"),
             QStringLiteral(
                 "Two circles in the floating HUD light up amber when something's ready for you. Click to "
                 "open."),
             {}, QStringLiteral("Got it"), {});
        controlHUDTourView->setVisible(true);
        stepsStack->setVisible(false);
        return;
    }
    if (defaults.boolForKey(deskModeHasBeenEnabledEverKey)) {
        page(QStringLiteral("You're all set"),
             QStringLiteral("kestrelon is active and frames are flowing. Pick ") + kCameraName +
                 QStringLiteral(" in Zoom, Teams, or your browser."),
             releasePhaseLabel(), QStringLiteral("Done"), {});
        return;
    }
    page(QStringLiteral("You're all set"),
         QStringList{
             QStringLiteral("kestrelon is active. Pick ") + kCameraName +
                 QStringLiteral(" in Zoom, Teams, or your browser."),
             QString(),
             QStringLiteral("While you're here: try Desk Mode — share your desktop or a single app window as "
                            "your camera feed for demos and walkthroughs.")}
             .join(u'\n'),
         releasePhaseLabel(), QStringLiteral("Done"), QStringLiteral("Try Desk Mode"));
    secondaryActsAsTryDeskMode = true;
}

QString OnboardingWindowController::loopbackCommand()
{
    return LoopbackCheck::loadCommand();
}

bool OnboardingWindowController::meetingAppsSeeTheCamera() const
{
    using Kind = LoopbackCheck::Verdict::Kind;
    return m_loopback.kind == Kind::ok || m_loopback.kind == Kind::unlabelled;
}

QString OnboardingWindowController::releasePhaseLabel() const
{
    const platform::BundleInfo& info = platform::BundleInfo::main();
    const QVariant shortValue = info.value(QStringLiteral("CFBundleShortVersionString"));
    const QVariant buildValue = info.value(QStringLiteral("CFBundleVersion"));
    const QString shortVersion =
        shortValue.typeId() == QMetaType::QString ? shortValue.toString() : QStringLiteral("?");
    const QString build =
        buildValue.typeId() == QMetaType::QString ? buildValue.toString() : QStringLiteral("?");
    const std::optional<QString> phase = AppEnvironment::releasePhase(shortVersion);
    return (phase ? *phase + QStringLiteral(" · ") + shortVersion : shortVersion) +
           QStringLiteral(" (build ") + build + QLatin1Char(')');
}

void OnboardingWindowController::primaryButtonTapped()
{
    if (inControlHUDTour) {
        inControlHUDTour = false;
        platform::UserDefaults::standard().setValue(hasSeenControlHUDTourKey, true);
        updateUI();
        return;
    }
    const ExtensionState state = status().state();
    switch (state.kind) {
    case ExtensionState::Case::waitingForUserApproval:
        openExtensionSettings();
        hasOpenedSettings = true;
        updateUI();
        return;
    case ExtensionState::Case::activated:
        switch (cameraAuthStatus) {
        case platform::CameraAuthorizationStatus::NotDetermined:
            requestCameraAccess();
            return;
        case platform::CameraAuthorizationStatus::Restricted:
        case platform::CameraAuthorizationStatus::Denied:
            openCameraPrivacySettings();
            return;
        case platform::CameraAuthorizationStatus::Authorized:
            if (state.deviceVisible && !state.framesFlowing) {
                openPhotoBooth();
            } else if (m_onLoopbackPage) {
                // Check Again: the page looks at the device anew and says what it found.
                checkLoopback(/*now*/ true, /*note*/ true);
            } else {
                closeWindow();
            }
            return;
        }
        return;
    case ExtensionState::Case::willCompleteAfterReboot:
        promptRestart();
        return;
    case ExtensionState::Case::unknown:
        m_services.terminate();
        return;
    case ExtensionState::Case::failed:
    case ExtensionState::Case::notInstalled:
        m_services.requestExtensionActivation();
        return;
    }
}

void OnboardingWindowController::secondaryButtonTapped()
{
    if (secondaryActsAsTryDeskMode) {
        DeskModePreference::setSource(DeskModeSource::wholeDesktop);
        DeskModePreference::setEnabled(true);
        closeWindow();
        return;
    }
    switch (status().state().kind) {
    case ExtensionState::Case::activated:
    case ExtensionState::Case::willCompleteAfterReboot:
        closeWindow();
        return;
    case ExtensionState::Case::unknown:
        return;
    case ExtensionState::Case::waitingForUserApproval:
    case ExtensionState::Case::failed:
    case ExtensionState::Case::notInstalled:
        m_services.terminate();
        return;
    }
}

void OnboardingWindowController::requestCameraAccess()
{
    if (cameraAuthStatus != platform::CameraAuthorizationStatus::NotDetermined) {
        cameraAuthStatus = m_services.cameraAuthorizationStatus();
        noteCheck(cameraAuthStatus == platform::CameraAuthorizationStatus::Authorized
                      ? QStringLiteral("a camera opens for your user.")
                      : QStringLiteral("still no camera opens for your user."));
        updateUI();
        return;
    }
    QPointer<OnboardingWindowController> self(this);
    m_services.requestCameraAccess([self](bool) {
        platform::MainQueue::async([self] {
            if (!self)
                return;
            self->cameraAuthStatus = self->m_services.cameraAuthorizationStatus();
            self->updateUI();
        });
    });
}

void OnboardingWindowController::openExtensionSettings()
{
    // No settings pane on Linux: show the folder of the program that cannot run.
    const QString folder = m_services.extensionProgramFolder();
    if (!m_services.openURL(QUrl::fromLocalFile(folder)))
        logger.error(QStringLiteral("Could not open the camera extension's folder %1").arg(folder));
}

void OnboardingWindowController::openCameraPrivacySettings()
{
    // Nothing to open: access is what the devices allow, so look again.
    requestCameraAccess();
}

void OnboardingWindowController::openPhotoBooth()
{
    if (!m_services.openCameraPreview())
        logger.notice(QStringLiteral("No camera preview to open"));
}

void OnboardingWindowController::promptRestart()
{
    const int answer = m_services.presentAlert(
        QStringLiteral("Restart the camera extension to finish updating kestrelon"),
        QStringLiteral("Meeting applications using kestrelon Virtual Camera lose its picture for a moment."),
        {QStringLiteral("Restart Now"), QStringLiteral("Cancel")});
    if (answer == 0)
        m_services.requestExtensionActivation();
}

void OnboardingWindowController::closeWindow()
{
    m_window->close();
}

bool OnboardingWindowController::eventFilter(QObject* watched, QEvent* event)
{
    // Closing, Escape and the buttons all end in a hide of our own making.
    if (watched == m_window && event->type() == QEvent::Hide && !event->spontaneous())
        windowWillClose();
    return QObject::eventFilter(watched, event);
}

void OnboardingWindowController::windowWillClose()
{
    status().stopPolling();
    teardownObservers();
}

void OnboardingWindowController::teardownObservers()
{
    m_statusObserver.reset();
    if (m_becomeActiveObserver)
        disconnect(m_becomeActiveObserver);
    m_becomeActiveObserver = {};
}
