#include "DiagnosticRecovery.h"

DiagnosticRelaunchCommand DiagnosticRelaunchCommand::forProcess(qint64 pid, const QString& program)
{
    const QString script = QStringLiteral("while kill -0 \"$1\" 2>/dev/null; do sleep 0.1; done; sleep 0.3; "
                                          "exec \"$2\"");
    return {QStringLiteral("/bin/bash"),
            {QStringLiteral("-c"), script, QStringLiteral("bash"), QString::number(pid), program}};
}
