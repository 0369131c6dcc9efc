/*
 * Builds a window listing the learned examples and edits held by LearningStore, where the user can
 * forget one entry or wipe them together. The widgets are built once, in the constructor;
 * refresh() then reads counts and rows from the store and rebuilds the two row stacks, so the
 * store stays the source of truth and the window keeps no copy of the data. A row's button carries
 * its database id, and the delete handlers change the store first and then queue a refresh.
 * Closing hides the window, so showAndRefresh() has to reload before presenting it again.
 */
#include "LearningInsightsWindowController.h"

#include "BrandPalette.h"
#include "LearningStore.h"
#include "core/Logger.h"
#include "panels/FrontWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

const platform::Logger& log()
{
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"),
                                         QStringLiteral("LearningInsights"));
    return logger;
}

// Dynamic property that ties a delete button to its database row: makeDeleteButton() writes it and
// the two delete handlers read it back.
const char* const kRowID = "learningRowID";

// Starts from the application font, so the family follows the platform and just size and weight
// differ.
QFont systemFont(double points, QFont::Weight weight = QFont::Normal)
{
    QFont font = QGuiApplication::font();
    font.setPointSizeF(points);
    font.setWeight(weight);
    return font;
}

// The label has no parent yet; the layout it is added to gives it one, and with that an owner.
QLabel* makeLabel(const QString& text, const QFont& font, bool secondary = false, bool wraps = false)
{
    auto* label = new QLabel(text);
    label->setFont(font);
    // Learned text may hold angle brackets or tags. Without this, Qt would guess the format and
    // could render such text as rich text instead of showing it literally.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wraps);
    if (secondary) {
        // A copy of the label's own palette is changed, so other widgets keep their text colour.
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, BrandPalette::secondaryText(palette));
        label->setPalette(palette);
    }
    return label;
}

// Empties the stack but keeps its layout for the next rows. takeAt() hands over just the layout
// item, so widget and item are deleted separately. The widgets die at once, not through
// deleteLater(), so this must not run inside a click handler of a button in the stack.
void clearRows(QWidget* stack)
{
    QLayout* layout = stack->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

} // namespace

LearningInsightsWindowController& LearningInsightsWindowController::shared()
{
    // The pointer is never deleted, so no widget destructor runs during static destruction, when
    // the application object may already be gone.
    static auto* controller = new LearningInsightsWindowController(LearningStore::shared());
    return *controller;
}

// Qt::Window makes this a top-level window even when a parent is given. The store is held by
// reference and must outlive the window.
LearningInsightsWindowController::LearningInsightsWindowController(LearningStore& store, QWidget* parent)
    : QWidget(parent, Qt::Window), m_store(store)
{
    setWindowTitle(QStringLiteral("What kestrelon has learned"));
    resize(580, 600);
    // Set as a replaceable function so that clearAllTapped() can be driven without a modal box.
    // exec() blocks in its own event loop until the user answers.
    confirmClearAll = [this] {
        QMessageBox alert(QMessageBox::Warning, QStringLiteral("Clear all learning data?"),
                          QStringLiteral("Clear all learning data?"), QMessageBox::NoButton, this);
        alert.setInformativeText(
            QStringLiteral("Every example and edit kestrelon has captured on this computer will be deleted. "
                           "Future AI suggestions will "
                           "start from scratch until new data accumulates. This cannot be undone."));
        QPushButton* clear = alert.addButton(QStringLiteral("Clear all"), QMessageBox::DestructiveRole);
        // Enter does not wipe what cannot be restored.
        alert.setDefaultButton(alert.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole));
        alert.exec();
        // Anything but a click on the destructive button counts as no, including Escape or closing
        // the box.
        return alert.clickedButton() == clear;
    };
    buildUI();
    // Escape closes it, as it closes the application's other dialogs.
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, &QWidget::close);
    // rect() already has the size set above. On a 1920x1080 area at the origin the centres are
    // (959, 539) and (289, 299), so the window moves to (670, 240). Without a screen the position
    // is left to the platform.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

