#pragma once

#include <QString>
#include <optional>

// Names the four executables meet through. They must be spelled identically everywhere.

#ifndef KESTRELON_TEAM_ID
#define KESTRELON_TEAM_ID "QX4TMW7RZ2"
#endif

inline constexpr char kestrelonAppGroupID[] = KESTRELON_TEAM_ID ".com.kestrelon.app";
inline constexpr char kestrelonSocketFileName[] = "kestrelon-agent.sock";
// Where the agent socket goes when the container's path does not fit a socket address: this
// name in the private runtime folder, short enough for a runtime folder of 80 bytes.
inline constexpr char kestrelonFallbackSocketFileName[] = "agent.sock";
inline constexpr char kestrelonPiPModeSentinelFileName[] = "pip-mode-enabled";
inline constexpr char kestrelonDeskModeSentinelFileName[] = "desk-mode-enabled";
inline constexpr char kestrelonPiPModeXPCServiceName[] = KESTRELON_TEAM_ID ".com.kestrelon.app.pipmode";
inline constexpr char kestrelonDeskModeXPCServiceName[] = KESTRELON_TEAM_ID ".com.kestrelon.app.deskmode";
inline constexpr char kestrelonDeskModeLaunchAgentLabel[] = "com.kestrelon.app.deskmode";

// The shared application-group container: <XDG data home>/group-containers/<group id>.
// Nothing is created or cached here; callers create the folder (0700) when they write into it.
// None when no per-user data folder can be found, or when the folder exists but is not a
// private directory of this user (a symbolic link, another owner, writable by others).
std::optional<QString> kestrelonAppGroupContainerURL();
