#include "LoopbackCheck.h"

#include "ExtensionStatusController.h"
#include "services/SystemExtensions.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QVersionNumber>
#include <algorithm>
#include <cerrno>
#include <chrono>

namespace LoopbackCheck {

namespace {

QString quotedLabel()
{
    return u'"' + platform::LoopbackOutput::kCardLabel + u'"';
}

// A path as one shell word.
QString shellWord(const QString& path)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_/.+-]+$"));
    if (plain.match(path).hasMatch())
        return path;
    QString quoted = path;
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

const QString kRestartAfter = QStringLiteral(
    "The command stops kestrelon's camera service first, since the module cannot be reloaded while it "
    "holds a device; Restart Camera Extension in the Diagnostic window starts it again.");

} // namespace

QString moduleOptions()
{
    return QStringLiteral("exclusive_caps=1 card_label=") + quotedLabel();
}

QString installCommand()
{
    return QStringLiteral("sudo apt install linux-headers-$(uname -r) v4l2loopback-dkms");
}

QString secureBootCommand()
{
    return QStringLiteral("sudo mokutil --import /var/lib/dkms/mok.pub");
}

QString loadCommand()
{
    return QStringLiteral("sudo modprobe v4l2loopback ") + moduleOptions();
}

QString stopCameraServiceCommand()
{
    const QString supervisor = platform::SystemExtensionDirectories::standard().programs + u'/' +
                               QLatin1String(platform::systemextensions::kSupervisorProgram);
    return shellWord(supervisor) + QStringLiteral(" --stop ") +
           ExtensionStatusController::cameraExtensionIdentifier;
}

QString reloadCommand()
{
    return stopCameraServiceCommand() + QStringLiteral(" && sudo modprobe -r v4l2loopback && ") +
           loadCommand();
}

QString installCaveats(bool brief)
{
    if (brief)
        return QStringLiteral(
                   "With Secure Boot on, enrol the module's key first (%1, then restart). Kernels "
                   "6.8 and later need v4l2loopback 0.13 or later. Without sudo, ask whoever looks "
                   "after this computer.")
            .arg(secureBootCommand());
    return QStringLiteral(
               "DKMS builds the module with the headers of the running kernel, which the command installs "
               "too. If loading says \"Key was rejected by service\", Secure Boot refuses the module until "
               "its key is enrolled: %1, then restart the computer and enrol it. Debian 12's v4l2loopback "
               "(0.12.7) does not build for kernels 6.8 and later (Debian's backports kernels): there, "
               "install v4l2loopback 0.13 or later. The commands need administrator rights: without sudo, "
               "ask whoever looks after this computer to run them.")
        .arg(secureBootCommand());
}

QString persistCommand()
{
    return QStringLiteral(
               "echo 'options v4l2loopback %1' | sudo tee /etc/modprobe.d/kestrelon-v4l2loopback.conf "
               "&& echo v4l2loopback | sudo tee /etc/modules-load.d/kestrelon-v4l2loopback.conf")
        .arg(moduleOptions());
}

Facts currentFacts(std::chrono::milliseconds deadline)
{
    Facts facts;
    facts.survey = platform::LoopbackOutput::survey();
    for (const auto& device : platform::CameraDeviceClient::devices({}, deadline)) {
        if (device.name.contains(QStringLiteral("kestrelon")) && device.loopback) {
            facts.output = device.loopback;
            break;
        }
    }
    return facts;
}

