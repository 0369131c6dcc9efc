#pragma once

#include "net/HTTPClient.h"
#include "net/URLPolicy.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTest>

// The fake cloud server of tests/peers/cloud-ai-server, started once per test program.
class CloudPeer
{
public:
    bool start()
    {
        platform::net::setLoopbackHTTPAllowed(true);
        m_process.start(QStringLiteral(CLOUD_PEER), {});
        if (!m_process.waitForStarted())
            return false;
        for (int i = 0; i < 100 && !m_process.canReadLine(); ++i)
            m_process.waitForReadyRead(100);
        const QByteArray line = m_process.readLine().trimmed();
        if (!line.startsWith("PORT "))
            return false;
        m_base = QStringLiteral("http://127.0.0.1:%1").arg(QString::fromLatin1(line.mid(5)));
        return true;
    }
    void stop()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    QString base() const { return m_base; }

    QJsonArray requests() { return control("GET", "/control/requests"); }
    QJsonArray disconnects() { return control("GET", "/control/disconnects"); }
    void reset() { control("POST", "/control/reset"); }

private:
    QJsonArray control(const QByteArray& method, const QString& path)
    {
        platform::net::HTTPRequest request;
        request.method = method;
        request.url = QUrl(m_base + path);
        request.timeout = std::chrono::seconds(10);
        return QJsonDocument::fromJson(m_http.sendAndWait(request).body).array();
    }

    QProcess m_process;
    QString m_base;
    platform::SerialQueue m_queue{QStringLiteral("com.kestrelon.app.CloudPeerControl")};
    platform::net::HTTPClient m_http{m_queue};
};
