/*
 * Runs the peer as a child process, learns its port from the first line it prints, and then talks
 * to it over HTTP to read the requests it received or to post a path with a status. start must
 * return true before the other calls, because it sets the address they use. The HTTP calls run the
 * event loop while they wait, up to 5 s each.
 */
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTest>

// The report-server peer (tests/peers/report-server): the error tracker's ingest and the
// backend on one loopback port.
class ReportServerPeer
{
public:
    bool start(const QString& program)
    {
        m_process.start(program, {});
        if (!m_process.waitForStarted())
            return false;
        // Waits up to about 10 s for a whole line, as a single wait may end with only part of it.
        for (int i = 0; i < 100 && !m_process.canReadLine(); ++i)
            m_process.waitForReadyRead(100);
        const QByteArray line = m_process.readLine().trimmed();
        if (!line.startsWith("PORT "))
            return false;
        m_base = QStringLiteral("http://127.0.0.1:%1").arg(QString::fromLatin1(line.mid(5)));
        return true;
    }
    ~ReportServerPeer()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

    QString base() const { return m_base; }
    QString port() const { return m_base.section(u':', 2); }

    // The requests received so far; clear forgets them at the peer.
    QJsonArray received(bool clear = false)
    {
        const QByteArray body =
            get(QStringLiteral("/received") + (clear ? QStringLiteral("?clear=1") : QString()));
        // A missing or unreadable answer gives an empty array, the same as no requests.
        return QJsonDocument::fromJson(body).array();
    }
    QJsonArray receivedAt(const QString& path)
    {
        QJsonArray matching;
        for (const QJsonValue& value : received())
            if (value.toObject().value(QStringLiteral("path")).toString().endsWith(path))
                matching.append(value);
        return matching;
    }
    void script(const QString& path, int status)
    {
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(m_base + QStringLiteral("/script")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/plain"));
        QNetworkReply* reply = manager.post(request, QStringLiteral("%1 %2").arg(path).arg(status).toUtf8());
        // On a timeout this marks the test as failed and returns from script only; the calling
        // test function goes on.
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 5000);
        reply->deleteLater();
    }

private:
    QByteArray get(const QString& path)
    {
        QNetworkAccessManager manager;
        QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(m_base + path)));
        if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 5000))
            qWarning("report-server did not answer");
        // Read before the local manager goes away, because it owns the reply.
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        return body;
    }

    QProcess m_process;
    QString m_base;
};
