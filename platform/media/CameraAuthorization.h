#pragma once

#include <functional>

namespace platform {

enum class CameraAuthorizationStatus { NotDetermined, Restricted, Denied, Authorized };

// Linux has no consent prompt: the status is what the system really allows. Authorized when a
// video device opens for this user (or there is none to refuse us, or the synthetic source is
// selected), Denied when devices exist but none opens. NotDetermined never occurs.
CameraAuthorizationStatus cameraAuthorizationStatus();
// Answers at once with whether the status is Authorized; there is nobody to ask.
void requestCameraAccess(const std::function<void(bool granted)>& answer);

} // namespace platform
