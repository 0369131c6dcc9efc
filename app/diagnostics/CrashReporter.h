#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <chrono>
#include <functional>

// One batch of diagnostics covering a time window, each diagnostic as its JSON text.
struct DiagnosticPayload
{
    QDateTime windowBegin;
    QDateTime windowEnd;
    QList<QByteArray> crashes;
    QList<QByteArray> hangs;
    QList<QByteArray> cpuExceptions;       // no source on Linux: stays empty
    QList<QByteArray> diskWriteExceptions; // no source on Linux: stays empty
    // Runs once per diagnostic with whether the backend accepted it (on the client's queue).
    std::function<void(bool accepted)> onSent;
};

// Turns this application's crashes (from the crash spool of earlier runs) and main-thread
// hangs (from the watchdog) into bug reports for the backend, one report per diagnostic.
// Runs for every user, whatever the crash-report opt-in says.
class CrashReporter
{
public:
    static CrashReporter& shared();

    // At launch: installs the crash spool and the hang watchdog, and delivers the crashes of
    // earlier runs once the launch has finished. Once per process.
    void start(std::chrono::milliseconds hangLimit = defaultHangLimit());
    // Sends one report per diagnostic, each on its own, none waiting for another.
    void didReceive(const QList<DiagnosticPayload>& payloads);

    static std::chrono::milliseconds defaultHangLimit();

private:
    bool m_started = false;
};
