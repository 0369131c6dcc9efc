#include "Event.h"

#include "SystemIdentity.h"

#include <QJsonArray>

namespace platform::crash {

namespace {

QString hex(quint64 value)
{
    return QStringLiteral("0x") + QString::number(value, 16);
}

double epochSeconds(const QDateTime& time)
{
    return double(time.toMSecsSinceEpoch()) / 1000.0;
}

} // namespace

QJsonObject Event::toJson() const
{
    QJsonObject event;
    event.insert(QStringLiteral("event_id"), eventID);
    event.insert(QStringLiteral("timestamp"), epochSeconds(timestamp));
    event.insert(QStringLiteral("platform"), QStringLiteral("native"));
    event.insert(QStringLiteral("level"), level);
    if (!logger.isEmpty())
        event.insert(QStringLiteral("logger"), logger);
    if (!message.isEmpty())
        event.insert(QStringLiteral("message"), QJsonObject{{QStringLiteral("formatted"), message}});
    if (!exceptionType.isEmpty()) {
        QJsonArray frameList;
        // The tracker wants the outermost frame first.
        for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
            QJsonObject frame{{QStringLiteral("instruction_addr"), hex(it->address)}};
            if (!it->module.isEmpty()) {
                frame.insert(QStringLiteral("package"), it->module);
                frame.insert(QStringLiteral("addr_offset"), hex(it->offset));
            }
            if (!it->function.isEmpty())
                frame.insert(QStringLiteral("function"), it->function);
            frameList.append(frame);
        }
        QJsonObject exception{{QStringLiteral("type"), exceptionType},
                              {QStringLiteral("value"), exceptionValue}};
        if (!frameList.isEmpty())
            exception.insert(QStringLiteral("stacktrace"),
                             QJsonObject{{QStringLiteral("frames"), frameList}});
        event.insert(QStringLiteral("exception"),
                     QJsonObject{{QStringLiteral("values"), QJsonArray{exception}}});
    }
    if (request) {
        QJsonObject headers;
        for (const auto& [name, value] : request->headers)
            headers.insert(name, value);
        QJsonObject req{{QStringLiteral("url"), request->url}, {QStringLiteral("headers"), headers}};
        if (!request->method.isEmpty())
            req.insert(QStringLiteral("method"), request->method);
        if (!request->queryString.isEmpty())
            req.insert(QStringLiteral("query_string"), request->queryString);
        if (!request->cookies.isEmpty())
            req.insert(QStringLiteral("cookies"), request->cookies);
        event.insert(QStringLiteral("request"), req);
    }
    if (!tags.isEmpty()) {
        QJsonObject tagObject;
        for (auto it = tags.cbegin(); it != tags.cend(); ++it)
            tagObject.insert(it.key(), it.value());
        event.insert(QStringLiteral("tags"), tagObject);
    }
    if (!extra.isEmpty())
        event.insert(QStringLiteral("extra"), extra);
    if (!breadcrumbs.empty()) {
        QJsonArray values;
        for (const Breadcrumb& crumb : breadcrumbs)
            values.append(QJsonObject{{QStringLiteral("timestamp"), epochSeconds(crumb.timestamp)},
                                      {QStringLiteral("category"), crumb.category},
                                      {QStringLiteral("message"), crumb.message},
                                      {QStringLiteral("level"), crumb.level},
                                      {QStringLiteral("data"), QJsonObject::fromVariantMap(crumb.data)}});
        event.insert(QStringLiteral("breadcrumbs"), QJsonObject{{QStringLiteral("values"), values}});
    }
    if (user) {
        QJsonObject userObject{{QStringLiteral("id"), user->id}};
        if (!user->email.isEmpty())
            userObject.insert(QStringLiteral("email"), user->email);
        event.insert(QStringLiteral("user"), userObject);
    }
    if (!release.isEmpty())
        event.insert(QStringLiteral("release"), release);
    if (!dist.isEmpty())
        event.insert(QStringLiteral("dist"), dist);
    if (!environment.isEmpty())
        event.insert(QStringLiteral("environment"), environment);
    const SystemIdentity system = SystemIdentity::current();
    event.insert(QStringLiteral("contexts"),
                 QJsonObject{{QStringLiteral("os"),
                              QJsonObject{{QStringLiteral("name"), system.distributionName},
                                          {QStringLiteral("version"), system.distributionVersion},
                                          {QStringLiteral("kernel_version"), system.kernelRelease}}}});
    return event;
}

} // namespace platform::crash
