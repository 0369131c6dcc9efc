#pragma once

#include <QString>

namespace platform::paths {

// Folders of the per-user layout. None is created here unless the name says so.
QString dataHome();                     // $XDG_DATA_HOME, default ~/.local/share
QString applicationSupportDirectory();  // <dataHome>/kestrelon
QString appGroupContainerDirectory(const QString& groupID); // <dataHome>/group-containers/<groupID>
QString configDirectory();              // $XDG_CONFIG_HOME/kestrelon
QString stateDirectory();               // $XDG_STATE_HOME/kestrelon
QString desktopDirectory();             // the user's Desktop folder, else home
QString runtimeDirectory();             // $XDG_RUNTIME_DIR/kestrelon (sockets of services)
QString privateTemporaryDirectory();    // <runtimeDirectory>/tmp, created 0700

// Creates path (and missing parents) with mode 0700 and checks the result is a private
// directory: a real directory (no symbolic link), owned by this user, not writable by others.
bool ensurePrivateDirectory(const QString& path, QString* error = nullptr);
// The same check without creating anything.
bool isPrivateDirectory(const QString& path, QString* error = nullptr);

// The installation: <prefix>/bin, <prefix>/libexec/kestrelon, <prefix>/share/kestrelon.
// Executables elsewhere (tests, tools) use the build tree's staged layout.
QString installPrefix();
QString applicationExecutableDirectory(); // <prefix>/libexec/kestrelon
QString shareDirectory();                 // <prefix>/share/kestrelon

} // namespace platform::paths
