#include "TypicalWidgets.h"

#include "core/Json.h"

#include <QDateTime>

namespace {

WidgetInfo widget(const char* kind, double x, double y, double w, double h,
                  std::initializer_list<std::pair<const char*, const char*>> settings,
                  std::optional<QString> updatedAt = std::nullopt)
{
    WidgetInfo info;
    info.id = QStringLiteral("bench-") + QLatin1String(kind);
    info.kind = QLatin1String(kind);
    info.name = QLatin1String(kind);
    info.enabled = true;
    info.position = {x, y};
    info.size = {w, h};
    WidgetConfig config;
    for (const auto& [key, value] : settings)
        config.insert(QString::fromUtf8(key), JSONValue::string(QString::fromUtf8(value)));
    info.config = config;
    info.updatedAt = std::move(updatedAt);
    return info;
}

} // namespace

std::vector<WidgetInfo> typicalWidgets()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString runStart = platform::isoDateString(now.addSecs(-7 * 60));
    const QString meeting = platform::isoDateString(now.addSecs(25 * 60));
    const QString endTime = now.toLocalTime().addSecs(40 * 60).toString(QStringLiteral("HH:mm"));
    return {
        widget("name_card", 0.02, 0.78, 0.24, 0.12,
               {{"name", "Alex Morgan"}, {"title", "Head of Product"}, {"company", "Kestrelon"}}),
        widget("time", 0.78, 0.03, 0.19, 0.08, {{"timezone", "Europe/Berlin"}, {"label", "Berlin"}}),
        widget("weather", 0.78, 0.13, 0.19, 0.08, {{"city", "Berlin"}, {"temperature", "18"}, {"condition", "Cloudy"}}),
        widget("stock_quote", 0.78, 0.23, 0.19, 0.08, {{"symbol", "ACME"}, {"price", "182.40"}, {"change", "+1.2"}}),
        widget("callout", 0.30, 0.05, 0.40, 0.10, {{"text", "Launch is on track for Thursday — questions welcome!"}}),
        widget("calendar_peek", 0.02, 0.03, 0.22, 0.12,
               {{"calendar_event_title", "Quarterly planning review"}, {"calendar_event_starts_at", meeting.toUtf8().constData()}}),
        widget("question_queue", 0.02, 0.18, 0.22, 0.30,
               {{"questions", "What is the rollout plan?\nWho owns the migration?\nHow do we measure success?\nAny risks for Q3?"}}),
        widget("hard_stop", 0.55, 0.78, 0.20, 0.12, {{"end_time", endTime.toUtf8().constData()}}),
        widget("pomodoro", 0.78, 0.78, 0.19, 0.12, {{"duration_minutes", "25"}}, runStart),
        widget("agenda", 0.78, 0.34, 0.19, 0.30,
               {{"items", "Intro\nRoadmap\nDemo\nBudget\nQ&A"}, {"total_minutes", "45"}}, runStart),
    };
}

