/*
 * Runs a helper server as a child process and talks to it over loopback HTTP. start() has to
 * succeed first, because the port it reads from the child's output forms the origin that the
 * configuration and the control requests are built on.
 */
#pragma once

// The loopback identity platform + Graph peer, and requests to its control endpoints.
#include "MSGraphConfiguration.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTest>

class GraphPeer
{
public:
    bool start()
    {
        m_process.start(QStringLiteral(MS_GRAPH_SERVER), {});
        if (!m_process.waitForStarted() || !m_process.waitForReadyRead(10000))
            return false;
        const QByteArray line = m_process.readLine().trimmed();
        if (!line.startsWith("PORT "))
            return false;
        m_origin = QStringLiteral("http://127.0.0.1:%1").arg(QString::fromLatin1(line.mid(5)));
        return true;
    }
    ~GraphPeer()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    QString origin() const { return m_origin; }
    MSGraphConfiguration
    configuration(const QString& clientID = QStringLiteral("11111111-2222-3333-4444-555555555555")) const
    {
        // Both URLs get the same origin, since one process plays both roles.
        return {QUrl(m_origin), QUrl(m_origin), clientID};
    }
    QJsonObject control(const QJsonObject& body) { return call("POST", "/control", body); }
    QJsonObject stats() { return call("GET", "/stats", {}); }

private:
    // Blocks the caller in a local event loop until the reply finishes. A response that does not
    // parse as a JSON object comes back as an empty object.
    QJsonObject call(const QByteArray& verb, const QString& path, const QJsonObject& body)
    {
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(m_origin + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply* reply = manager.sendCustomRequest(request, verb, QJsonDocument(body).toJson());
        QEventLoop loop;
        // Connecting after sending misses nothing, as finished is delivered once the loop runs.
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QJsonObject result = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        return result;
    }
    QProcess m_process;
    QString m_origin;
};
