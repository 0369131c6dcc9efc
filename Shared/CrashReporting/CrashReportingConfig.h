#pragma once

#include <QString>

// Starts and closes this process's crash and error reporter. Each process has its own started
// flag. There is no reporter client yet: start() records that reporting is on for this process
// and logs it; sending arrives with the reporter itself.
class CrashReportingConfig
{
public:
    enum class Target { host, extension };
    static QString rawValue(Target target); // "kestrelon-host", "kestrelon-extension"

    static void start(Target target);
    static void close();
    static bool isStarted();

    // The DSN from the bundle's "CrashReporterDSN", trimmed; empty when missing, blank or an
    // unexpanded build variable ("$(...").
    static QString configuredDSN();
    static QString releaseTag(); // "kestrelon@<short version>+<build>"
    static QString buildNumber();
};
