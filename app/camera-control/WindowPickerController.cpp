/*
 * Shows the windows on the screen in a list and hands the chosen one to a subclass. present()
 * brings the picker up and starts a refresh: the listing runs on the picker's own serial queue,
 * and its result returns to the main thread, where showWindows() filters, sorts and fills the
 * table. Row numbers index m_windows, which useSelectedWindow() relies on when it calls store().
 * The screen backend is shared by the whole process and guarded by a mutex.
 */
#include "WindowPickerController.h"

#include "CaptureWindowStyle.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"
#include "panels/FrontWindow.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <mutex>

using namespace CaptureWindowStyle;

namespace {

// Guards g_backend, which setScreenBackend() replaces and screenBackend() opens on demand.
std::mutex g_backendMutex;
std::shared_ptr<platform::ScreenBackend> g_backend;

QString canonical(const QString& path)
{
    // The canonical path is empty for a file that does not exist; the path as given is then better
    // than an empty one, which would equal any other missing file.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

// The application's own windows, in whatever process of it they live, and the camera
// extension's are never offered.
bool isOwnOrCamera(const platform::RunningApplication& owner)
{
    if (owner.processID == QCoreApplication::applicationPid())
        return true;
    // Without a path there is nothing to compare, so the window counts as another program's.
    if (owner.executablePath.isEmpty())
        return false;
    // Resolved once, on the first comparison that needs them. Both sides are canonical, so a
    // program started through a symbolic link is still recognised.
    static const QString own = canonical(QCoreApplication::applicationFilePath());
    static const QString camera = canonical(platform::paths::applicationExecutableDirectory() +
                                            QStringLiteral("/kestrelon-camera-extension"));
    const QString executable = canonical(owner.executablePath);
    return executable == own || executable == camera;
}

QString applicationName(const platform::ShareableWindow& window)
{
    // A window without an owner gets an empty name and therefore sorts ahead of the named ones.
    return window.owningApplication ? window.owningApplication->applicationName : QString();
}

// A label that cuts its text at the tail to the width it gets.
class ElidedLabel : public QLabel
{
public:
    using QLabel::QLabel;
    // With the usual hint a long title would force the row to its full width; a minimum of zero
    // lets the layout make the label narrower than its text.
    QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        // Cut anew at each paint, so it follows the width; text() keeps the whole title.
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
        painter.drawText(contentsRect(), int(alignment()), shown);
    }
};

} // namespace

