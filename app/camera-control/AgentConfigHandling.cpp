/*
 * Turns one agent configuration plus the live content into a Publication and delivers it. The raw
 * JSON is edited first, with callout and calendar values set per widget, and only then decoded,
 * narrowed by loadout and split into public and private widgets. The camera's document is built
 * from the public part alone. Any decode or encode failure ends the preparation without a result,
 * so a half-processed document never reaches deliver. The steps keep no state between calls and
 * take all they need as arguments; only LiveContent::current reads shared state.
 */
#include "AgentConfigHandling.h"

#include "CalendarPeekState.h"
#include "PrivateWidgetRouting.h"
#include "core/Json.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/SerialQueue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QVariant>

namespace AgentConfigHandling {

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AgentConfigListener"));

// Applies edit to the "config" object of every widget object of the given kind.
QJsonObject editWidgets(const QJsonObject& config, const QString& kind,
                        const std::function<void(const QJsonObject& widget, QJsonObject& settings)>& edit)
{
    // A document without a "widgets" array goes back untouched, and the decoder later decides
    // about it.
    const QJsonValue widgetsValue = config.value(QStringLiteral("widgets"));
    if (!widgetsValue.isArray())
        return config;
    QJsonArray widgets = widgetsValue.toArray();
    // All or nothing: one element that is not an object, as in [{...}, 5], leaves the whole
    // document unedited.
    for (const QJsonValue& widget : widgets) {
        if (!widget.isObject())
            return config;
    }
    for (int i = 0; i < widgets.size(); ++i) {
        // toObject and at hand out copies, so an edit only counts once the settings are back in
        // the widget and the widget is back in the array.
        QJsonObject widget = widgets.at(i).toObject();
        // A widget without "kind" yields an undefined value, which equals no string, so it is
        // skipped.
        if (widget.value(QStringLiteral("kind")) != QJsonValue(kind))
            continue;
        // A missing "config", or one that is not an object, starts out empty; the widget then gets
        // a "config" object even if edit adds nothing.
        QJsonObject settings = widget.value(QStringLiteral("config")).toObject();
        edit(widget, settings);
        widget.insert(QStringLiteral("config"), settings);
        widgets.replace(i, widget);
    }
    QJsonObject result = config;
    result.insert(QStringLiteral("widgets"), widgets);
    return result;
}

} // namespace

LiveContent LiveContent::current(bool loadoutsPaused, bool preferHighRes)
{
    // One snapshot serves the whole publish, so the title shown in the calendar widget is the same
    // one the loadouts are matched against.
    LiveContent live;
    live.calloutSlots = CalloutState::shared().allSlots();
    const auto peek = CalendarPeekState::shared().snapshot();
    live.meetingTitle = peek.title;
    live.meetingStartsAt = peek.startsAt;
    live.loadoutsPaused = loadoutsPaused;
    live.preferHighRes = preferHighRes;
    return live;
}

QJsonObject injectCalloutState(const QJsonObject& config,
                               const std::map<QString, CalloutState::Content>& slotContents)
{
    return editWidgets(config, QStringLiteral("callout"),
                       [&](const QJsonObject& widget, QJsonObject& settings) {
                           const QJsonValue id = widget.value(QStringLiteral("id"));
                           if (!id.isString())
                               return;
                           // Both keys go before the slot is looked up, so a widget with an empty
                           // slot shows nothing rather than content that came with the document.
                           settings.remove(QStringLiteral("text"));
                           settings.remove(QStringLiteral("image_b64"));
                           const auto slot = slotContents.find(id.toString());
                           if (slot == slotContents.end())
                               return;
                           // At most one of the two keys is present afterwards; an image travels
                           // as base64 because JSON has no binary type.
                           if (slot->second.kind == CalloutState::Content::Kind::Text)
                               settings.insert(QStringLiteral("text"), slot->second.text);
                           else
                               settings.insert(QStringLiteral("image_b64"),
                                               QString::fromLatin1(slot->second.image.toBase64()));
                       });
}

