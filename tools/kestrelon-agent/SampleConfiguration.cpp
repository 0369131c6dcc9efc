#include "SampleConfiguration.h"

#include "core/Json.h"

#include <QJsonArray>

namespace {

QJsonObject widget(const QString& id, const QString& kind, const QString& name, bool enabled, double x,
                   double y, double width, double height, const QString& target, const QJsonObject& config,
                   const QString& updatedAt = {})
{
    QJsonObject w{{"id", id},
                  {"kind", kind},
                  {"name", name},
                  {"enabled", enabled},
                  {"position", QJsonObject{{"x", x}, {"y", y}}},
                  {"size", QJsonObject{{"width", width}, {"height", height}}},
                  {"config", config},
                  {"render_target", target}};
    if (!updatedAt.isEmpty())
        w.insert("updated_at", updatedAt);
    return w;
}

} // namespace

QJsonObject sampleConfiguration(const QDateTime& runStart)
{
    const QString started = platform::isoDateString(runStart);
    const QString pub = QStringLiteral("public");
    const QString priv = QStringLiteral("private");
    const QJsonArray widgets{
        // Camera picture (positions are fractions of the frame, from its top-left corner).
        widget("name-card", "name_card", "Name card", true, 0.03, 0.72, 0.34, 0.20, pub,
               {{"template", "card"},
                {"name", "Ada Lovelace"},
                {"role", "Analyst"},
                {"company", "Kestrelon"},
                {"pronouns", "she/her"}}),
        widget("clock", "time", "Clock", true, 0.78, 0.04, 0.19, 0.08, pub,
               {{"template", "card"}, {"timezone", "Europe/London"}}),
        widget("agenda", "agenda", "Agenda", true, 0.03, 0.04, 0.28, 0.30, pub,
               {{"items", "Welcome\nRoadmap\nQuestions"}, {"total_minutes", "30"}}, started),
        widget("join-qr", "qr_code", "Join link", true, 0.84, 0.60, 0.13, 0.23, pub,
               {{"url", "https://kestrelon.example/join"}, {"label", "Scan to join"}}),
        widget("next-up", "calendar_peek", "Next up", true, 0.40, 0.04, 0.25, 0.14, pub, {}),
        widget("callout-3", "callout", "Top banner", true, 0.40, 0.80, 0.40, 0.12, pub, {{"max_lines", "2"}}),
        widget("ticker", "stock_quote", "Stock quote", false, 0.70, 0.30, 0.20, 0.08, pub,
               {{"ticker", "KSTR"}, {"stock_price", "42.00"}, {"stock_direction", "up"}}),
        // On-screen HUD only.
        widget("focus", "pomodoro", "Focus timer", true, 0.70, 0.10, 0.25, 0.20, priv,
               {{"duration_minutes", "25"}}, started),
        widget("hard-stop", "hard_stop", "Hard stop", true, 0.70, 0.35, 0.25, 0.18, priv,
               {{"end_time", "17:30"}}),
        widget("questions", "question_queue", "Questions", true, 0.05, 0.40, 0.30, 0.25, priv,
               {{"questions", "What is the budget?\nWho owns the launch?"}}),
        widget("prompter", "teleprompter", "Teleprompter", true, 0.30, 0.05, 0.40, 0.20, priv,
               {{"content", "Thank everyone for joining."}}),
    };
    return {
        {"widgets", widgets},
        {"hud_layout", "panel_right"},
        {"prefer_high_res", false},
        {"loadouts", QJsonArray{QJsonObject{{"id", "loadout-sales"},
                                            {"user_id", "demo-user"},
                                            {"name", "Sales calls"},
                                            {"match_pattern", "sales"},
                                            {"widget_ids", QJsonArray{"name-card", "join-qr", "focus"}}}}},
        {"user_id", "demo-user"},
        {"user_email", "demo@kestrelon.invalid"}};
}
