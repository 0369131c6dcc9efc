#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

class SerialQueue;

// Where system extensions live for this user: the descriptions that ship with the install,
// the user's registrations, the XDG autostart entries that start them at login, and the
// runtime files of the supervisor that keeps each one running.
struct SystemExtensionDirectories
{
    QString bundled;    // <share>/system-extensions: "<identifier>.json" of this installation
    QString registered; // <config>/system-extensions (0700): the registration of each identifier
    QString autostart;  // $XDG_CONFIG_HOME/autostart
    QString runtime;    // <runtime>/system-extensions (0700): "<identifier>.lock" of a running service
    QString programs;   // <prefix>/libexec/kestrelon

    static SystemExtensionDirectories standard();
};

// One registered (or shipped) copy of an extension.
struct SystemExtensionProperties
{
    QString bundleIdentifier;
    QString bundleVersion;               // the build number
    QString bundleShortVersion;          // "0.1.0"
    QString program;                     // absolute path of the executable
    bool isEnabled = false;              // registered, and the program can be executed
    bool isAwaitingUserApproval = false; // registered, but the program cannot be executed here
    bool isUninstalling = false;
    bool isRunning = false; // its supervisor runs (and restarts the program when it dies)
};

enum class SystemExtensionReplacementAction { cancel, replace };
enum class SystemExtensionRequestResult { completed, willCompleteAfterReboot };

struct SystemExtensionError
{
    enum Code {
        unknown = 1,
        extensionNotFound = 4,
        invalidExtension = 5,
        registrationFailed = 6,
        serviceDidNotStart = 7,
        requestCanceled = 11,
    };
    static inline const QString domain = QStringLiteral("kestrelon.camera-service");
    QString errorDomain = domain;
    int code = unknown;
    QString localizedDescription;
};

class SystemExtensionRequest;

// Answers of a request, always on the main thread.
class SystemExtensionRequestDelegate
{
public:
    virtual ~SystemExtensionRequestDelegate() = default;
    // Activation while a copy is registered.
    virtual SystemExtensionReplacementAction
    actionForReplacingExtension(const SystemExtensionRequest& request,
                                const SystemExtensionProperties& existing,
                                const SystemExtensionProperties& replacement) = 0;
    virtual void requestNeedsUserApproval(const SystemExtensionRequest& request) = 0;
    virtual void requestDidFinish(const SystemExtensionRequest& request,
                                  SystemExtensionRequestResult result) = 0;
    virtual void requestDidFail(const SystemExtensionRequest& request, const SystemExtensionError& error) = 0;
    virtual void requestFoundProperties(const SystemExtensionRequest& request,
                                        const std::vector<SystemExtensionProperties>& properties)
    {
    }
};

class SystemExtensionRequest
{
public:
    enum class Kind { activation, deactivation, properties };

    static std::shared_ptr<SystemExtensionRequest> activationRequest(const QString& identifier);
    static std::shared_ptr<SystemExtensionRequest> deactivationRequest(const QString& identifier);
    static std::shared_ptr<SystemExtensionRequest> propertiesRequest(const QString& identifier);

    Kind kind() const { return m_kind; }
    const QString& identifier() const { return m_identifier; }

    // The answers go to delegate while owner exists; afterwards they are dropped.
    void setDelegate(SystemExtensionRequestDelegate* delegate, QObject* owner);
    SystemExtensionRequestDelegate* delegate() const { return m_owner ? m_delegate : nullptr; }

    SystemExtensionRequest(Kind kind, QString identifier) : m_kind(kind), m_identifier(std::move(identifier))
    {
    }

private:
    Kind m_kind;
    QString m_identifier;
    SystemExtensionRequestDelegate* m_delegate = nullptr;
    QPointer<QObject> m_owner;
};

// Takes requests and answers them later on the main thread.
class SystemExtensionManager
{
public:
    virtual ~SystemExtensionManager() = default;
    virtual void submitRequest(std::shared_ptr<SystemExtensionRequest> request) = 0;
    // Starts the registered copy again when it can run but its service does not (its supervisor
    // was killed). Returns at once; the check runs on the manager's own queue.
    virtual void ensureRunning(const QString& identifier) { Q_UNUSED(identifier); }

    // The user's manager over the standard folders.
    static SystemExtensionManager& shared();
};

// Extensions as user services: activating registers this installation's copy (a record in the
// user's config folder and an autostart entry running its supervisor at login) and starts its
// supervisor, which runs the program and restarts it when it dies. Replacing writes the new files
// first and only then stops the old supervisor, so a failed write leaves the old copy running;
// deactivating stops it and removes both files. Work runs on a queue of its
// own; answers arrive on the main thread.
class UserSystemExtensionManager final : public SystemExtensionManager
{
public:
    explicit UserSystemExtensionManager(
        SystemExtensionDirectories directories = SystemExtensionDirectories::standard());
    ~UserSystemExtensionManager() override;

    void submitRequest(std::shared_ptr<SystemExtensionRequest> request) override;
    void ensureRunning(const QString& identifier) override;

    const SystemExtensionDirectories& directories() const { return m_directories; }

private:
    bool startSupervisor(const QString& identifier, qint64* pid);
    void activate(const std::shared_ptr<SystemExtensionRequest>& request);
    void install(const std::shared_ptr<SystemExtensionRequest>& request,
                 const SystemExtensionProperties& bundled);
    void deactivate(const std::shared_ptr<SystemExtensionRequest>& request);

    SystemExtensionDirectories m_directories;
    QHash<QString, qint64> m_lastStart; // queue only
    std::unique_ptr<SerialQueue> m_queue;
};

// Reading and changing the registration directly (the manager and the supervisor use these).
namespace systemextensions {

constexpr auto kSupervisorProgram = "kestrelon-extension-supervisor";

bool isValidIdentifier(const QString& identifier);
// The copy shipped with the install whose folders these are.
std::optional<SystemExtensionProperties>
bundled(const QString& identifier, const SystemExtensionDirectories& dirs, QString* error = nullptr);
// The registered copy, with its enabled, approval and running flags.
std::optional<SystemExtensionProperties> registered(const QString& identifier,
                                                    const SystemExtensionDirectories& dirs);

QString registrationPath(const QString& identifier, const SystemExtensionDirectories& dirs);
QString autostartPath(const QString& identifier, const SystemExtensionDirectories& dirs);
QString lockPath(const QString& identifier, const SystemExtensionDirectories& dirs);

// Process ids written by the running supervisor; none when it does not run.
struct ServiceProcesses
{
    qint64 supervisor = 0;
    qint64 program = 0; // 0 while the program is being restarted
};
std::optional<ServiceProcesses> runningService(const QString& identifier,
                                               const SystemExtensionDirectories& dirs);

// Stops the running supervisor (which stops its program); true when none runs afterwards.
bool stopService(const QString& identifier, const SystemExtensionDirectories& dirs,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

} // namespace systemextensions

} // namespace platform
