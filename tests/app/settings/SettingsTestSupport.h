#pragma once

#include "../shell/PrivateHome.h"
#include "SettingsWindowController.h"
#include "core/NotificationCenter.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QMainWindow>
#include <QStringList>
#include <deque>
#include <functional>

// Saves a picture of a window beside the test binary, under screenshots/.
inline QString saveSettingsScreenshot(const QImage& image, const QString& name)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    const bool saved = image.save(path);
    qInfo().noquote() << (saved ? "screenshot:" : "screenshot FAILED:") << path;
    return saved ? path : QString();
}

// Records every notification of the given names, in order.
class NotificationRecorder
{
public:
    explicit NotificationRecorder(const QStringList& names)
    {
        for (const QString& name : names)
            m_tokens.push_back(platform::NotificationCenter::defaultCenter().addObserver(
                name, [this](const platform::Notification& n) { posted.push_back(n); }));
    }
    QStringList names() const
    {
        QStringList out;
        for (const auto& n : posted)
            out << n.name;
        return out;
    }
    std::vector<platform::Notification> posted;

private:
    std::vector<platform::ObserverToken> m_tokens;
};

// Background work held until the test runs it, so the order of replies is the test's choice.
class HeldWork
{
public:
    std::function<void(std::function<void()>)> runner()
    {
        return [this](std::function<void()> work) { m_jobs.push_back(std::move(work)); };
    }
    std::size_t pending() const { return m_jobs.size(); }
    // Runs job i (in arrival order among those still held) on this thread.
    void run(std::size_t i)
    {
        auto job = std::move(m_jobs[i]);
        m_jobs.erase(m_jobs.begin() + qsizetype(i));
        job();
        QCoreApplication::processEvents();
    }
    void runAll()
    {
        while (!m_jobs.empty())
            run(0);
    }
    void drop() { m_jobs.clear(); }

private:
    std::deque<std::function<void()>> m_jobs;
};
