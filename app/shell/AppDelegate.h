#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class AgentControl;
class SingleInstance;

// The application delegate: owns the long-lived services, runs the start-up sequence once the
// event loop runs, handles kestrelon:// URLs, and shuts down in order.
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    explicit AppDelegate(std::shared_ptr<AgentControl> agent = {}, QObject* parent = nullptr);
    ~AppDelegate() override;

    // The one delegate of the process, installed by the entry point.
    static AppDelegate* shared();
    static void install(AppDelegate* delegate);

    // URLs given on the command line: handed to the running instance, or handled here once
    // launching has finished.
    void setLaunchURLs(const QStringList& urls);
    // Where the single-instance lock and the hand-over socket live; the runtime folder by default.
    void setInstanceDirectory(const QString& directory);

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }

    // URLs as received, in order.
    void application(const QStringList& urls);
    void handle(const QString& url);
    void handleAuth(const QString& url);

    static void migrateUserDefaultsKeys();
    static std::optional<QString> releasePhase(const QString& shortVersion);

    AgentControl* agent() const { return m_agent.get(); }

private:
    bool passSingleInstanceGuard();

    std::shared_ptr<AgentControl> m_agent;
    std::unique_ptr<SingleInstance> m_singleInstance;
    QStringList m_launchURLs;
    QString m_instanceDirectory;
};
