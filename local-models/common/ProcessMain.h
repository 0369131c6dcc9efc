#pragma once

#include "LineServer.h"

#include <QJsonObject>
#include <QString>

// The version, runtime and platform a process reports to "ping".
QJsonObject pingReply();
// The socket file of the process named name: "kestrelon-ml" serves "ml.sock", "kestrelon-ml-llama"
// "ml-llama.sock". Short, so that the path fits a socket address under an 80-byte runtime folder.
QString socketFileName(const QString& name);
// Serves the socket <runtime folder>/<socketFileName(name)> until the process is ended; returns the
// process's exit code. Needs the QCoreApplication to exist.
int runLineServer(const QString& name, LineServer& server);
// Worker threads for the engines: KESTRELON_ML_THREADS, else up to four.
int engineThreads();
