/*
 * Installs, removes and reports on per-user extensions that run under a supervisor process.
 * submitRequest() puts a request on the manager's serial queue, where the files and processes are
 * handled, and deliver() brings the answer back to the main thread. An activation compares the
 * shipped description with the registration, may ask the delegate, and then goes through
 * install(), which writes the files, stops the old copy and starts a supervisor. Whether a service
 * runs is read from the lock on its lock file, so the application and the supervisor need no other
 * contact.
 */
#include "SystemExtensions.h"

#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/Process.h"
#include "core/SerialQueue.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("SystemExtensions"));
constexpr qint64 kMaximumFileSize = 64 * 1024;

// The same keys serve different records: in a registration, program and supervisor are paths,
// while in the lock file they are process ids. The supervisor writes the lock file with its own
// literals, so those two must change together, and a changed key makes registrations already on
// disk unreadable.
const QString kIdentifier = QStringLiteral("identifier");
const QString kProgram = QStringLiteral("program");
const QString kSupervisor = QStringLiteral("supervisor");
const QString kShortVersion = QStringLiteral("CFBundleShortVersionString");
const QString kVersion = QStringLiteral("CFBundleVersion");

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

std::optional<QJsonObject> readObject(const QString& path, QString* error = nullptr)
{
    const auto bytes = readFileLimited(path, kMaximumFileSize, error);
    if (!bytes)
        return std::nullopt;
    // Bytes that do not parse give a null document, which is not an object either, so broken JSON
    // and a plain array end in the same error.
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes);
    if (!doc.isObject()) {
        fail(error, QStringLiteral("%1 is not a JSON object").arg(path));
        return std::nullopt;
    }
    return doc.object();
}

bool isExecutableFile(const QString& path)
{
    const QFileInfo info(path);
    // access() asks the kernel on behalf of the real user, which also rules out a program on a
    // file system mounted without execution.
    return info.isFile() && info.isExecutable() && ::access(QFile::encodeName(path).constData(), X_OK) == 0;
}

// Exec values quote reserved characters, see the desktop entry rules.
QString quotedExec(const QString& value)
{
    QString escaped;
    for (const QChar c : value) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            escaped += u'\\';
        escaped += c;
    }
    return u'"' + escaped + u'"';
}

// The program a process runs; a program replaced on disk since (an upgrade) keeps its old name.
QString executableOf(qint64 pid)
{
    char buffer[4096];
    const ssize_t n = ::readlink(QFile::encodeName(QStringLiteral("/proc/%1/exe").arg(pid)).constData(),
                                 buffer, sizeof buffer - 1);
    // readlink() adds no terminating zero, so the length has to come from n. Nothing is read when
    // the process has gone or its link may not be followed; the empty path then matches no
    // supervisor.
    if (n <= 0)
        return {};
    QString path = QFile::decodeName(QByteArray(buffer, int(n)));
    // The kernel adds this suffix once the file is unlinked: "/opt/a/tool (deleted)" is returned
    // as "/opt/a/tool".
    const QString deleted = QStringLiteral(" (deleted)");
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return path;
}

// The delegate is looked up when the answer runs on the main thread, not when it is queued. If
// there is none by then, the answer is dropped. The captured pointer keeps the request alive until
// that moment.
void deliver(const std::shared_ptr<SystemExtensionRequest>& request,
             std::function<void(SystemExtensionRequestDelegate&)> answer)
{
    MainQueue::async([request, answer = std::move(answer)] {
        if (auto* delegate = request->delegate())
            answer(*delegate);
    });
}

void deliverFailure(const std::shared_ptr<SystemExtensionRequest>& request, SystemExtensionError::Code code,
                    const QString& text)
{
    SystemExtensionError error;
    error.code = code;
    error.localizedDescription = text;
    deliver(request,
            [request, error](SystemExtensionRequestDelegate& d) { d.requestDidFail(*request, error); });
}

} // namespace

