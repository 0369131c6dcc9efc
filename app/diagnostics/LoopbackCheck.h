#pragma once

#include "camera-device/CameraDeviceClient.h"
#include "camera-device/LoopbackOutput.h"

#include <QString>
#include <chrono>
#include <optional>

// Whether meeting applications, which read V4L2 cameras only, can see our camera: the
// v4l2loopback module loaded, a device labelled for us, and our frames reaching it. Set-up and
// the Diagnostic window say the same thing and the same commands.
namespace LoopbackCheck {

struct Facts
{
    platform::LoopbackOutput::Survey survey;
    // What the camera service writes to; none when it does not answer or writes to no device.
    std::optional<platform::CameraDeviceClient::LoopbackInfo> output;
};

struct Verdict
{
    enum class Kind {
        ok,            // our frames reach a device labelled for us
        unlabelled,    // our frames reach a loopback device labelled for something else
        moduleMissing, // no v4l2loopback module
        noDevice,      // the module has no device
        notReaching,   // a device exists, but our frames don't reach it
        needsReload,   // a device was left unusable until the module is reloaded
        busy,          // the device is open in as many programs as the module allows
        noPermission,  // the user may not open the device
    };
    Kind kind = Kind::ok;
    QString node;    // the device meeting applications should pick, when there is one
    QString label;   // its label
    QString summary; // one sentence for the user
    QString command; // what to run in a terminal; empty when nothing is
    QString detail;  // what else to do
    QString persist; // how to keep the module loaded with our label across reboots; empty when moot
};

// What can keep the install and load commands from working, said wherever they are given; brief
// where there is little room (Set-up).
QString installCaveats(bool brief = false);

// The module's options that make browsers list the device under our name.
QString moduleOptions();
// Installs the module's package, and the headers of the running kernel that DKMS builds it with
// (nothing when they are there already).
QString installCommand();
// Enrols the key DKMS signs the module with, which Secure Boot asks for (then a restart).
QString secureBootCommand();
// Loads the module for our camera.
QString loadCommand();
// Stops our camera service, which holds the device it writes to.
QString stopCameraServiceCommand();
// Reloads it with our label (no program may hold a device meanwhile: our camera service is
// stopped first).
QString reloadCommand();
// What keeps the module loaded with our label across reboots.
QString persistCommand();

Facts currentFacts(std::chrono::milliseconds deadline = std::chrono::milliseconds(1000));
Verdict judge(const Facts& facts);

} // namespace LoopbackCheck