// Creates the fixed frame and two empty stacks; refresh() fills in the summary, the empty-section
// texts and the rows. It must run once, before any refresh, because refresh() uses these pointers
// unchecked.
void LearningInsightsWindowController::buildUI()
{
    auto* content = new QVBoxLayout(this);
    content->setContentsMargins(20, 20, 20, 16);
    content->setSpacing(0);

    content->addWidget(
        makeLabel(QStringLiteral("What kestrelon has learned"), systemFont(17, QFont::DemiBold)));
    content->addSpacing(6);
    // Learned texts travel inside the prompts sent to the cloud provider, so the window says so
    // rather than claiming nothing ever leaves the machine.
    auto* subtitle = makeLabel(
        QStringLiteral(
            "All learning data is stored on this computer (%1). The newest examples and edits are added "
            "to the prompts sent to the cloud AI provider you use. You can delete individual entries "
            "below or wipe everything at the bottom of this window.")
            .arg(LearningStore::storageDirDisplayPath()),
        systemFont(11), true, true);
    // The window's 580 starting width less the 20 margins on both sides.
    subtitle->setMaximumWidth(540);
    content->addWidget(subtitle);
    content->addSpacing(14);

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The document follows the viewport's width, which makes long entries wrap; with the
    // horizontal bar off, there would be no way to scroll to text that ran past the edge.
    scroll->setWidgetResizable(true);
    auto* document = new QWidget;
    document->setAutoFillBackground(false);
    auto* main = new QVBoxLayout(document);
    main->setContentsMargins(0, 8, 0, 8);
    main->setSpacing(0);

    m_summaryLabel = makeLabel(QString(), systemFont(12, QFont::Medium), false, true);
    m_exemplarsHeader = makeLabel(QStringLiteral("Examples kept verbatim"), systemFont(13, QFont::DemiBold));
    m_exemplarsEmpty = makeLabel(QString(), systemFont(11), true, true);
    // Each section has its own container, so clearRows() can empty one without touching headers or
    // the other section.
    m_exemplarsStack = new QWidget;
    auto* exemplars = new QVBoxLayout(m_exemplarsStack);
    exemplars->setContentsMargins(0, 0, 0, 0);
    exemplars->setSpacing(6);
    m_correctionsHeader = makeLabel(QStringLiteral("Edits captured"), systemFont(13, QFont::DemiBold));
    m_correctionsEmpty = makeLabel(QString(), systemFont(11), true, true);
    m_correctionsStack = new QWidget;
    auto* corrections = new QVBoxLayout(m_correctionsStack);
    corrections->setContentsMargins(0, 0, 0, 0);
    corrections->setSpacing(6);

    main->addWidget(m_summaryLabel);
    main->addSpacing(16);
    main->addWidget(m_exemplarsHeader);
    main->addSpacing(4);
    main->addWidget(m_exemplarsEmpty);
    main->addSpacing(10);
    main->addWidget(m_exemplarsStack);
    main->addSpacing(14);
    main->addWidget(m_correctionsHeader);
    main->addSpacing(4);
    main->addWidget(m_correctionsEmpty);
    main->addSpacing(10);
    main->addWidget(m_correctionsStack);
    // Takes up spare height, so a short list stays at the top instead of spreading out.
    main->addStretch(1);
    // The scroll area takes ownership of the document, and through it of the labels and stacks.
    scroll->setWidget(document);
    content->addWidget(scroll, 1);
    content->addSpacing(12);

    m_clearAllButton = new QPushButton(QStringLiteral("Clear all learning…"));
    // Plain button text: a red label did not read on the button's face.
    connect(m_clearAllButton, &QPushButton::clicked, this, [this] { clearAllTapped(); });
    content->addWidget(m_clearAllButton, 0, Qt::AlignHCenter);
}

