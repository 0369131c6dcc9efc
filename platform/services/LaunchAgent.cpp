/*
 * Manages the JSON descriptions that say which program serves which named service, and starts
 * those programs on demand. Registering parses a bundled description and writes it into the user's
 * registration folder; unregistering deletes that copy. To start a service,
 * registeredAgentForService() searches the registered copies for one that declares the name, then
 * launchAgent() resolves its program and starts it detached. Descriptions read from disk go
 * through LaunchAgentDescription::parse(), whose checks the later steps rely on.
 */
#include "LaunchAgent.h"

#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/Process.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

namespace platform {

namespace {

const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("OnDemandServices"));
constexpr qint64 kMaximumDescriptionSize = 64 * 1024;

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// The name goes into the path unchanged, so callers check it with isValidLaunchAgentName() first.
QString descriptionPath(const QString& folder, const QString& name)
{
    return folder + QLatin1Char('/') + name + QStringLiteral(".json");
}

std::optional<LaunchAgentDescription> readDescription(const QString& path, QString* error)
{
    auto bytes = readFileLimited(path, kMaximumDescriptionSize, error);
    if (!bytes)
        return std::nullopt;
    return LaunchAgentDescription::parse(*bytes, error);
}

} // namespace

ServiceDirectories ServiceDirectories::standard()
{
    return {paths::runtimeDirectory() + QStringLiteral("/svc"),
            paths::shareDirectory() + QStringLiteral("/launch-agents"),
            paths::configDirectory() + QStringLiteral("/launch-agents"), paths::applicationExecutableDirectory()};
}

// A slash matches nowhere and the first character cannot be a dot, so a name can neither leave its
// folder nor make a hidden file: "my.agent" passes, "../x" and ".x" do not.
bool isValidLaunchAgentName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]{0,99}$"));
    return pattern.match(name).hasMatch();
}

bool isValidServiceName(const QString& serviceName)
{
    return isValidLaunchAgentName(serviceName);
}

std::optional<LaunchAgentDescription> LaunchAgentDescription::parse(const QByteArray& json, QString* error)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    // A syntax error leaves a null document, so this one test refuses both broken JSON and a root
    // that is an array.
    if (!doc.isObject()) {
        fail(error, QStringLiteral("launch-agent description is not a JSON object"));
        return std::nullopt;
    }
    const QJsonObject o = doc.object();
    LaunchAgentDescription d;
    const QJsonValue label = o.value(QStringLiteral("label"));
    const QJsonValue services = o.value(QStringLiteral("services"));
    const QJsonValue program = o.value(QStringLiteral("program"));
    const QJsonValue arguments = o.value(QStringLiteral("arguments"));
    if (!label.isString() || label.toString().isEmpty()) {
        fail(error, QStringLiteral("launch-agent description: \"label\" must be a non-empty string"));
        return std::nullopt;
    }
    d.label = label.toString();
    if (!services.isArray() || services.toArray().isEmpty()) {
        fail(error, QStringLiteral("launch-agent description: \"services\" must be a non-empty array"));
        return std::nullopt;
    }
    for (const QJsonValue& s : services.toArray()) {
        if (!s.isString() || !isValidServiceName(s.toString())) {
            fail(error, QStringLiteral("launch-agent description: invalid service name"));
            return std::nullopt;
        }
        d.services << s.toString();
    }
    // Splitting on the slash exposes each path component: "tools/../x" yields "..", while
    // "tools//x" and "tools/" yield an empty part, and each is refused. A plain "insetcaster" is a
    // single part and passes. For a value that is not a string, toString() gives an empty string
    // and the isString() test refuses it.
    const QString p = program.toString();
    const QStringList parts = p.split(QLatin1Char('/'));
    if (!program.isString() || p.isEmpty() || p.startsWith(QLatin1Char('/'))
        || parts.contains(QStringLiteral("..")) || parts.contains(QStringLiteral(".")) || parts.contains(QString())) {
        fail(error, QStringLiteral("launch-agent description: \"program\" must be a relative path inside the "
                                   "install's programs folder"));
        return std::nullopt;
    }
    d.program = p;
    // Only an absent key means no arguments; an explicit null is not an array and is refused.
    if (!arguments.isUndefined()) {
        if (!arguments.isArray()) {
            fail(error, QStringLiteral("launch-agent description: \"arguments\" must be an array of strings"));
            return std::nullopt;
        }
        for (const QJsonValue& a : arguments.toArray()) {
            if (!a.isString()) {
                fail(error, QStringLiteral("launch-agent description: \"arguments\" must be an array of strings"));
                return std::nullopt;
            }
            d.arguments << a.toString();
        }
    }
    return d;
}