SystemExtensionDirectories SystemExtensionDirectories::standard()
{
    // The values are matched to the members by position. The autostart folder is a sibling of the
    // application's own configuration folder: with /home/u/.config/app it becomes
    // /home/u/.config/autostart.
    return {paths::shareDirectory() + QStringLiteral("/system-extensions"),
            paths::configDirectory() + QStringLiteral("/system-extensions"),
            QFileInfo(paths::configDirectory()).absolutePath() + QStringLiteral("/autostart"),
            paths::runtimeDirectory() + QStringLiteral("/system-extensions"),
            paths::applicationExecutableDirectory()};
}

std::shared_ptr<SystemExtensionRequest> SystemExtensionRequest::activationRequest(const QString& identifier)
{
    return std::make_shared<SystemExtensionRequest>(Kind::activation, identifier);
}

std::shared_ptr<SystemExtensionRequest> SystemExtensionRequest::deactivationRequest(const QString& identifier)
{
    return std::make_shared<SystemExtensionRequest>(Kind::deactivation, identifier);
}

std::shared_ptr<SystemExtensionRequest> SystemExtensionRequest::propertiesRequest(const QString& identifier)
{
    return std::make_shared<SystemExtensionRequest>(Kind::properties, identifier);
}

void SystemExtensionRequest::setDelegate(SystemExtensionRequestDelegate* delegate, QObject* owner)
{
    m_delegate = delegate;
    m_owner = owner;
}

SystemExtensionManager& SystemExtensionManager::shared()
{
    // Never destroyed: work still queued at exit must not run while the process tears down.
    static UserSystemExtensionManager* manager = new UserSystemExtensionManager;
    return *manager;
}

