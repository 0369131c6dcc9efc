#pragma once

#include <QJsonObject>
#include <QUrl>
#include <chrono>

// Weather text for the configuration's weather widgets: a GET of each widget's "url", run in
// parallel, whose trimmed body becomes the widget's "weather_text".
namespace WeatherFetch {

struct Options
{
    // All fetches together end by then; what has not arrived is dropped.
    std::chrono::milliseconds deadline{10000};
    // Larger bodies are not weather lines: dropped.
    qint64 maxBodyBytes = 1024;
    // Tests serve plain http on 127.0.0.1; the application never sets this.
    bool allowLoopbackHTTP = false;
};

// https only (plain http to a loopback host when allowed), including every redirect target.
bool isFetchableURL(const QUrl& url, const Options& options = Options());

// Returns the configuration with "weather_text" set in the "config" of every "weather" widget
// whose fetch gave a 2xx answer with a UTF-8 body within the limits; other widgets are returned
// as they were (a refresh keeps the previous text). Blocks the calling thread, without running
// its event loop, until every fetch has ended or the deadline has passed.
QJsonObject enrich(const QJsonObject& config, const Options& options = Options());

} // namespace WeatherFetch