// The logger and the queue take their names from m_texts, because texts has already been moved
// from. m_texts therefore has to be declared ahead of both members.
WindowPickerController::WindowPickerController(Texts texts, ExcludedApplications furtherExcluded)
    : QWidget(nullptr), m_texts(std::move(texts)), m_excluded(std::move(furtherExcluded)),
      m_logger(
          std::make_unique<platform::Logger>(QStringLiteral("com.kestrelon.app"), m_texts.loggerCategory)),
      m_fetchQueue(std::make_unique<platform::SerialQueue>(QStringLiteral("com.kestrelon.app.") +
                                                           m_texts.loggerCategory))
{
    setWindowTitle(m_texts.title);
    resize(520, 420);
    setMinimumSize(480, 340);
    move(0, 0);

    auto* heading = new QLabel(m_texts.title);
    heading->setFont(systemFont(14, QFont::DemiBold));

    auto* explanation = new QLabel(m_texts.explanation);
    explanation->setWordWrap(true);
    explanation->setFont(systemFont(11));
    explanation->setMaximumWidth(480);
    makeSecondary(explanation);

    m_tableView = new QTableWidget(0, 1);
    m_tableView->horizontalHeader()->hide();
    m_tableView->verticalHeader()->hide();
    m_tableView->horizontalHeader()->setStretchLastSection(true);
    // Each row has the same fixed height, whatever its cell would ask for: 36 pixels, against 24
    // for the icon.
    m_tableView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_tableView->verticalHeader()->setDefaultSectionSize(36);
    m_tableView->setHorizontalHeaderLabels({QStringLiteral("Window")});
    m_tableView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tableView->setShowGrid(false);
    m_tableView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // A few rows at least; on a screen that leaves the window less height the list scrolls.
    m_tableView->setMinimumHeight(160);
    // A highlight the row's white texts read on (4.5:1 and more).
    QPalette highlight = m_tableView->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        highlight.setColor(group, QPalette::Highlight, QColor(0x1D, 0x5C, 0x96));
        highlight.setColor(group, QPalette::HighlightedText, Qt::white);
    }
    m_tableView->setPalette(highlight);

    m_statusLabel = new QLabel(QStringLiteral("Loading windows…"));
    m_statusLabel->setFont(systemFont(11));
    // The label's text has no say in the width, so a long error message cannot widen the window.
    m_statusLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    makeSecondary(m_statusLabel);
    m_cancelBtn = new QPushButton(QStringLiteral("Cancel"));
    m_useBtn = new QPushButton(QStringLiteral("Use Window"));
    m_useBtn->setDefault(true);
    // Enabled by the selection handler below as soon as a row is selected.
    m_useBtn->setEnabled(false);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addWidget(m_statusLabel, 1);
    buttons->addStretch();
    buttons->addWidget(m_cancelBtn);
    buttons->addWidget(m_useBtn);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(10);
    stack->addWidget(heading);
    stack->addWidget(explanation);
    stack->addWidget(m_tableView, 1);
    stack->addLayout(buttons);

    connect(m_useBtn, &QPushButton::clicked, this, &WindowPickerController::useSelectedWindow);
    connect(m_cancelBtn, &QPushButton::clicked, this, &WindowPickerController::cancel);
    // A double click takes the same way as the button, through the current selection.
    connect(m_tableView, &QTableWidget::doubleClicked, this, &WindowPickerController::useSelectedWindow);
    // The table handles arrow keys itself before this widget would see them, so they have to be
    // caught by a filter.
    m_tableView->installEventFilter(this);
    connect(m_tableView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        m_useBtn->setEnabled(!m_tableView->selectionModel()->selectedRows().isEmpty());
        colourRows();
    });
}

void WindowPickerController::colourRows()
{
    // On the selection's highlight the row's texts take the highlight's own text colour: the
    // faded title would not read there.
    const QPalette table = m_tableView->palette();
    for (int row = 0; row < m_tableView->rowCount(); ++row) {
        QWidget* cell = m_tableView->cellWidget(row, 0);
        // A row may exist before its cell is set, for instance when the selection changes while
        // the table is being filled.
        if (!cell)
            continue;
        const bool selected = m_tableView->selectionModel()->isRowSelected(row, QModelIndex());
        for (QLabel* label : cell->findChildren<QLabel*>()) {
            QPalette palette = label->palette();
            for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
                QColor colour =
                    table.color(group, selected ? QPalette::HighlightedText : QPalette::WindowText);
                // Only an unselected title is faded; makeCell() gives it the object name tested
                // here.
                if (!selected && label->objectName() == QLatin1String("windowTitle"))
                    colour.setAlphaF(0.6);
                // In a cell a label draws in the text role of the list it lies on.
                palette.setColor(group, QPalette::WindowText, colour);
                palette.setColor(group, QPalette::Text, colour);
            }
            label->setPalette(palette);
        }
    }
}

WindowPickerController::~WindowPickerController() = default;

// Replaces the backend for all pickers from their next refresh on. After a null one, the next call
// of screenBackend() opens the platform's own.
void WindowPickerController::setScreenBackend(std::shared_ptr<platform::ScreenBackend> backend)
{
    std::lock_guard lock(g_backendMutex);
    g_backend = std::move(backend);
}

std::shared_ptr<platform::ScreenBackend> WindowPickerController::screenBackend()
{
    // The lock is held while the backend is opened, so two first callers at once end up with the
    // same one.
    std::lock_guard lock(g_backendMutex);
    if (!g_backend)
        g_backend = platform::openScreenBackend();
    return g_backend;
}

void WindowPickerController::present()
{
    // Opened again with nothing picked, the keyboard starts from the top of the list.
    if (m_tableView->selectionModel()->selectedRows().isEmpty())
        m_tableView->setCurrentIndex(QModelIndex());
    platform::panels::FrontWindow::present(this);
    refreshWindows();
}