QJsonObject injectCalendarPeekState(const QJsonObject& config, const QString& title,
                                    const std::optional<QDateTime>& startsAt)
{
    return editWidgets(config, QStringLiteral("calendar_peek"),
                       [&](const QJsonObject&, QJsonObject& settings) {
                           // Removed first, so that without a meeting no title or start time from
                           // the document remains.
                           settings.remove(QStringLiteral("calendar_event_title"));
                           settings.remove(QStringLiteral("calendar_event_starts_at"));
                           if (!title.isEmpty())
                               settings.insert(QStringLiteral("calendar_event_title"), title);
                           // Independent of the title: a meeting with a known start but no title
                           // still gets its time.
                           if (startsAt && startsAt->isValid())
                               settings.insert(QStringLiteral("calendar_event_starts_at"),
                                               platform::isoDateString(*startsAt));
                       });
}

// Starts from all widgets and replaces them only on a match. Without loadouts or without a title
// the outcome is NotApplied; with a title it is Bypass while paused, Matched for the first fitting
// pattern, and NoMatch when none fits. Only Matched changes the widget list.
LoadoutNarrowing narrowByLoadout(const WidgetConfigFile& config, const QString& meetingTitle,
                                 bool loadoutsPaused)
{
    LoadoutNarrowing result;
    result.widgets = config.widgets;
    if (!config.loadouts || config.loadouts->empty())
        return result;
    // Pausing counts as a bypass only while there is a title, since otherwise no loadout could
    // have applied anyway.
    if (loadoutsPaused) {
        if (!meetingTitle.isEmpty())
            result.outcome = LoadoutOutcome::Bypass;
        return result;
    }
    if (meetingTitle.isEmpty())
        return result;

    for (const LoadoutInfo& loadout : *config.loadouts) {
        // contains is true for an empty string, so without the first test a loadout with no
        // pattern would match every meeting.
        if (loadout.matchPattern.isEmpty() ||
            !meetingTitle.contains(loadout.matchPattern, Qt::CaseInsensitive))
            continue;
        // Used for lookup only; the order comes from the configuration. With widgets a, b, c and a
        // loadout listing c, a, x, the result is a, c, and the unknown x is ignored.
        const QSet<QString> kept(loadout.widgetIDs.begin(), loadout.widgetIDs.end());
        // A matching loadout that lists no known widget therefore leaves none at all.
        result.widgets.clear();
        for (const WidgetInfo& widget : config.widgets) {
            if (kept.contains(widget.id))
                result.widgets.push_back(widget);
        }
        result.outcome = LoadoutOutcome::Matched;
        result.loadoutName = loadout.name;
        // Never the title: it names the meeting, and logs leave with bug reports.
        logger.notice(QStringLiteral("Loadout '%1' matched the meeting — narrowed %2 → %3 widgets")
                          .arg(loadout.name)
                          .arg(config.widgets.size())
                          .arg(result.widgets.size()));
        // Later loadouts are not tried, so their order in the document decides when several
        // patterns fit the title.
        return result;
    }
    result.outcome = LoadoutOutcome::NoMatch;
    return result;
}

QString counterName(LoadoutOutcome outcome)
{
    switch (outcome) {
    case LoadoutOutcome::Matched:
        return QStringLiteral("loadout_matched");
    case LoadoutOutcome::NoMatch:
        return QStringLiteral("loadout_no_match");
    case LoadoutOutcome::Bypass:
        return QStringLiteral("loadout_bypass");
    // Falls out of the switch to the empty name, which the handler takes as nothing to count.
    case LoadoutOutcome::NotApplied:
        break;
    }
    return {};
}

// Both halves keep the order of the input, and each widget lands in exactly one of them.
SplitWidgets splitByRenderTarget(const std::vector<WidgetInfo>& widgets)
{
    SplitWidgets split;
    for (const WidgetInfo& widget : widgets)
        (widget.isPrivate() ? split.privateWidgets : split.publicWidgets).push_back(widget);
    return split;
}