namespace systemextensions {

// With no slash and no leading dot, an identifier stays one name inside the folder it is joined
// to: "org.example.cam" passes, "../cam" and ".cam" do not. The path functions below do not check
// it themselves, so their callers have to do so first.
bool isValidIdentifier(const QString& identifier)
{
    // Letters, digits, "_", "-" and "." (not first), at most 200: safe as a file name.
    if (identifier.isEmpty() || identifier.size() > 200 || identifier.front() == u'.')
        return false;
    return std::all_of(identifier.begin(), identifier.end(), [](QChar c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
               c == u'_' || c == u'-' || c == u'.';
    });
}

QString registrationPath(const QString& identifier, const SystemExtensionDirectories& dirs)
{
    return dirs.registered + QLatin1Char('/') + identifier + QStringLiteral(".json");
}

QString autostartPath(const QString& identifier, const SystemExtensionDirectories& dirs)
{
    return dirs.autostart + QLatin1Char('/') + identifier + QStringLiteral(".desktop");
}

QString lockPath(const QString& identifier, const SystemExtensionDirectories& dirs)
{
    return dirs.runtime + QLatin1Char('/') + identifier + QStringLiteral(".lock");
}

std::optional<SystemExtensionProperties> bundled(const QString& identifier,
                                                 const SystemExtensionDirectories& dirs, QString* error)
{
    if (!isValidIdentifier(identifier)) {
        fail(error, QStringLiteral("invalid extension identifier"));
        return std::nullopt;
    }
    const auto o = readObject(dirs.bundled + QLatin1Char('/') + identifier + QStringLiteral(".json"), error);
    if (!o)
        return std::nullopt;
    const QString program = o->value(kProgram).toString();
    const QStringList parts = program.split(QLatin1Char('/'));
    // The program must be a relative path that stays below the programs folder. "a//b" splits into
    // "a", "" and "b" and is refused for its empty part, as is "a/" for its last one.
    if (o->value(kIdentifier).toString() != identifier || program.isEmpty() || program.startsWith(u'/') ||
        parts.contains(QStringLiteral("..")) || parts.contains(QString())) {
        fail(error, QStringLiteral("the description of %1 is malformed").arg(identifier));
        return std::nullopt;
    }
    SystemExtensionProperties p;
    p.bundleIdentifier = identifier;
    p.bundleVersion = o->value(kVersion).toString();
    p.bundleShortVersion = o->value(kShortVersion).toString();
    p.program = QDir::cleanPath(dirs.programs + QLatin1Char('/') + program);
    p.isEnabled = isExecutableFile(p.program);
    // No consent is looked up here: awaiting approval means that the program cannot be executed at
    // present. install() answers such a request with requestNeedsUserApproval().
    p.isAwaitingUserApproval = !p.isEnabled;
    return p;
}

std::optional<SystemExtensionProperties> registered(const QString& identifier,
                                                    const SystemExtensionDirectories& dirs)
{
    // Only a private folder is trusted to say what runs.
    if (!isValidIdentifier(identifier) || !paths::isPrivateDirectory(dirs.registered))
        return std::nullopt;
    const auto o = readObject(registrationPath(identifier, dirs));
    // The record must name the identifier it is filed under, so a file copied to another name does
    // not register that name.
    if (!o || o->value(kIdentifier).toString() != identifier)
        return std::nullopt;
    SystemExtensionProperties p;
    p.bundleIdentifier = identifier;
    p.bundleVersion = o->value(kVersion).toString();
    p.bundleShortVersion = o->value(kShortVersion).toString();
    p.program = o->value(kProgram).toString();
    // A registration holds the absolute path, unlike the shipped description; a relative one would
    // depend on the working directory of whoever reads it.
    p.isEnabled = QDir::isAbsolutePath(p.program) && isExecutableFile(p.program);
    p.isAwaitingUserApproval = !p.isEnabled;
    // This follows the supervisor's lock, so an extension whose program is waiting for its next
    // restart still counts as running.
    p.isRunning = runningService(identifier, dirs).has_value();
    return p;
}

std::optional<ServiceProcesses> runningService(const QString& identifier,
                                               const SystemExtensionDirectories& dirs)
{
    if (!isValidIdentifier(identifier))
        return std::nullopt;
    const QByteArray path = QFile::encodeName(lockPath(identifier, dirs));
    // Non-blocking: something planted at the name (a fifo) must not stall the check.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct flock probe
    {
    };
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // F_OFD_GETLK takes no lock, so a read-only descriptor is enough. The kernel sets l_type to
    // F_UNLCK if the write lock could be had, and otherwise describes the lock in the way. For a
    // lock of this kind it reports no owner id, which is why the ids are read from the file.
    const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    QByteArray content;
    // Without a holder the content is ignored, since a supervisor that was killed leaves its last
    // state in the file.
    if (held) {
        char buffer[512];
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            content = QByteArray(buffer, int(n));
    }
    ::close(fd);
    if (!held)
        return std::nullopt;
    // A supervisor that has the lock but has not written yet leaves nothing to parse, and both ids
    // become 0. A result therefore proves that someone holds the lock, not that the ids are known.
    const QJsonObject o = QJsonDocument::fromJson(content).object();
    return ServiceProcesses{o.value(kSupervisor).toInteger(), o.value(kProgram).toInteger()};
}

bool stopService(const QString& identifier, const SystemExtensionDirectories& dirs,
                 std::chrono::milliseconds timeout)
{
    // Blocks the calling thread in up to three waits: for a usable supervisor id, for the end
    // after SIGTERM, and for the end after SIGKILL. The first two may take the full timeout each,
    // the last about one second (100 times 10 ms). True means that nobody holds the lock, also
    // when nothing ran to begin with.
    QElapsedTimer waited;
    waited.start();
    auto running = runningService(identifier, dirs);
    auto isSupervisor = [](qint64 pid) {
        // Id 0 must not get through, because kill() with 0 signals the caller's own process group.
        // The file name alone is compared, so a supervisor started from another folder can be
        // stopped as well.
        return pid > 0 && executableOf(pid).endsWith(QLatin1Char('/') + QLatin1String(kSupervisorProgram));
    };
    // A supervisor that has just taken the lock may not have written its id yet.
    while (running && !isSupervisor(running->supervisor) && waited.elapsed() < timeout.count()) {
        QThread::msleep(10);
        running = runningService(identifier, dirs);
    }
    if (!running)
        return true;
    const qint64 supervisor = running->supervisor;
    // Never signal a process that is not a supervisor (a stale or reused id).
    if (!isSupervisor(supervisor)) {
        log.error(QStringLiteral("cannot stop %1: the lock holder %2 is not its supervisor")
                      .arg(identifier)
                      .arg(supervisor));
        return false;
    }
    ::kill(pid_t(supervisor), SIGTERM);
    waited.restart();
    while (waited.elapsed() < timeout.count()) {
        // The supervisor gives up its lock after its program has ended, so a free lock means that
        // both are done.
        if (!runningService(identifier, dirs))
            return true;
        QThread::msleep(10);
    }
    log.error(QStringLiteral("%1: the supervisor did not stop in time — killing it").arg(identifier));
    ::kill(pid_t(supervisor), SIGKILL);
    // A supervisor ended by SIGKILL cannot stop its program, so that is killed here too. Id 0
    // stands for no running program and is left out.
    if (running->program > 0)
        ::kill(pid_t(running->program), SIGKILL);
    for (int i = 0; i < 100 && runningService(identifier, dirs); ++i)
        QThread::msleep(10);
    return !runningService(identifier, dirs);
}

} // namespace systemextensions

