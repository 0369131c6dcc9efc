#pragma once

#include "LineServer.h"

#include <QJsonObject>
#include <QString>

// The version, runtime and platform a process reports to "ping".
QJsonObject pingReply();
// Serves the socket <group container>/<name>.sock until the process is ended; returns the
// process's exit code. Needs the QCoreApplication to exist.
int runLineServer(const QString& name, LineServer& server);
// Worker threads for the engines: KESTRELON_ML_THREADS, else up to four.
int engineThreads();
