#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace platform {

// Where the on-demand services live: their sockets, the launch-agent descriptions that ship
// with the install, the ones this user registered, and the programs they start.
struct ServiceDirectories
{
    QString sockets;          // <runtime>/services, private (0700)
    QString bundledAgents;    // <share>/launch-agents
    QString registeredAgents; // <config>/launch-agents, private (0700)
    QString programs;         // <prefix>/libexec/kestrelon

    static ServiceDirectories standard();
};

// A launch-agent description: a small JSON file "<name>.json", for example
//   {"label": "com.kestrelon.app.pipmode",
//    "services": ["QX4TMW7RZ2.com.kestrelon.app.pipmode"],
//    "program": "insetcaster", "arguments": []}
// "program" is a path relative to the programs folder ("..", absolute paths and empty parts are
// refused); "arguments" is optional.
struct LaunchAgentDescription
{
    QString label;
    QStringList services;
    QString program;
    QStringList arguments;

    static std::optional<LaunchAgentDescription> parse(const QByteArray& json, QString* error = nullptr);
    QByteArray toJson() const;
};

enum class LaunchAgentStatus {
    NotRegistered, // shipped but not registered by this user
    Enabled,       // registered: a dial may start it
    NotFound,      // no such description ships with the install
};

// Names are file names without ".json": letters, digits, '.', '_' and '-'.
bool isValidLaunchAgentName(const QString& name);
bool isValidServiceName(const QString& serviceName);

// Registration copies the bundled description into the user's registration folder.
LaunchAgentStatus launchAgentStatus(const QString& name, const ServiceDirectories& dirs = ServiceDirectories::standard());
bool registerLaunchAgent(const QString& name, QString* error = nullptr,
                         const ServiceDirectories& dirs = ServiceDirectories::standard());
bool unregisterLaunchAgent(const QString& name, QString* error = nullptr,
                           const ServiceDirectories& dirs = ServiceDirectories::standard());

// The registered description that declares serviceName, if any.
std::optional<LaunchAgentDescription> registeredAgentForService(const QString& serviceName,
                                                                const ServiceDirectories& dirs);
// The program of a description inside dirs.programs; empty when it is not an executable file there.
QString resolveAgentProgram(const LaunchAgentDescription& agent, const ServiceDirectories& dirs,
                            QString* error = nullptr);
// Starts the agent's program detached (it outlives the caller and is never a zombie of it).
bool launchAgent(const LaunchAgentDescription& agent, const ServiceDirectories& dirs, QString* error = nullptr);

// The socket of a service: <sockets>/<hash of the service name>.sock.
QString serviceSocketPath(const QString& serviceName, const ServiceDirectories& dirs);

} // namespace platform