std::optional<Publication> preparePublication(const QJsonObject& config, const LiveContent& live)
{
    const QJsonObject enriched = injectCalendarPeekState(injectCalloutState(config, live.calloutSlots),
                                                         live.meetingTitle, live.meetingStartsAt);
    QString error;
    const auto file = WidgetJSON::decodeWidgetConfigFile(QJsonValue(enriched), &error);
    if (!file) {
        // Sending the undecoded document whole would put private widgets into the video.
        logger.error(
            QStringLiteral("Failed to decode enriched config into WidgetConfigFile — not published, HUD not "
                           "updated: %1")
                .arg(error));
        return std::nullopt;
    }

    Publication publication;
    // Looks at all widgets, not the narrowed ones, so a loadout that hides the "ai_prompt" widget
    // does not change the remembered choice. Disabled ones are passed over, and the first enabled
    // one ends the search.
    for (const WidgetInfo& widget : file->widgets) {
        if (widget.kind == u"ai_prompt" && widget.enabled) {
            publication.briefing = BriefingChoice{widget.configString(QStringLiteral("provider")),
                                                  widget.configString(QStringLiteral("model"))};
            break;
        }
    }
    // The email is taken only together with a non-empty user ID; on its own it is dropped.
    if (file->userID && !file->userID->isEmpty()) {
        publication.userID = file->userID;
        publication.userEmail = file->userEmail;
    }

    // Narrowing comes before the split, so a loadout limits the HUD's private widgets as well as
    // the camera's.
    LoadoutNarrowing narrowed = narrowByLoadout(*file, live.meetingTitle, live.loadoutsPaused);
    publication.loadoutOutcome = narrowed.outcome;
    SplitWidgets split = splitByRenderTarget(narrowed.widgets);
    publication.layout = HudLayout::parse(file->hudLayout);
    for (const WidgetInfo& widget : narrowed.widgets) {
        // Disabled widgets stay in the published lists but are not reported as kinds. Two enabled
        // widgets of one kind add it twice.
        if (widget.enabled && !widget.kind.isEmpty())
            publication.enabledKinds.append(widget.kind);
    }

    // Built afresh instead of copied from the decoded file, so that the user, the loadouts and the
    // private widgets do not travel to the camera.
    WidgetConfigFile publicFile;
    publicFile.widgets = split.publicWidgets;
    publicFile.preferHighRes = live.preferHighRes;
    const auto bytes = WidgetJSON::encodeToBytes(publicFile, &error);
    if (!bytes) {
        logger.error(QStringLiteral("Failed to encode public widget subset: %1").arg(error));
        return std::nullopt;
    }
    publication.publicDocument = *bytes;
    // Moved only now, after the encoding; split must not be read past this point.
    publication.publicWidgets = std::move(split.publicWidgets);
    publication.privateWidgets = std::move(split.privateWidgets);
    return publication;
}

bool deliver(const Publication& publication, const std::function<bool(const QByteArray&)>& publish,
             PrivateWidgetRouting* hud)
{
    // Without a publish function the result is false, the same as a refused write, so the caller
    // goes on to retry.
    const bool ok = publish && publish(publication.publicDocument);
    logger.notice(QStringLiteral("Published %1 bytes (%2 public widgets) → %3")
                      .arg(publication.publicDocument.size())
                      .arg(publication.publicWidgets.size())
                      .arg(ok ? QStringLiteral("ok") : QStringLiteral("failed")));
    // Both reach the main thread in this order, whether or not the camera took the document.
    platform::MainQueue::async([publicWidgets = publication.publicWidgets] {
        platform::NotificationCenter::defaultCenter().post(
            QString::fromLatin1(kestrelonPublicWidgetsChanged),
            {{QStringLiteral("publicWidgets"), QVariant::fromValue(publicWidgets)}});
    });
    if (hud) {
        platform::MainQueue::async([hud, privateWidgets = publication.privateWidgets,
                                    layout = publication.layout] { hud->update(privateWidgets, layout); });
    }
    return ok;
}

} // namespace AgentConfigHandling
