#include "BriefingWindow.h"

#include "AIEngineBadge.h"
#include "BrandPalette.h"
#include "BriefingComposer.h"
#include "HUDMenuPanel.h"
#include "HUDSymbols.h"
#include "LinkOpening.h"
#include "MarkdownRenderer.h"
#include "MeetingLinkDetector.h"
#include "PanelButtonStyle.h"
#include "graphics/FontTable.h"
#include "panels/CloseKeys.h"
#include "panels/ScreenFrames.h"
#include "text/FontTraits.h"
#include "text/PlainText.h"
#include "text/TextView.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>
#include <QWindow>
#include <cmath>

namespace {

QFont uiFont(double size, platform::FontWeight weight = platform::FontWeight::Regular)
{
    return platform::text::screenFont(platform::FontTable::systemFont(size, weight).qfont());
}

QFont bodyFont()
{
    return platform::FontTable::systemFont(13).qfont();
}

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

void setTextColor(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

QLabel* makeLabel(double size, platform::FontWeight weight, const QColor& color)
{
    auto* label = new QLabel;
    label->setFont(uiFont(size, weight));
    setTextColor(label, color);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A one-line label that cuts its text at the tail instead of growing the panel.
class TailLabel : public QLabel
{
public:
    TailLabel() { setTextFormat(Qt::PlainText); } // titles and lines from the calendar
    void setFullText(const QString& text)
    {
        m_full = text;
        setProperty("fullText", text);
        elide();
    }
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    void elide() { QLabel::setText(fontMetrics().elidedText(m_full, Qt::ElideRight, width())); }
    QString m_full;
};

// Holds one row of the stack with its gap below; hidden together with its field, so a hidden
// row leaves no gap.
class RowHolder : public QWidget
{
public:
    RowHolder(QWidget* field, int gapAfter)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, gapAfter);
        layout->setSpacing(0);
        layout->addWidget(field);
        field->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::HideToParent)
            hide();
        else if (event->type() == QEvent::ShowToParent)
            show();
        return QWidget::eventFilter(watched, event);
    }
};

QIcon ellipsisCircleIcon(const QColor& color)
{
    QPixmap pixmap(44, 44);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(2, 2, 18, 18));
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    for (double x : {6.5, 11.0, 15.5})
        p.drawEllipse(QPointF(x, 11), 1.4, 1.4);
    return QIcon(pixmap);
}

QToolButton* makeIconButton(const QIcon& icon, const QString& description)
{
    auto* button = new QToolButton;
    button->setIcon(icon);
    button->setIconSize(QSize(16, 16));
    button->setFixedSize(22, 22);
    button->setAutoRaise(true);
    button->setToolTip(description);
    button->setAccessibleName(description);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    return button;
}

// None: the desktop's opener.
BriefingWindow::URLOpener& urlOpener()
{
    static BriefingWindow::URLOpener opener;
    return opener;
}

} // namespace

// --- BriefingPanel ---

BriefingPanel::BriefingPanel(QWidget* parent) : HUDPanel(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    setMinimumSize(320, 200);
}

void BriefingPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(BrandPalette::brandNavy(), 0.96));
    p.drawRoundedRect(QRectF(rect()), 12, 12);
}

Qt::Edges BriefingPanel::resizeEdges(QPoint position) const
{
    constexpr int border = 6;
    Qt::Edges edges;
    if (position.x() < border)
        edges |= Qt::LeftEdge;
    if (position.x() >= width() - border)
        edges |= Qt::RightEdge;
    if (position.y() < border)
        edges |= Qt::TopEdge;
    if (position.y() >= height() - border)
        edges |= Qt::BottomEdge;
    return edges;
}

// A press on the border resizes the borderless panel; anywhere else on its background moves it.
void BriefingPanel::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        HUDPanel::mousePressEvent(event);
        return;
    }
    const Qt::Edges edges = resizeEdges(event->position().toPoint());
    if (edges && windowHandle() && windowHandle()->startSystemResize(edges))
        return;
    performDrag(event->globalPosition().toPoint());
}

