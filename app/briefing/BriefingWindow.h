#pragma once

#include "BriefingContextBuilder.h"
#include "CalendarEvent.h"
#include "HUDPanel.h"
#include "core/Clock.h"

#include <QColor>
#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QRectF>
#include <QToolButton>
#include <QUrl>
#include <array>
#include <functional>
#include <optional>

class QHBoxLayout;
class QMenu;
class AIEngineBadge;
namespace platform::text {
class TextView;
}

// The briefing's floating window: borderless, above other windows, on every desktop; may take
// typing, never the main window.
class BriefingPanel : public HUDPanel
{
    Q_OBJECT
public:
    explicit BriefingPanel(QWidget* parent = nullptr);

    // Which edges a press at the point grabs for resizing (none inside the border).
    Qt::Edges resizeEdges(QPoint position) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
};

// A round initials avatar of one attendee, coloured by a seed.
class AvatarView : public QWidget
{
    Q_OBJECT
public:
    AvatarView();

    QLabel* label = nullptr;

    void configure(const QString& initials, const QString& seed, const QColor& foreground);
    const QColor& backgroundColor() const { return m_background; }

    static QString initials(const Attendee& attendee);
    static const std::array<QColor, 7>& palette();
    static int paletteIndex(const QString& seed);
    static QColor color(const QString& seed);
    static AvatarView* counter(int n);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_background;
};

// A chip for one document link of the invitation; a click opens it.
class URLChipButton : public QPushButton
{
    Q_OBJECT
public:
    explicit URLChipButton(const QUrl& url);

    QUrl url;
    static QString titleFor(const QUrl& url);
    void open();
};

// The briefing panel and its controls; reports the user's clicks through its callbacks. Main
// thread only.
class BriefingWindow : public QObject
{
    Q_OBJECT
public:
    explicit BriefingWindow(platform::Clock& clock = platform::Clock::system());
    ~BriefingWindow() override;

    BriefingPanel* panel = nullptr;
    QLabel* titleField = nullptr;
    QLabel* subtitleField = nullptr;
    QWidget* attendeesContainer = nullptr;
    QLabel* historyLabel = nullptr;
    QLabel* memoryWarningLabel = nullptr;
    // Why the briefing was not drafted with AI, above the calendar context it shows instead.
    QLabel* noticeLabel = nullptr;
    QLabel* recurringHistoryLabel = nullptr;
    QPushButton* joinButton = nullptr;
    platform::text::TextView* textView = nullptr; // scrolls itself
    QWidget* urlChipsRow = nullptr;
    QLabel* nextEventLabel = nullptr;
    QToolButton* closeButton = nullptr;
    QToolButton* optionsButton = nullptr;
    AIEngineBadge* engineBadge = nullptr;
    QPushButton* askFollowUpButton = nullptr;

    std::function<void()> onClearHistoryForThisMeeting;
    std::function<void()> onUserDismiss;
    std::function<void()> onAskFollowUp;
    std::function<void()> onJoinClicked;
    std::optional<QUrl> currentMeetingLink;
    bool clearHistoryEnabled = false;

    void setHeader(const CalendarEvent& event);
    void setBodyText(const QString& text, bool isPlaceholder);
    // The briefing body as Markdown, scrolled to its end.
    void setBodyMarkdown(const QString& markdown);
    void setContext(const BriefingContext& context);
    void populateAttendees(const QList<Attendee>& internal, const QList<Attendee>& external);
    void populateHistory(const QList<CalendarEvent>& pastMeetings);
    void populateURLChips(const QList<QUrl>& urls);
    void populateNextEvent(const std::optional<CalendarEvent>& next, const CalendarEvent& after);

    static QString joinButtonTitle(const QUrl& url);
    static int minutesUntil(const QDateTime& date, const QDateTime& now);
    static QRectF initialFrame(); // bottom-left screen frame

    // The options menu as a click on the options button builds it.
    QMenu* makeOptionsMenu();

    void closeButtonClicked();
    void optionsButtonClicked();
    void clearHistoryClicked();
    void askFollowUpClicked();
    void joinButtonClicked();

    // Links from invitations open only when they are meeting links or http, https or mailto.
    static bool isOpenableLink(const QUrl& url, bool meetingSchemesAllowed);
    static bool openLink(const QUrl& url, bool meetingSchemesAllowed);
    using URLOpener = std::function<bool(const QUrl&)>;
    // None: the desktop's opener.
    static void setURLOpenerForTesting(URLOpener opener);

private:
    QWidget* addRow(QWidget* field, int gapAfter);
    void clearRow(QWidget* row);

    platform::Clock& m_clock;
    QWidget* m_content = nullptr;
};
