#pragma once

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTemporaryDir>
#include <optional>

// A folder of stand-in v4l2loopback devices (platform/camera-device/V4l2StandIn): what a test
// sets up on each node, and what the writer recorded there.
class StandInLoopback
{
public:
    QString path() const { return m_dir.path(); }
    bool isValid() const { return m_dir.isValid(); }

    // A node videoN with a card label; driver other than the loopback's for a real camera.
    void addNode(int n, const QByteArray& card, const QByteArray& driver = "v4l2 loopback")
    {
        QDir(m_dir.path()).mkdir(node(n));
        set(n, "card", card);
        set(n, "driver", driver);
    }
    void set(int n, const char* file, const QByteArray& content)
    {
        QFile f(filePath(n, file));
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(content);
    }
    void remove(int n, const char* file) { QFile::remove(filePath(n, file)); }
    void setReaders(int n, int readers) { set(n, "readers", QByteArray::number(readers)); }

    QJsonObject format(int n) const { return json(n, "format"); }
    QJsonObject interval(int n) const { return json(n, "interval"); }
    // The times (ns) of the frames written so far.
    QList<qint64> frameTimes(int n) const
    {
        QList<qint64> times;
        QFile f(filePath(n, "frames"));
        if (!f.open(QIODevice::ReadOnly))
            return times;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (!line.isEmpty())
                times << line.split(' ').value(0).toLongLong();
        return times;
    }
    // The latest frame written, taken so that the writer leaves the next one.
    std::optional<QByteArray> takeFrame(int n)
    {
        QFile f(filePath(n, "frame"));
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QByteArray bytes = f.readAll();
        f.remove();
        return bytes;
    }
    // Drops the frame written so far: the next one taken is written after this call.
    void dropFrame(int n) { QFile::remove(filePath(n, "frame")); }

    static QString node(int n) { return QStringLiteral("video%1").arg(n); }
    QString nodePath(int n) const { return m_dir.filePath(node(n)); }

private:
    QString filePath(int n, const char* file) const { return nodePath(n) + u'/' + QLatin1String(file); }
    QJsonObject json(int n, const char* file) const
    {
        QFile f(filePath(n, file));
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
    }

    QTemporaryDir m_dir; // 0700: the writer honours only a private folder
};