UserSystemExtensionManager::UserSystemExtensionManager(SystemExtensionDirectories directories)
    : m_directories(std::move(directories)),
      m_queue(std::make_unique<SerialQueue>(QStringLiteral("com.kestrelon.app.SystemExtensionManager")))
{
}

UserSystemExtensionManager::~UserSystemExtensionManager() = default;

void UserSystemExtensionManager::submitRequest(std::shared_ptr<SystemExtensionRequest> request)
{
    // Requests run one at a time on this queue, so the slow waits in stopService() and install()
    // do not block the caller. The identifier is checked before the switch because the branches
    // build file paths from it.
    m_queue->async([this, request] {
        if (!systemextensions::isValidIdentifier(request->identifier())) {
            deliverFailure(request, SystemExtensionError::extensionNotFound,
                           QStringLiteral("The extension identifier is not valid."));
            return;
        }
        switch (request->kind()) {
        case SystemExtensionRequest::Kind::activation:
            activate(request);
            break;
        case SystemExtensionRequest::Kind::deactivation:
            deactivate(request);
            break;
        case SystemExtensionRequest::Kind::properties: {
            std::vector<SystemExtensionProperties> found;
            // An extension that is not registered is reported as an empty list, not as a failure.
            if (auto p = systemextensions::registered(request->identifier(), m_directories))
                found.push_back(*p);
            deliver(request, [request, found](SystemExtensionRequestDelegate& d) {
                d.requestFoundProperties(*request, found);
            });
            break;
        }
        }
    });
}

void UserSystemExtensionManager::activate(const std::shared_ptr<SystemExtensionRequest>& request)
{
    QString error;
    const auto bundled = systemextensions::bundled(request->identifier(), m_directories, &error);
    if (!bundled) {
        deliverFailure(request, SystemExtensionError::extensionNotFound,
                       QStringLiteral("The extension %1 does not ship with this installation: %2")
                           .arg(request->identifier(), error));
        return;
    }
    const auto existing = systemextensions::registered(request->identifier(), m_directories);
    if (!existing) {
        install(request, *bundled);
        return;
    }
    // The delegate decides on the main thread; the work continues here.
    MainQueue::async([this, request, existing = *existing, bundled = *bundled] {
        // The delegate is asked whenever a registration exists, even one of the same version.
        // Without a delegate the answer is to replace it.
        auto* delegate = request->delegate();
        const auto action = delegate ? delegate->actionForReplacingExtension(*request, existing, bundled)
                                     : SystemExtensionReplacementAction::replace;
        // Other requests may have run while the delegate decided, so the earlier registration is
        // not handed on; install() looks at the files and the lock afresh.
        m_queue->async([this, request, action, bundled] {
            if (action == SystemExtensionReplacementAction::cancel) {
                deliverFailure(request, SystemExtensionError::requestCanceled,
                               QStringLiteral("The request was canceled."));
                return;
            }
            install(request, bundled);
        });
    });
}

