#pragma once

#include <QProcess>
#include <QRect>
#include <QString>

// One tests/peers/x11-window process and the window it maps. Commands (title, minimize, raise,
// unmap, destroy, ...) go to its standard input and are answered "ok" once the X server has
// handled them.
class X11WindowPeer
{
public:
    X11WindowPeer(const QString& program, const QString& title, const QRect& geometry, const QString& colour,
                  const QString& split = {}, const QString& display = {}, const QStringList& extraArgs = {})
    {
        QStringList args{QStringLiteral("--title"),
                         title,
                         QStringLiteral("--geometry"),
                         QStringLiteral("%1x%2+%3+%4")
                             .arg(geometry.width())
                             .arg(geometry.height())
                             .arg(geometry.x())
                             .arg(geometry.y()),
                         QStringLiteral("--colour"),
                         colour};
        if (!split.isEmpty())
            args << QStringLiteral("--split") << split;
        args << extraArgs;
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (!display.isEmpty()) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("DISPLAY"), display);
            m_process.setProcessEnvironment(environment);
        }
        m_process.start(program, args);
        const QByteArray line = readLine();
        if (line.startsWith("ready "))
            m_window = line.mid(6).trimmed().toUInt();
    }
    ~X11WindowPeer()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(2000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }
    X11WindowPeer(const X11WindowPeer&) = delete;
    X11WindowPeer& operator=(const X11WindowPeer&) = delete;

    // The X window id, 0 when the peer did not come up.
    quint32 window() const { return m_window; }
    qint64 pid() const { return m_process.processId(); }
    bool send(const QByteArray& command)
    {
        m_process.write(command + '\n');
        return readLine() == "ok";
    }

private:
    // "ready" waits for the window manager to map the window, which on a busy machine, as a
    // session starts, takes far longer than on a quiet one.
    QByteArray readLine()
    {
        while (!m_process.canReadLine())
            if (!m_process.waitForReadyRead(30000))
                return {};
        return m_process.readLine().trimmed();
    }

    QProcess m_process;
    quint32 m_window = 0;
};
