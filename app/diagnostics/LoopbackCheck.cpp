#include "LoopbackCheck.h"

#include <algorithm>
#include <chrono>

namespace LoopbackCheck {

namespace {

QString quotedLabel()
{
    return u'"' + platform::LoopbackOutput::kCardLabel + u'"';
}

} // namespace

QString moduleOptions()
{
    return QStringLiteral("exclusive_caps=1 card_label=") + quotedLabel();
}

QString installCommand()
{
    return QStringLiteral("sudo apt install v4l2loopback-dkms");
}

QString loadCommand()
{
    return QStringLiteral("sudo modprobe v4l2loopback ") + moduleOptions();
}

QString reloadCommand()
{
    return QStringLiteral("sudo modprobe -r v4l2loopback && ") + loadCommand();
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
        v.persist = keep;
        return v;
    }
    if (facts.survey.devices.empty()) {
        v.kind = Kind::noDevice;
        v.summary = QStringLiteral("The v4l2loopback module is loaded but has no device.");
        v.command = reloadCommand();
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
                           "above (quit the programs using the camera first).")
                .arg(v.label);
        v.persist = keep;
        return v;
    }
    // A device that lost its output stays lost until the module is reloaded: no restart helps.
    const auto lost =
        std::find_if(facts.survey.devices.begin(), facts.survey.devices.end(), [&](const auto& d) {
            return platform::LoopbackOutput::needsReload(d, facts.survey.moduleVersion);
        });
    if (lost != facts.survey.devices.end() || (facts.output && facts.output->needsReload)) {
        v.kind = Kind::needsReload;
        const platform::LoopbackOutput::Device& target = lost != facts.survey.devices.end() ? *lost
                                                         : ours                             ? *ours
                                                                : facts.survey.devices.front();
        v.node = target.node;
        v.label = target.label;
        v.summary =
            QStringLiteral("%1 (%2) was left unusable by a program that wrote to it without starting a "
                           "stream; this v4l2loopback keeps it so until the module is reloaded.")
                .arg(v.node, v.label);
        v.command = reloadCommand();
        v.detail =
            QStringLiteral("Close the programs using a camera first: the module cannot be reloaded while "
                           "one holds a device (fuser -v /dev/video* lists them).");
        v.persist = keep;
        return v;
    }
    v.kind = Kind::notReaching;
    const platform::LoopbackOutput::Device& target = ours ? *ours : facts.survey.devices.front();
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
    return v;
}

} // namespace LoopbackCheck
