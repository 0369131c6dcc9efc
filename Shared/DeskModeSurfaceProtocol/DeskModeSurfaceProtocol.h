#pragma once

#include "SharedProtocol.h"
#include "services/SurfaceProtocol.h"

// Served by Tablecaster on kestrelonDeskModeXPCServiceName; the camera extension asks it for the
// desk-mode surface with fetchSurfaceWithReply:.
inline constexpr platform::SurfaceProtocol DeskModeSurfaceProtocol{"DeskModeSurfaceProtocol",
                                                                   kestrelonDeskModeXPCServiceName};