void UserSystemExtensionManager::install(const std::shared_ptr<SystemExtensionRequest>& request,
                                         const SystemExtensionProperties& bundled)
{
    const QString& identifier = request->identifier();
    QString error;
    // The autostart entry and startSupervisor() use this same path, so a login and an activation
    // start the same program with the identifier as its argument.
    const QString supervisor =
        m_directories.programs + QLatin1Char('/') + QLatin1String(systemextensions::kSupervisorProgram);
    const QJsonObject record{{kIdentifier, identifier},
                             {kProgram, bundled.program},
                             {kSupervisor, supervisor},
                             {kShortVersion, bundled.bundleShortVersion},
                             {kVersion, bundled.bundleVersion}};
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Kestrelon Camera\n"
                                         "Exec=%1 %2\n"
                                         "NoDisplay=true\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(quotedExec(supervisor), quotedExec(identifier));
    AtomicWriteOptions entryOptions;
    entryOptions.mode = 0644;
    // QJsonObject keeps its keys sorted, so equal values give equal bytes and the file can be
    // compared with these bytes below. A change of format makes existing registrations count as
    // different, and they are then written again.
    const QByteArray recordBytes = QJsonDocument(record).toJson(QJsonDocument::Indented);
    const QString registrationFile = systemextensions::registrationPath(identifier, m_directories);
    const QString autostartFile = systemextensions::autostartPath(identifier, m_directories);
    // What is registered already and whole is started as it is: nothing to write (a full disk
    // must not keep a registered camera from starting).
    const bool whole = paths::isPrivateDirectory(m_directories.registered) &&
                       readFileLimited(registrationFile, kMaximumFileSize) == std::optional(recordBytes) &&
                       readFileLimited(autostartFile, kMaximumFileSize) == std::optional(entry.toUtf8());
    // Both files are on disk before the running copy is touched: a write that fails (a full disk)
    // leaves the camera that runs now running.
    PreparedFile registration;
    PreparedFile autostart;
    int writeError = 0;
    if (whole) {
        log.notice(
            QStringLiteral("%1 is registered as it ships: starting it without writing").arg(identifier));
    } else if (!paths::ensurePrivateDirectory(m_directories.registered, &error) ||
               !registration.prepare(registrationFile, recordBytes, &error) ||
               !QDir().mkpath(m_directories.autostart) ||
               !autostart.prepare(autostartFile, entry.toUtf8(), &error, entryOptions)) {
        // errno is saved before the calls below can overwrite it; it decides between the message
        // about a full disk and the general one.
        writeError = errno;
        registration.discard();
        autostart.discard();
        const bool running = systemextensions::runningService(identifier, m_directories).has_value();
        log.error(QStringLiteral("cannot register %1: %2%3")
                      .arg(identifier, error,
                           running ? QStringLiteral(" — the running copy keeps running") : QString()));
        QString text = isOutOfSpace(writeError)
                           ? QStringLiteral("The disk is full: the camera extension could not be installed. "
                                            "Free some disk space, then quit and relaunch kestrelon.")
                           : QStringLiteral("The extension could not be registered: %1").arg(error);
        if (running)
            text += QStringLiteral(" The camera installed before keeps running.");
        deliverFailure(request, SystemExtensionError::registrationFailed, text);
        return;
    }
    // This also happens when the files are left as they are: a new supervisor could not take the
    // lock while the old one holds it. Activating a registered extension again therefore restarts
    // it.
    if (!systemextensions::stopService(identifier, m_directories)) {
        deliverFailure(request, SystemExtensionError::registrationFailed,
                       QStringLiteral("The running copy of %1 could not be stopped.").arg(identifier));
        return;
    }
    // When the files were whole nothing was prepared, so there is nothing to commit. The
    // registration comes before the autostart entry because the supervisor which that entry starts
    // gives up without a registration.
    if (!whole && (!registration.commit(&error) || !autostart.commit(&error))) {
        deliverFailure(request, SystemExtensionError::registrationFailed,
                       QStringLiteral("The extension could not be registered: %1").arg(error));
        return;
    }
    log.notice(QStringLiteral("registered %1 %2 (%3) → %4")
                   .arg(identifier, bundled.bundleShortVersion, bundled.bundleVersion, bundled.program));
    if (!bundled.isEnabled) {
        // Registered, but nothing here can run it until the user repairs the installation.
        log.error(QStringLiteral("%1 cannot be executed — waiting for the user").arg(bundled.program));
        deliver(request,
                [request](SystemExtensionRequestDelegate& d) { d.requestNeedsUserApproval(*request); });
        return;
    }
    qint64 pid = 0;
    if (!startSupervisor(identifier, &pid)) {
        deliverFailure(request, SystemExtensionError::serviceDidNotStart,
                       QStringLiteral("The extension's supervisor %1 could not be started.").arg(supervisor));
        return;
    }
    // A started process is not yet a working supervisor, so the lock is polled for up to 5000 ms.
    // It is taken before the program is launched, so success here speaks for the supervisor and
    // not for the program.
    QElapsedTimer waited;
    waited.start();
    while (!systemextensions::runningService(identifier, m_directories) && waited.elapsed() < 5000)
        QThread::msleep(10);
    // The loop ends on a held lock as well as on the time limit, so the lock is checked once more
    // to tell the two apart.
    if (!systemextensions::runningService(identifier, m_directories)) {
        deliverFailure(request, SystemExtensionError::serviceDidNotStart,
                       QStringLiteral("The extension's supervisor did not come up."));
        return;
    }
    log.notice(QStringLiteral("started %1 under supervisor pid=%2").arg(identifier).arg(pid));
    deliver(request, [request](SystemExtensionRequestDelegate& d) {
        d.requestDidFinish(*request, SystemExtensionRequestResult::completed);
    });
}

