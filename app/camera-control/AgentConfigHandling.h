#pragma once

#include "CalloutState.h"
#include "WidgetModels.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class PrivateWidgetRouting;

inline constexpr char kestrelonPublicWidgetsChanged[] = "kestrelonPublicWidgetsChanged";

// What happens to one agent configuration between the socket and its two destinations: live
// content filled in, the widgets narrowed by loadout and split into the camera's public
// document and the HUD's private widgets. Everything here is free of queues and timers; the
// listener runs it on its work queue.
namespace AgentConfigHandling {

// Live content read once per publish.
struct LiveContent
{
    std::map<QString, CalloutState::Content> calloutSlots;
    QString meetingTitle;
    std::optional<QDateTime> meetingStartsAt;
    bool loadoutsPaused = false;
    bool preferHighRes = false;

    // The shared callout and calendar-peek state with the two preferences given.
    static LiveContent current(bool loadoutsPaused, bool preferHighRes);
};

// Callout widgets show the application's own slot content ("text" or "image_b64"), never what
// the agent sent. A configuration without a "widgets" array of objects is returned unchanged.
QJsonObject injectCalloutState(const QJsonObject& config,
                               const std::map<QString, CalloutState::Content>& slotContents);
// Calendar-peek widgets get "calendar_event_title" (when not empty) and
// "calendar_event_starts_at" (UTC, "YYYY-MM-DDThh:mm:ssZ", when known); stale values are removed.
QJsonObject injectCalendarPeekState(const QJsonObject& config, const QString& title,
                                    const std::optional<QDateTime>& startsAt);

enum class LoadoutOutcome { NotApplied, Matched, NoMatch, Bypass };

struct LoadoutNarrowing
{
    std::vector<WidgetInfo> widgets;
    LoadoutOutcome outcome = LoadoutOutcome::NotApplied;
    QString loadoutName; // when matched
};

// The first loadout whose match pattern occurs in the meeting title (ignoring case, literally;
// an empty pattern never matches) keeps exactly its widgets, in document order. Paused loadouts
// or an empty title keep all widgets.
LoadoutNarrowing narrowByLoadout(const WidgetConfigFile& config, const QString& meetingTitle,
                                 bool loadoutsPaused);
// The usage counter an outcome counts: "loadout_matched", "loadout_no_match", "loadout_bypass";
// empty for NotApplied.
QString counterName(LoadoutOutcome outcome);

struct SplitWidgets
{
    std::vector<WidgetInfo> publicWidgets;
    std::vector<WidgetInfo> privateWidgets;
};
// Private are the widgets whose render target is exactly "private"; all others go to the camera.
SplitWidgets splitByRenderTarget(const std::vector<WidgetInfo>& widgets);

struct BriefingChoice
{
    std::optional<QString> provider; // none: remove the stored value
    std::optional<QString> model;
};

struct Publication
{
    QByteArray publicDocument; // compact WidgetConfigFile: the public widgets and prefer_high_res
    std::vector<WidgetInfo> publicWidgets;
    std::vector<WidgetInfo> privateWidgets;
    HudLayout layout;
    LoadoutOutcome loadoutOutcome = LoadoutOutcome::NotApplied;
    std::optional<BriefingChoice> briefing; // from the first enabled "ai_prompt" widget
    std::optional<QString> userID;          // when the configuration names a user
    std::optional<QString> userEmail;
    QStringList enabledKinds; // of the narrowed widgets, in order
};

// Live content, decode, loadout, split and the public document. None (after one log line) when
// the enriched configuration does not decode or the public subset cannot be encoded: then
// nothing may be published and the HUD stays as it is.
std::optional<Publication> preparePublication(const QJsonObject& config, const LiveContent& live);

// Writes the public document through publish, logs the result, then on the main thread posts
// kestrelonPublicWidgetsChanged and hands the private widgets to the HUD (which must outlive
// the call's queued work). Returns publish's result.
bool deliver(const Publication& publication, const std::function<bool(const QByteArray&)>& publish,
             PrivateWidgetRouting* hud);

} // namespace AgentConfigHandling