void BriefingPanel::mouseMoveEvent(QMouseEvent* event)
{
    const Qt::Edges edges = resizeEdges(event->position().toPoint());
    if ((edges & (Qt::LeftEdge | Qt::RightEdge)) && (edges & (Qt::TopEdge | Qt::BottomEdge)))
        setCursor(edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge)
                      ? Qt::SizeFDiagCursor
                      : Qt::SizeBDiagCursor);
    else if (edges & (Qt::LeftEdge | Qt::RightEdge))
        setCursor(Qt::SizeHorCursor);
    else if (edges)
        setCursor(Qt::SizeVerCursor);
    else
        unsetCursor();
    HUDPanel::mouseMoveEvent(event);
}

// --- AvatarView ---

AvatarView::AvatarView()
{
    setFixedSize(26, 26);
    label = new QLabel(this);
    label->setAlignment(Qt::AlignCenter);
    label->setGeometry(0, 0, 26, 26);
    label->setFont(uiFont(10, platform::FontWeight::Semibold));
}

void AvatarView::configure(const QString& initials, const QString& seed, const QColor& foreground)
{
    m_background = color(seed);
    label->setText(initials);
    setTextColor(label, foreground);
    update();
}

void AvatarView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_background);
    p.drawEllipse(QRectF(rect()));
}

QString AvatarView::initials(const Attendee& attendee)
{
    if (attendee.name && !attendee.name->isEmpty()) {
        const QStringList words = attendee.name->split(u' ', Qt::SkipEmptyParts);
        QString letters;
        for (qsizetype i = 0; i < std::min<qsizetype>(2, words.size()); ++i) {
            QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, words[i]);
            const qsizetype end = finder.toNextBoundary();
            letters += words[i].left(end > 0 ? end : 1);
        }
        if (!letters.isEmpty())
            return letters.toUpper();
    }
    if (attendee.email && !attendee.email->isEmpty()) {
        const QStringList pieces = attendee.email->split(u'@', Qt::SkipEmptyParts);
        const QString local = pieces.isEmpty() ? *attendee.email : pieces.first();
        QString letters;
        for (qsizetype i = 0; i < local.size() && letters.size() < 2; ++i) {
            const char32_t code = local.at(i).isHighSurrogate() && i + 1 < local.size()
                                      ? QChar::surrogateToUcs4(local.at(i), local.at(i + 1))
                                      : local.at(i).unicode();
            const qsizetype width = code > 0xFFFF ? 2 : 1;
            if (QChar::isLetter(code))
                letters += local.mid(i, width);
            i += width - 1;
        }
        return letters.isEmpty() ? QStringLiteral("?") : letters.toUpper();
    }
    return QStringLiteral("?");
}

const std::array<QColor, 7>& AvatarView::palette()
{
    static const std::array<QColor, 7> colors{
        BrandPalette::brandBlue(),  BrandPalette::brandCyan(), BrandPalette::brandAmber(),
        BrandPalette::brandGreen(), QColor(132, 168, 244),     QColor(247, 194, 106),
        QColor(112, 194, 133),
    };
    return colors;
}

int AvatarView::paletteIndex(const QString& seed)
{
    quint32 hash = 5381;
    for (const char byte : seed.toUtf8())
        hash = hash * 33 + quint8(byte);
    return int(hash % palette().size());
}

QColor AvatarView::color(const QString& seed)
{
    return palette()[size_t(paletteIndex(seed))];
}

AvatarView* AvatarView::counter(int n)
{
    auto* avatar = new AvatarView;
    avatar->configure(QStringLiteral("+") + QString::number(n), QStringLiteral("counter"),
                      withAlpha(BrandPalette::brandWhite(), 0.85));
    return avatar;
}

// --- URLChipButton ---

URLChipButton::URLChipButton(const QUrl& url) : url(url)
{
    setText(titleFor(url));
    setToolTip(platform::text::escapedIfMarkup(url.toString()));
    setFont(uiFont(10, platform::FontWeight::Medium));
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QPushButton { color: %1; border: 1px solid %1; border-radius: 4px; "
                                 "padding: 1px 6px; background: transparent; }")
                      .arg(BrandPalette::brandBlue().name()));
    connect(this, &QPushButton::clicked, this, [this] { open(); });
}