bool UserSystemExtensionManager::startSupervisor(const QString& identifier, qint64* pid)
{
    const QString supervisor =
        m_directories.programs + QLatin1Char('/') + QLatin1String(systemextensions::kSupervisorProgram);
    // The service outlives the application and the terminal it came from.
    return isExecutableFile(supervisor) && startDaemon(supervisor, {identifier}, pid);
}

void UserSystemExtensionManager::ensureRunning(const QString& identifier)
{
    m_queue->async([this, identifier] {
        const auto registered = systemextensions::registered(identifier, m_directories);
        // Nothing is started if the extension is unregistered, its program cannot be executed, or
        // a supervisor already holds the lock.
        if (!registered || !registered->isEnabled || registered->isRunning)
            return;
        // A supervisor started a moment ago may not hold its lock yet.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // After a start at 20000 ms, a call at 24999 does nothing and one at 25000 may start
        // again. The default of 0 lets the first call through.
        if (now - m_lastStart.value(identifier, 0) < 5000)
            return;
        // The time is noted before the attempt, so a start that fails also waits 5 seconds for the
        // next try.
        m_lastStart.insert(identifier, now);
        log.error(QStringLiteral("%1 is registered but its service is not running — starting it again")
                      .arg(identifier));
        qint64 pid = 0;
        if (startSupervisor(identifier, &pid))
            log.notice(QStringLiteral("started %1 under supervisor pid=%2").arg(identifier).arg(pid));
        else
            log.error(QStringLiteral("the supervisor of %1 could not be started").arg(identifier));
    });
}

void UserSystemExtensionManager::deactivate(const std::shared_ptr<SystemExtensionRequest>& request)
{
    const QString& identifier = request->identifier();
    const QString record = systemextensions::registrationPath(identifier, m_directories);
    // The bare existence of the file is tested, not registered(), so a damaged record can still be
    // removed. A service that runs without a record is stopped too.
    if (!QFileInfo::exists(record) && !systemextensions::runningService(identifier, m_directories)) {
        deliverFailure(request, SystemExtensionError::extensionNotFound,
                       QStringLiteral("No extension %1 is registered.").arg(identifier));
        return;
    }
    // If the service cannot be stopped, both files stay and go on describing what runs.
    if (!systemextensions::stopService(identifier, m_directories)) {
        deliverFailure(request, SystemExtensionError::unknown,
                       QStringLiteral("The running copy of %1 could not be stopped.").arg(identifier));
        return;
    }
    // The autostart entry goes first, the reverse of install(), so an interruption in between does
    // not leave a login entry for an extension that is no longer registered.
    QFile::remove(systemextensions::autostartPath(identifier, m_directories));
    QFile::remove(record);
    log.notice(QStringLiteral("unregistered %1").arg(identifier));
    deliver(request, [request](SystemExtensionRequestDelegate& d) {
        d.requestDidFinish(*request, SystemExtensionRequestResult::completed);
    });
}

} // namespace platform