void WindowPickerController::refreshWindows()
{
    // A later fetch finishes after an earlier one (one queue), so the newest list wins.
    QPointer<WindowPickerController> self(this);
    // The backend is fetched on the calling thread and held by the task, so replacing it meanwhile
    // does not pull it away from a running listing.
    m_fetchQueue->async([self, backend = screenBackend()] {
        platform::ScreenResult<platform::ShareableContent> content =
            backend->shareableContent(platform::ShareableContentOptions{true});
        // Widgets may be touched only on the main thread. The picker may be gone by the time the
        // result arrives, hence the check there.
        platform::MainQueue::async([self, content = std::move(content)]() mutable {
            if (self)
                self->showWindows(std::move(content));
        });
    });
}

bool WindowPickerController::isListed(const platform::ShareableWindow& window,
                                      const ExcludedApplications& furtherExcluded)
{
    // A window without a known owner skips both checks and can still be listed, if its title and
    // size allow.
    if (window.owningApplication) {
        if (isOwnOrCamera(*window.owningApplication))
            return false;
        if (furtherExcluded.contains(window.owningApplication->applicationName))
            return false;
    }
    if (!window.title || window.title->isEmpty())
        return false;
    // Both sides must exceed 100: a window of 101 × 101 is listed, one of 100 × 400 is not.
    return window.frame.width() > 100 && window.frame.height() > 100;
}

bool WindowPickerController::comesBefore(const platform::ShareableWindow& a,
                                         const platform::ShareableWindow& b)
{
    // Plain code-unit order: capitals before small letters, not locale-aware.
    const QString nameA = applicationName(a);
    const QString nameB = applicationName(b);
    // The title decides only between windows of the same application, so those stay together in
    // the list.
    if (nameA != nameB)
        return nameA < nameB;
    return a.title.value_or(QString()) < b.title.value_or(QString());
}

QString WindowPickerController::statusText(std::size_t count)
{
    if (count == 0)
        return QStringLiteral("No eligible windows found.");
    // Gives "1 window" and "2 windows".
    return QStringLiteral("%1 window%2").arg(count).arg(count == 1 ? QString() : QStringLiteral("s"));
}

void WindowPickerController::showWindows(platform::ScreenResult<platform::ShareableContent> content)
{
    if (!content) {
        logger().error(QStringLiteral("listing the screen's windows failed: %1")
                           .arg(content.error().localizedDescription()));
        // No consent to ask for here: the reason is the session itself (no X server, Wayland).
        m_statusLabel->setText(
            QStringLiteral("Couldn't load windows. %1").arg(content.error().localizedDescription()));
        // Sent after a failure as well, so a listener waiting for the refresh is not left hanging.
        // The rows and m_windows stay as they were.
        emit windowsRefreshed();
        return;
    }
    std::vector<platform::ShareableWindow> kept;
    for (const platform::ShareableWindow& window : content->windows)
        if (isListed(window, m_excluded))
            kept.push_back(window);
    // Stable, so windows with the same application and title keep the backend's order among
    // themselves.
    std::stable_sort(kept.begin(), kept.end(), comesBefore);
    // Row n of the table stands for m_windows[n], so the list and the rows are replaced together
    // in this function.
    m_windows = std::move(kept);

    // The selected row stays selected, as it was.
    const QModelIndexList selected = m_tableView->selectionModel()->selectedRows();
    // Read before the row count changes, since removing a row also removes its selection.
    const int selectedRow = selected.isEmpty() ? -1 : selected.first().row();
    m_tableView->setRowCount(int(m_windows.size()));
    // The table takes ownership of each new cell and deletes the one it replaces.
    for (int row = 0; row < int(m_windows.size()); ++row)
        m_tableView->setCellWidget(row, 0, makeCell(m_windows[std::size_t(row)]));
    // A row the list no longer has is not handed to a neighbour.
    m_tableView->clearSelection();
    // If row 4 was selected and only three rows are left, nothing is selected again.
    if (selectedRow >= 0 && selectedRow < m_tableView->rowCount())
        m_tableView->selectRow(selectedRow);
    // Called outright: with nothing selected before or after, no selection change is signalled,
    // and the new cells would keep their initial colours.
    colourRows();
    m_statusLabel->setText(statusText(m_windows.size()));
    emit windowsRefreshed();
}