QString URLChipButton::titleFor(const QUrl& url)
{
    QString title = url.host().isEmpty() ? url.toString() : url.host();
    return title.remove(QStringLiteral("www."));
}

void URLChipButton::open()
{
    BriefingWindow::openLink(url, false);
}

// --- BriefingWindow ---

BriefingWindow::BriefingWindow(platform::Clock& clock) : m_clock(clock)
{
    panel = new BriefingPanel;
    panel->setScreenFrame(initialFrame());
    m_content = panel;

    auto* stack = new QVBoxLayout;
    stack->setSpacing(0);
    stack->setContentsMargins(0, 0, 0, 0);

    titleField = makeLabel(9, platform::FontWeight::Bold, BrandPalette::brandAmber());
    titleField->setText(QStringLiteral("PRE-MEETING BRIEFING"));
    auto* subtitle = new TailLabel;
    subtitle->setFont(uiFont(14, platform::FontWeight::Semibold));
    setTextColor(subtitle, BrandPalette::brandWhite());
    subtitleField = subtitle;

    attendeesContainer = new QWidget;
    auto* attendeesLayout = new QHBoxLayout(attendeesContainer);
    attendeesLayout->setContentsMargins(0, 0, 0, 0);
    attendeesLayout->setSpacing(6);
    attendeesLayout->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    historyLabel = new TailLabel;
    historyLabel->setFont(uiFont(11));
    setTextColor(historyLabel, BrandPalette::brandGray());

    recurringHistoryLabel = makeLabel(11, platform::FontWeight::Regular, BrandPalette::brandGray());
    recurringHistoryLabel->setWordWrap(true);
    memoryWarningLabel = makeLabel(11, platform::FontWeight::Regular, QColor(255, 149, 0));
    memoryWarningLabel->setWordWrap(true);
    noticeLabel = makeLabel(11, platform::FontWeight::Regular, QColor(255, 149, 0));
    noticeLabel->setWordWrap(true);
    noticeLabel->setTextFormat(Qt::PlainText);

    joinButton = new QPushButton(QStringLiteral("Join meeting →"));
    joinButton->setFont(uiFont(12, platform::FontWeight::Semibold));
    joinButton->setStyleSheet(panelButtonStyleSheet(BrandPalette::brandAmber(), 12, 600));
    joinButton->setCursor(Qt::PointingHandCursor);

    textView = new platform::text::TextView;
    textView->setFrameShape(QFrame::NoFrame);
    textView->viewport()->setAutoFillBackground(false);
    textView->setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));
    textView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    textView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    textView->document()->setDocumentMargin(0);
    textView->setContentsMargins(0, 6, 0, 6);
    textView->setFont(uiFont(13));
    setTextColor(textView, withAlpha(BrandPalette::brandWhite(), 0.92));
    textView->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    urlChipsRow = new QWidget;
    auto* chipsLayout = new QHBoxLayout(urlChipsRow);
    chipsLayout->setContentsMargins(0, 0, 0, 0);
    chipsLayout->setSpacing(6);
    chipsLayout->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    nextEventLabel = new TailLabel;
    nextEventLabel->setFont(uiFont(11));
    setTextColor(nextEventLabel, BrandPalette::brandGray());

    stack->addWidget(addRow(titleField, 2));
    stack->addWidget(addRow(subtitleField, 10));
    stack->addWidget(addRow(attendeesContainer, 6));
    stack->addWidget(addRow(historyLabel, 10));
    stack->addWidget(addRow(recurringHistoryLabel, 6));
    stack->addWidget(addRow(memoryWarningLabel, 6));
    stack->addWidget(addRow(noticeLabel, 6));
    stack->addWidget(addRow(joinButton, 10), 0, Qt::AlignLeft);
    stack->addWidget(addRow(textView, 8), 1);
    stack->addWidget(addRow(urlChipsRow, 6));
    stack->addWidget(addRow(nextEventLabel, 0));
    for (QWidget* hidden : std::initializer_list<QWidget*>{
             attendeesContainer, historyLabel, recurringHistoryLabel, memoryWarningLabel, noticeLabel,
             joinButton, urlChipsRow, nextEventLabel})
        hidden->setHidden(true);

    closeButton = makeIconButton(HUDSymbols::icon(QStringLiteral("xmark"), 16, BrandPalette::brandGray()),
                                 QStringLiteral("Close briefing"));
    optionsButton =
        makeIconButton(ellipsisCircleIcon(BrandPalette::brandGray()), QStringLiteral("Briefing options"));
    engineBadge = new AIEngineBadge;

    askFollowUpButton = new QPushButton(QStringLiteral("Ask follow-up →"));
    askFollowUpButton->setFont(uiFont(11, platform::FontWeight::Medium));
    askFollowUpButton->setCursor(Qt::PointingHandCursor);
    askFollowUpButton->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: transparent; border: none; }")
            .arg(BrandPalette::brandAmber().name()));
    // Keeps its place while hidden, so the body's bottom edge stays put.
    QSizePolicy keep = askFollowUpButton->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    askFollowUpButton->setSizePolicy(keep);
    askFollowUpButton->setHidden(true);

    auto* corner = new QHBoxLayout;
    corner->setContentsMargins(0, 0, 0, 0);
    corner->setSpacing(0);
    corner->addStretch(1);
    corner->addWidget(engineBadge, 0, Qt::AlignVCenter);
    corner->addSpacing(6);
    corner->addWidget(optionsButton, 0, Qt::AlignVCenter);
    corner->addSpacing(4);
    corner->addWidget(closeButton, 0, Qt::AlignVCenter);

    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->addStretch(1);
    bottom->addWidget(askFollowUpButton);

    // The corner controls sit over the stack's top right; the stack keeps its own 14 pt inset.
    auto* outer = new QVBoxLayout(panel);
    outer->setContentsMargins(16, 10, 10, 12);
    outer->setSpacing(0);
    auto* top = new QGridLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->addLayout(corner, 0, 0, Qt::AlignTop | Qt::AlignRight);
    auto* stackBox = new QVBoxLayout;
    stackBox->setContentsMargins(0, 4, 6, 6);
    stackBox->addLayout(stack);
    top->addLayout(stackBox, 0, 0);
    outer->addLayout(top, 1);
    bottom->setContentsMargins(0, 0, 6, 0);
    outer->addLayout(bottom);
    // The corner row is drawn above the stack.
    closeButton->raise();
    optionsButton->raise();
    engineBadge->raise();

    connect(closeButton, &QToolButton::clicked, this, [this] { closeButtonClicked(); });
    // Escape and Ctrl+W close it as its × does.
    platform::panels::CloseKeys::install(panel, [self = QPointer<BriefingWindow>(this)] {
        if (self)
            self->closeButtonClicked();
    });
    connect(optionsButton, &QToolButton::clicked, this, [this] { optionsButtonClicked(); });
    connect(askFollowUpButton, &QPushButton::clicked, this, [this] { askFollowUpClicked(); });
    connect(joinButton, &QPushButton::clicked, this, [this] { joinButtonClicked(); });
}

