#pragma once

#include <QString>

// The camera extension's state; the case names are the names the health report sends.
struct ExtensionState
{
    enum class Case {
        waitingForUserApproval,
        activated,
        willCompleteAfterReboot,
        failed,
        unknown,
        notInstalled
    };

    Case kind = Case::unknown;
    QString version; // installedVersion, or pendingVersion after a reboot
    bool deviceVisible = false;
    bool framesFlowing = false;
    QString reason;

    static ExtensionState waitingForUserApproval(const QString& installedVersion);
    static ExtensionState activated(const QString& installedVersion, bool deviceVisible, bool framesFlowing);
    static ExtensionState willCompleteAfterReboot(const QString& pendingVersion);
    static ExtensionState failed(const QString& reason);
    static ExtensionState unknown() { return {}; }
    static ExtensionState notInstalled();

    bool is(Case c) const { return kind == c; }
    // "activated", "failed", ...
    QString name() const;
    // The name with its labelled values, for log lines.
    QString description() const;

    bool operator==(const ExtensionState& other) const;
};