Verdict judge(const Facts& facts)
{
    using Kind = Verdict::Kind;
    Verdict v;
    const QString keep =
        QStringLiteral("To load it at every start of the computer: %1").arg(persistCommand());
    if (!facts.survey.moduleLoaded) {
        v.kind = Kind::moduleMissing;
        v.summary =
            QStringLiteral("The v4l2loopback kernel module is not loaded, so Zoom, Teams and your browser "
                           "can't see the camera.");
        // Most systems lack the package: modprobe alone would only say "Module not found".
        v.command = installCommand() + QStringLiteral(" && ") + loadCommand();
        v.detail = installCaveats();
        v.persist = keep;
        return v;
    }
    if (facts.survey.devices.empty()) {
        v.kind = Kind::noDevice;
        v.summary = QStringLiteral("The v4l2loopback module is loaded but has no device.");
        v.command = reloadCommand();
        v.detail = kRestartAfter;
        v.persist = keep;
        return v;
    }
    const platform::LoopbackOutput::Device* ours = nullptr;
    for (const auto& device : facts.survey.devices)
        if (device.label == platform::LoopbackOutput::kCardLabel) {
            ours = &device;
            break;
        }
    const bool reaching = facts.output && !facts.output->node.isEmpty() && facts.output->framesWritten > 0;
    if (reaching) {
        v.node = facts.output->node;
        v.label = facts.output->label;
        if (facts.output->label == platform::LoopbackOutput::kCardLabel) {
            v.summary = QStringLiteral("Meeting apps see the camera as %1 (%2).")
                            .arg(platform::LoopbackOutput::kCardLabel, v.node);
            return v;
        }
        v.kind = Kind::unlabelled;
        v.summary = QStringLiteral("Meeting apps see the camera as \"%1\" (%2), not as %3.")
                        .arg(v.label, v.node, platform::LoopbackOutput::kCardLabel);
        v.command = reloadCommand();
        v.detail =
            QStringLiteral("Pick \"%1\" in your meeting app, or give the device our name with the command "
                           "above (quit the programs using the camera first). %2")
                .arg(v.label, kRestartAfter);
        v.persist = keep;
        return v;
    }
    // The device the camera service writes to when it can: ours, else the first.
    const platform::LoopbackOutput::Device& target = ours ? *ours : facts.survey.devices.front();
    if (target.refused != 0) {
        // Refused to us, not lost: a reload would cut off the programs that hold it.
        v.node = target.node;
        v.label = target.label;
        if (target.refused == EACCES || target.refused == EPERM) {
            v.kind = Kind::noPermission;
            v.summary =
                QStringLiteral("Your account may not open %1 (%2), so kestrelon's camera service can't "
                               "write to it and meeting apps can't read it.")
                    .arg(v.node, v.label);
            v.command = QStringLiteral("sudo usermod -aG video $USER");
            v.detail = QStringLiteral("That command adds your account to the video group, which may open "
                                      "cameras; log out and back in for it to take effect.");
            return v;
        }
        v.kind = Kind::busy;
        v.summary = QStringLiteral("%1 (%2) is open in as many programs as v4l2loopback allows (its "
                                   "max_openers), so no other program can open it now.")
                        .arg(v.node, v.label);
        v.command = QStringLiteral("fuser -v %1").arg(v.node);
        v.detail = QStringLiteral("That command lists the programs holding it: close one you don't need, and "
                                  "kestrelon's camera service takes the device within a few seconds. To let "
                                  "more programs open it: echo 16 | sudo tee /sys/class/video4linux/%1/"
                                  "max_openers")
                       .arg(QFileInfo(v.node).fileName());
        return v;
    }
    // A device that lost its output stays lost until the module is reloaded: no restart helps. Ours
    // matters; another one only when the camera service found nothing else to write to.
    const bool releaseLine12 = QVersionNumber::fromString(facts.survey.moduleVersion).isNull() ||
                               QVersionNumber::fromString(facts.survey.moduleVersion) < QVersionNumber(0, 13);
    const auto isLost = [&](const platform::LoopbackOutput::Device& d) {
        return platform::LoopbackOutput::needsReload(d, facts.survey.moduleVersion);
    };
    const platform::LoopbackOutput::Device* lost = nullptr;
    if (ours && isLost(*ours)) {
        lost = ours;
    } else if (!ours && facts.output && facts.output->needsReload) {
        const auto first = std::find_if(facts.survey.devices.begin(), facts.survey.devices.end(), isLost);
        lost = first != facts.survey.devices.end() ? &*first : nullptr;
    }
    if (lost) {
        v.kind = Kind::needsReload;
        v.node = lost->node;
        v.label = lost->label;
        v.summary =
            QStringLiteral("%1 (%2) was left unusable by a program that wrote to it without starting a "
                           "stream; this v4l2loopback keeps it so until the module is reloaded.")
                .arg(v.node, v.label);
        v.command = reloadCommand();
        v.detail =
            QStringLiteral("Close the programs using a camera first: the module cannot be reloaded while "
                           "one holds a device (fuser -v /dev/video* lists them). %1")
                .arg(kRestartAfter);
        v.persist = keep;
        return v;
    }
    v.kind = Kind::notReaching;
    v.node = target.node;
    v.label = target.label;
    const QString why = facts.output && !facts.output->problem.isEmpty()
                            ? facts.output->problem
                            : QStringLiteral("the camera service is not writing to it.");
    v.summary = QStringLiteral("kestrelon's frames don't reach %1 (%2): %3").arg(v.node, v.label, why);
    v.command = QStringLiteral("fuser -v %1").arg(v.node);
    v.detail =
        QStringLiteral("That command lists the programs using the device. Close any other program that "
                       "writes to it, then restart the camera extension.");
    // Before 0.13 a device that lost its output still announces capture while a reader holds it,
    // as it does while another program writes: nothing tells the two apart from here.
    if (releaseLine12 && target.capture && !target.output)
        v.detail +=
            QStringLiteral(" If none of them writes to it, a program that wrote without starting a stream "
                           "left it unusable until the module is reloaded: close them all, then run %1 and "
                           "restart the camera "
                           "extension.")
                .arg(reloadCommand());
    return v;
}

} // namespace LoopbackCheck
