#pragma once

#include "SharedProtocol.h"
#include "services/SurfaceProtocol.h"

// Served by Insetcaster on kestrelonPiPModeXPCServiceName; the camera extension asks it for the
// picture-in-picture surface with fetchSurfaceWithReply:.
inline constexpr platform::SurfaceProtocol PiPSurfaceProtocol{"PiPSurfaceProtocol", kestrelonPiPModeXPCServiceName};