QByteArray LaunchAgentDescription::toJson() const
{
    QJsonObject o{{QStringLiteral("label"), label},
                  {QStringLiteral("services"), QJsonArray::fromStringList(services)},
                  {QStringLiteral("program"), program}};
    // An empty list is left out, which parse() reads back as no arguments.
    if (!arguments.isEmpty())
        o.insert(QStringLiteral("arguments"), QJsonArray::fromStringList(arguments));
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

// The bundled file is looked at first, so a registered copy whose bundled description is gone
// reports NotFound, not Enabled.
LaunchAgentStatus launchAgentStatus(const QString& name, const ServiceDirectories& dirs)
{
    if (!isValidLaunchAgentName(name) || !QFileInfo::exists(descriptionPath(dirs.bundledAgents, name)))
        return LaunchAgentStatus::NotFound;
    return QFileInfo(descriptionPath(dirs.registeredAgents, name)).isFile() ? LaunchAgentStatus::Enabled
                                                                           : LaunchAgentStatus::NotRegistered;
}

bool registerLaunchAgent(const QString& name, QString* error, const ServiceDirectories& dirs)
{
    if (!isValidLaunchAgentName(name))
        return fail(error, QStringLiteral("invalid launch-agent name"));
    QString readError;
    // The description is parsed before the registration folder is touched, so a broken one changes
    // nothing on disk. What gets written is toJson() of the parsed fields, not the bundled bytes,
    // so unknown keys are dropped.
    auto description = readDescription(descriptionPath(dirs.bundledAgents, name), &readError);
    if (!description)
        return fail(error, QStringLiteral("%1: %2").arg(name, readError));
    if (!paths::ensurePrivateDirectory(dirs.registeredAgents, error))
        return false;
    return writeFileAtomically(descriptionPath(dirs.registeredAgents, name), description->toJson(), error);
}

bool unregisterLaunchAgent(const QString& name, QString* error, const ServiceDirectories& dirs)
{
    if (!isValidLaunchAgentName(name))
        return fail(error, QStringLiteral("invalid launch-agent name"));
    const QString path = descriptionPath(dirs.registeredAgents, name);
    // Removing what is not registered counts as success, so the call can be repeated.
    if (!QFileInfo::exists(path))
        return true;
    if (!QFile::remove(path))
        return fail(error, QStringLiteral("cannot remove %1").arg(path));
    return true;
}

std::optional<LaunchAgentDescription> registeredAgentForService(const QString& serviceName,
                                                                const ServiceDirectories& dirs)
{
    // Only a private registration folder is trusted to say what runs.
    if (!paths::isPrivateDirectory(dirs.registeredAgents))
        return std::nullopt;
    const QDir folder(dirs.registeredAgents);
    // Files are visited in name order and the first match wins: if a.json and b.json both declare
    // the service, a.json is used.
    const QStringList files = folder.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QString& file : files) {
        QString error;
        auto d = readDescription(folder.filePath(file), &error);
        // A broken description is logged and passed over, so it does not hide the others.
        if (!d) {
            log.error(QStringLiteral("skipping launch agent %1: %2").arg(file, error));
            continue;
        }
        if (d->services.contains(serviceName))
            return d;
    }
    return std::nullopt;
}

// agent.program is joined as it stands, so it must have passed the checks in parse(). An empty
// result signals failure, which launchAgent() tests for.
QString resolveAgentProgram(const LaunchAgentDescription& agent, const ServiceDirectories& dirs, QString* error)
{
    const QFileInfo info(dirs.programs + QLatin1Char('/') + agent.program);
    if (!info.isFile() || !info.isExecutable()) {
        fail(error, QStringLiteral("%1 is not an executable program").arg(info.filePath()));
        return {};
    }
    return info.absoluteFilePath();
}

// Success means the process was started, not that it listens yet; a caller that needs its socket
// has to poll, as ServiceConnection::dial() does.
bool launchAgent(const LaunchAgentDescription& agent, const ServiceDirectories& dirs, QString* error)
{
    const QString program = resolveAgentProgram(agent, dirs, error);
    if (program.isEmpty())
        return false;
    qint64 pid = 0;
    QString why;
    if (!startDaemon(program, agent.arguments, &pid, &why))
        return fail(error, QStringLiteral("cannot start %1: %2").arg(program, why));
    log.notice(QStringLiteral("started %1 (%2) pid=%3").arg(agent.label, program).arg(pid));
    return true;
}

QString serviceSocketPath(const QString& serviceName, const ServiceDirectories& dirs)
{
    // Short whatever the service's name, so that a runtime folder of 80 bytes still fits.
    const QByteArray hash = QCryptographicHash::hash(serviceName.toUtf8(), QCryptographicHash::Sha256).toHex();
    // Slash, seven hex digits and ".sock" make 13 bytes. With an 80-byte runtime folder and "/svc"
    // the path takes 97 bytes, within the 108 that sun_path holds on Linux.
    return dirs.sockets + QLatin1Char('/') + QString::fromLatin1(hash.left(7)) + QStringLiteral(".sock");
}

} // namespace platform