BriefingWindow::~BriefingWindow()
{
    delete panel;
}

QWidget* BriefingWindow::addRow(QWidget* field, int gapAfter)
{
    return new RowHolder(field, gapAfter);
}

void BriefingWindow::clearRow(QWidget* row)
{
    QLayout* layout = row->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

QRectF BriefingWindow::initialFrame()
{
    static const QRectF frame = [] {
        const QRectF visible = platform::panels::ScreenFrames::mainVisibleFrame();
        if (visible.isEmpty())
            return QRectF(100, 100, 480, 360);
        return QRectF(visible.center().x() - 240, visible.y() + visible.height() - 360 - 60, 480, 360);
    }();
    return frame;
}

int BriefingWindow::minutesUntil(const QDateTime& date, const QDateTime& now)
{
    return BriefingComposer::minutesUntil(date, now);
}

void BriefingWindow::setHeader(const CalendarEvent& event)
{
    titleField->setText(
        QStringLiteral("PRE-MEETING BRIEFING · IN %1 MIN").arg(minutesUntil(event.startsAt, m_clock.now())));
    static_cast<TailLabel*>(subtitleField)
        ->setFullText(event.title + QStringLiteral(" · ") + BriefingComposer::shortTime(event.startsAt));
}

void BriefingWindow::setBodyText(const QString& text, bool isPlaceholder)
{
    if (!isPlaceholder) {
        setBodyMarkdown(text);
        return;
    }
    platform::text::Attributes attributes;
    attributes.font = bodyFont();
    attributes.color = BrandPalette::brandGray();
    textView->setAttributedText(platform::text::AttributedString(text, attributes));
    textView->scrollToEnd();
}

void BriefingWindow::setBodyMarkdown(const QString& markdown)
{
    textView->setAttributedText(
        MarkdownRenderer::render(markdown, bodyFont(), withAlpha(BrandPalette::brandWhite(), 0.92)));
    textView->scrollToEnd();
}

void BriefingWindow::setContext(const BriefingContext& context)
{
    setHeader(context.event);
    currentMeetingLink = context.event.meetingLink;
    if (currentMeetingLink) {
        joinButton->setText(joinButtonTitle(*currentMeetingLink));
        joinButton->setHidden(false);
    } else {
        joinButton->setHidden(true);
    }
    populateAttendees(context.internalAttendees, context.externalAttendees);
    populateHistory(context.pastMeetingsWithSameAttendees);
    const QString notes = context.event.notes ? context.event.notes->trimmed() : QString();
    if (!notes.isEmpty())
        setBodyMarkdown(notes);
    else
        setBodyText(QStringLiteral("(No invite notes)"), true);
    populateURLChips(context.documentURLs);
    populateNextEvent(context.nextEvent, context.event);
}

void BriefingWindow::populateAttendees(const QList<Attendee>& internal, const QList<Attendee>& external)
{
    clearRow(attendeesContainer);
    if (internal.isEmpty() && external.isEmpty()) {
        attendeesContainer->setHidden(true);
        return;
    }
    attendeesContainer->setHidden(false);
    QLayout* row = attendeesContainer->layout();
    const qsizetype shown = std::min<qsizetype>(4, internal.size());
    for (qsizetype i = 0; i < shown; ++i) {
        const Attendee& attendee = internal[i];
        const QString seed = (attendee.email  ? *attendee.email
                              : attendee.name ? *attendee.name
                                              : QStringLiteral("?"))
                                 .toLower();
        auto* avatar = new AvatarView;
        avatar->configure(AvatarView::initials(attendee), seed, BrandPalette::brandWhite());
        avatar->setToolTip(platform::text::escapedIfMarkup(attendee.displayString()));
        row->addWidget(avatar);
    }
    if (internal.size() > shown)
        row->addWidget(AvatarView::counter(int(internal.size() - shown)));
    if (!external.isEmpty()) {
        auto* pill = new QWidget;
        pill->setObjectName(QStringLiteral("externalPill"));
        pill->setAttribute(Qt::WA_StyledBackground);
        pill->setStyleSheet(
            QStringLiteral("#externalPill { background: rgba(245, 166, 35, 46); border-radius: 4px; }"));
        auto* pillLayout = new QHBoxLayout(pill);
        pillLayout->setContentsMargins(6, 2, 6, 2);
        auto* label = makeLabel(11, platform::FontWeight::Medium, BrandPalette::brandAmber());
        label->setText(QStringLiteral("+%1 external").arg(external.size()));
        label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        pillLayout->addWidget(label);
        row->addWidget(pill);
    }
}

void BriefingWindow::populateHistory(const QList<CalendarEvent>& pastMeetings)
{
    auto* label = static_cast<TailLabel*>(historyLabel);
    if (pastMeetings.isEmpty()) {
        label->setFullText(QStringLiteral("First-time meeting with this group."));
    } else {
        const qsizetype n = pastMeetings.size();
        label->setFullText(
            QStringLiteral("Met %1 %2. Last meeting: %3.")
                .arg(n)
                .arg(n == 1 ? QStringLiteral("time") : QStringLiteral("times"))
                .arg(BriefingContextBuilder::relativeTimeAgo(pastMeetings.first().startsAt, m_clock.now())));
    }
    historyLabel->setHidden(false);
}

void BriefingWindow::populateURLChips(const QList<QUrl>& urls)
{
    clearRow(urlChipsRow);
    if (urls.isEmpty()) {
        urlChipsRow->setHidden(true);
        return;
    }
    urlChipsRow->setHidden(false);
    for (const QUrl& url : urls)
        urlChipsRow->layout()->addWidget(new URLChipButton(url));
}

void BriefingWindow::populateNextEvent(const std::optional<CalendarEvent>& next, const CalendarEvent& after)
{
    if (!next) {
        nextEventLabel->setHidden(true);
        return;
    }
    const qint64 gap = after.endsAt.secsTo(next->startsAt) / 60;
    QString suffix;
    if (gap < 1)
        suffix = QStringLiteral(" — back-to-back");
    else if (gap < 60)
        suffix = QStringLiteral(" — %1 min after this").arg(gap);
    static_cast<TailLabel*>(nextEventLabel)
        ->setFullText(QStringLiteral("Next: ") + next->title + QStringLiteral(" at ") +
                      BriefingComposer::shortTime(next->startsAt) + suffix);
    nextEventLabel->setHidden(false);
}

QString BriefingWindow::joinButtonTitle(const QUrl& url)
{
    const QString host = url.host().toLower();
    if (host.contains(QLatin1String("zoom.us")))
        return QStringLiteral("Join Zoom →");
    if (host.contains(QLatin1String("teams.")))
        return QStringLiteral("Join Teams →");
    if (host.contains(QLatin1String("meet.google.com")))
        return QStringLiteral("Join Meet →");
    if (host.contains(QLatin1String("webex.com")))
        return QStringLiteral("Join Webex →");
    if (url.scheme().toLower().startsWith(QLatin1String("facetime")))
        return QStringLiteral("Open FaceTime →");
    return QStringLiteral("Join meeting →");
}

QMenu* BriefingWindow::makeOptionsMenu()
{
    auto* menu = new QMenu;
    QAction* clear = menu->addAction(QStringLiteral("Clear history for this meeting"));
    clear->setEnabled(clearHistoryEnabled);
    QPointer<BriefingWindow> self(this);
    connect(clear, &QAction::triggered, this, [self] {
        if (self)
            self->clearHistoryClicked();
    });
    return menu;
}

void BriefingWindow::closeButtonClicked()
{
    if (const auto callback = onUserDismiss) // a copy: the callback may replace itself
        callback();
}

void BriefingWindow::optionsButtonClicked()
{
    // A floating menu: a pop-up menu would take the pointer from the meeting application.
    HUDMenuPanel::popUp(makeOptionsMenu(),
                        optionsButton->mapToGlobal(QPoint(0, optionsButton->height() + 4)));
}

void BriefingWindow::clearHistoryClicked()
{
    if (!clearHistoryEnabled)
        return;
    if (const auto callback = onClearHistoryForThisMeeting) // a copy: the briefing it restarts replaces it
        callback();
}

void BriefingWindow::askFollowUpClicked()
{
    if (const auto callback = onAskFollowUp)
        callback();
}

void BriefingWindow::joinButtonClicked()
{
    if (!currentMeetingLink)
        return;
    openLink(*currentMeetingLink, true);
    if (const auto callback = onJoinClicked)
        callback();
}

bool BriefingWindow::isOpenableLink(const QUrl& url, bool meetingSchemesAllowed)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https") || scheme == QLatin1String("mailto"))
        return true;
    if (scheme == QLatin1String("http"))
        return !url.host().isEmpty();
    return meetingSchemesAllowed && MeetingLinkDetector::isMeetingURL(url);
}

bool BriefingWindow::openLink(const QUrl& url, bool meetingSchemesAllowed)
{
    if (!isOpenableLink(url, meetingSchemesAllowed))
        return false;
    return openLinkOrSaySo(url, QApplication::activeWindow(), urlOpener());
}

void BriefingWindow::setURLOpenerForTesting(URLOpener opener)
{
    urlOpener() = std::move(opener);
}