// Singular and plural are chosen for each count: (1, 3) gives "1 example kept verbatim  ·  3 edits
// captured". The "nothing learned" text needs both counts at zero, so (0, 2) still reads "0
// examples kept verbatim  ·  2 edits captured".
QString LearningInsightsWindowController::summaryText(qint64 exemplars, qint64 corrections)
{
    if (exemplars == 0 && corrections == 0)
        return QStringLiteral(
            "Nothing learned yet. Complete an action item or edit an AI-generated draft to start "
            "contributing to this list.");
    const QString examplePhrase = exemplars == 1 ? QStringLiteral("1 example kept verbatim")
                                                 : QStringLiteral("%1 examples kept verbatim").arg(exemplars);
    const QString editPhrase = corrections == 1 ? QStringLiteral("1 edit captured")
                                                : QStringLiteral("%1 edits captured").arg(corrections);
    return examplePhrase + QStringLiteral("  ·  ") + editPhrase;
}

// Rebuilds both lists from scratch instead of patching them. The summary counts whole tables while
// each list stops at 500 rows: with 700 examples the summary says 700 and the newest 500 are
// shown, and deleting one lets the next older one in.
void LearningInsightsWindowController::refresh()
{
    const QMap<QString, qint64> counts = m_store.countSummary();
    // A store that could not open returns an empty map; the default of 0 then shows the window as
    // having nothing learned.
    const qint64 exemplarCount = counts.value(QStringLiteral("exemplar_bank"), 0);
    const qint64 correctionCount = counts.value(QStringLiteral("correction_pairs"), 0);
    const bool nothingLearned = exemplarCount == 0 && correctionCount == 0;
    m_summaryLabel->setText(summaryText(exemplarCount, correctionCount));
    m_clearAllButton->setEnabled(!nothingLearned);

    // Destroys the old rows with their delete buttons, so button pointers obtained earlier are
    // dead from here on.
    clearRows(m_exemplarsStack);
    const auto exemplars = m_store.allExemplars(500);
    if (!exemplars.empty()) {
        m_exemplarsHeader->setHidden(false);
        m_exemplarsEmpty->setHidden(true);
        for (const auto& [id, exemplar] : exemplars)
            m_exemplarsStack->layout()->addWidget(makeExemplarRow(id, exemplar.artifactText));
    } else {
        // If both sections are empty, header and hint are hidden and the summary speaks alone. If
        // just this one is empty, both stay to explain the gap.
        m_exemplarsHeader->setHidden(nothingLearned);
        m_exemplarsEmpty->setText(
            QStringLiteral("No examples yet. Action items you complete will appear here as "
                           "positive examples for future AI suggestions."));
        m_exemplarsEmpty->setHidden(nothingLearned);
    }

    clearRows(m_correctionsStack);
    const auto corrections = m_store.allCorrections(500);
    if (!corrections.empty()) {
        m_correctionsHeader->setHidden(false);
        m_correctionsEmpty->setHidden(true);
        for (const auto& [id, correction] : corrections)
            m_correctionsStack->layout()->addWidget(
                makeCorrectionRow(id, correction.before, correction.after));
    } else {
        m_correctionsHeader->setHidden(nothingLearned);
        m_correctionsEmpty->setText(
            QStringLiteral("No edits yet. When you change an AI-generated action item before "
                           "completing it, the before/after pair lands here."));
        m_correctionsEmpty->setHidden(nothingLearned);
    }
    m_exemplarsStack->setHidden(exemplars.empty());
    m_correctionsStack->setHidden(corrections.empty());
    // Rows came and went: lay the list out now, not at the next paint.
    m_summaryLabel->parentWidget()->layout()->activate();
    // The label's parent is the scrolled document, since adding the label to that layout
    // reparented it.
    m_summaryLabel->parentWidget()->adjustSize();
}

void LearningInsightsWindowController::showAndRefresh()
{
    // Closing only hides the window, so without this it would come back with the rows of its last
    // refresh.
    refresh();
    platform::panels::FrontWindow::present(this);
}

