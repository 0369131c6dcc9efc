#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>
#include <optional>
#include <utility>
#include <vector>

namespace platform::crash {

// One stack frame: the address, and where it lies (module path and offset in it) when known.
struct Frame
{
    quint64 address = 0;
    QString module;
    quint64 offset = 0;
    QString function; // empty when the module exports no symbol for it
};

struct Breadcrumb
{
    QDateTime timestamp;
    QString category;
    QString message;
    QVariantMap data;
    QString level = QStringLiteral("info");
};

struct User
{
    QString id;
    QString email; // empty: none
};

// The HTTP request an event is about, if any. Headers keep their spelling and order.
struct Request
{
    QString method;
    QString url;
    QList<std::pair<QString, QString>> headers;
    QString queryString;
    QString cookies;
};

// One event in the error tracker's format (event id, level, message or exception with its
// stack, breadcrumbs, user, tags, request, OS context).
struct Event
{
    QString eventID; // 32 hex digits; filled on capture when empty
    QDateTime timestamp;
    QString level = QStringLiteral("error");
    QString logger;
    QString message;
    QString exceptionType; // e.g. "SIGSEGV" or "hang"
    QString exceptionValue;
    std::vector<Frame> frames; // innermost first
    std::optional<Request> request;
    QMap<QString, QString> tags;
    QJsonObject extra;
    std::vector<Breadcrumb> breadcrumbs;
    std::optional<User> user;
    QString release;
    QString dist;
    QString environment;

    QJsonObject toJson() const;
};

} // namespace platform::crash