QWidget* WindowPickerController::makeCell(const platform::ShareableWindow& window) const
{
    // Has no parent yet; showWindows() passes it to the table, which then owns it.
    auto* cell = new QWidget;
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(6, 0, 6, 0);
    row->setSpacing(10);

    // The icon theme's picture of the program, looked up by its window class, then by its
    // process name; a row without one starts with its texts, leaving no empty gap. The names come
    // from other programs: one that could name a path is not looked up.
    const QString name = applicationName(window);
    // Stays null when no candidate fits. The class name is tried in lower case, so "Editor" is
    // looked up as "editor", and the first hit ends the search.
    QIcon image;
    for (const QString& candidate : {window.classInstance, window.className.toLower(), name})
        if (!candidate.isEmpty() && !candidate.contains(u'/') && !candidate.startsWith(u'.') &&
            QIcon::hasThemeIcon(candidate)) {
            image = QIcon::fromTheme(candidate);
            break;
        }
    if (!image.isNull()) {
        auto* icon = new QLabel;
        icon->setObjectName(QStringLiteral("applicationIcon"));
        icon->setFixedSize(24, 24);
        icon->setAlignment(Qt::AlignCenter);
        icon->setPixmap(image.pixmap(QSize(24, 24))); // never enlarged past its own size
        row->addWidget(icon, 0, Qt::AlignVCenter);
    }

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // The question mark stands for a window whose owner is unknown.
    auto* appName = new QLabel(window.owningApplication ? name : QStringLiteral("?"));
    appName->setTextFormat(Qt::PlainText); // names and titles belong to other programs
    appName->setFont(systemFont(13, QFont::Medium));
    auto* title = new ElidedLabel(window.title.value_or(QStringLiteral("(untitled)")));
    title->setObjectName(QStringLiteral("windowTitle"));
    // Plain text here too: a title such as "<b>Notes</b>" is shown with its tags instead of being
    // formatted.
    title->setTextFormat(Qt::PlainText);
    title->setFont(systemFont(11));
    makeSecondary(title);
    texts->addWidget(appName);
    texts->addWidget(title);
    row->addLayout(texts, 1);
    return cell;
}

void WindowPickerController::useSelectedWindow()
{
    const QModelIndexList selected = m_tableView->selectionModel()->selectedRows();
    // A double click or a key press can arrive with nothing selected.
    if (selected.isEmpty())
        return;
    const int row = selected.first().row();
    if (row < 0 || std::size_t(row) >= m_windows.size())
        return;
    // A copy, so the window stays valid for store() even if m_windows is replaced while it runs.
    const platform::ShareableWindow window = m_windows[std::size_t(row)];
    logger().notice(m_texts.pickedLogLine.arg(window.windowID));
    // The subclass decides what choosing means; it is called while the picker is still open.
    store(window);
    close();
}

void WindowPickerController::cancel()
{
    // Closes without calling store(), so an earlier choice stays in force.
    close();
}

bool WindowPickerController::eventFilter(QObject* watched, QEvent* event)
{
    // The list takes focus with its first row current but nothing selected: an arrow then
    // selects that row rather than passing over it.
    if (watched == m_tableView && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        const QModelIndex current = m_tableView->currentIndex();
        if ((key == Qt::Key_Down || key == Qt::Key_Up) && current.isValid() &&
            m_tableView->selectionModel()->selectedRows().isEmpty()) {
            // With row 0 current and nothing selected, the first Down selects row 0 and the next
            // one moves on to row 1.
            m_tableView->selectRow(current.row());
            // The key is used up; passed on, it would move the table one row further at once.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void WindowPickerController::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // With no row selected Return does nothing, and the picker stays open.
        if (m_useBtn->isEnabled())
            useSelectedWindow();
        return;
    case Qt::Key_Escape:
        cancel();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}