QPushButton* LearningInsightsWindowController::makeDeleteButton(qint64 id, const QString& toolTip)
{
    auto* button = new QPushButton(QStringLiteral("✕"));
    button->setProperty(kRowID, id);
    button->setToolTip(toolTip);
    button->setFixedWidth(28);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

QWidget* LearningInsightsWindowController::makeExemplarRow(qint64 id, const QString& text)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* label = makeLabel(QStringLiteral("“") + text + QStringLiteral("”"), systemFont(12), false, true);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout->addWidget(label, 1, Qt::AlignTop);
    QPushButton* remove = makeDeleteButton(id, QStringLiteral("Forget this example."));
    // The captured pointer cannot outlive its button: the connection ends when the button, its
    // sender, is destroyed.
    connect(remove, &QPushButton::clicked, this, [this, remove] { deleteExemplarTapped(remove); });
    layout->addWidget(remove, 0, Qt::AlignTop);
    return row;
}

QWidget* LearningInsightsWindowController::makeCorrectionRow(qint64 id, const QString& before,
                                                             const QString& after)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    // Before and after share one column and one delete button, because the pair is a single
    // database row. The labels get their parent when this layout is added to the row's layout.
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(makeLabel(QStringLiteral("Before:  ") + before, systemFont(12), true, true));
    texts->addWidget(
        makeLabel(QStringLiteral("After:    ") + after, systemFont(12, QFont::Medium), false, true));
    layout->addLayout(texts, 1);
    QPushButton* remove = makeDeleteButton(id, QStringLiteral("Forget this edit."));
    connect(remove, &QPushButton::clicked, this, [this, remove] { deleteCorrectionTapped(remove); });
    layout->addWidget(remove, 0, Qt::AlignTop);
    return row;
}

// The store deletes before returning, so the queued refresh no longer finds the row. A button
// without the property would give id 0, which the autoincrement keys do not hand out, and nothing
// would be deleted.
void LearningInsightsWindowController::deleteExemplarTapped(QPushButton* sender)
{
    const qint64 id = sender->property(kRowID).toLongLong();
    m_store.deleteExemplar(id);
    log().notice(QStringLiteral("user deleted exemplar id=%1").arg(id));
    // The button belongs to a row the refresh removes: let this click finish first.
    QMetaObject::invokeMethod(
        this, [this] { refresh(); }, Qt::QueuedConnection);
}

void LearningInsightsWindowController::deleteCorrectionTapped(QPushButton* sender)
{
    const qint64 id = sender->property(kRowID).toLongLong();
    m_store.deleteCorrection(id);
    log().notice(QStringLiteral("user deleted correction id=%1").arg(id));
    // Queued for the same reason as for exemplars: refreshing here would destroy the sender during
    // its own click.
    QMetaObject::invokeMethod(
        this, [this] { refresh(); }, Qt::QueuedConnection);
}

void LearningInsightsWindowController::clearAllTapped()
{
    // An unset function counts as a refusal, so nothing is wiped without a yes.
    if (!confirmClearAll || !confirmClearAll())
        return;
    m_store.wipeAll();
    log().notice(QStringLiteral("user wiped all learning data"));
    // Can run directly, unlike after a single delete: the clear button lies outside the stacks
    // that are rebuilt.
    refresh();
}

// The search goes down into the rows, and rows are added in list order, so the newest entry's
// button comes first. The pointers hold until the next refresh.
QList<QPushButton*> LearningInsightsWindowController::exemplarDeleteButtons() const
{
    return m_exemplarsStack->findChildren<QPushButton*>();
}

QList<QPushButton*> LearningInsightsWindowController::correctionDeleteButtons() const
{
    return m_correctionsStack->findChildren<QPushButton*>();
}

void LearningInsightsWindowController::closeEvent(QCloseEvent* event)
{
    hide(); // kept for the next opening
    // Ignoring the event stops Qt from going on with the close. The Escape shortcut ends up here
    // too, as it calls close().
    event->ignore();
}
