// kestrelon-ml: speech-to-text for the application, on whisper.cpp, speaking the line protocol on
// ml.sock in the runtime folder.
#include "LineServer.h"
#include "ModelCheck.h"
#include "ProcessMain.h"
#include "SpeechEngine.h"

#include <QCoreApplication>
#include <csignal>
#include <cstring>
#include <whisper.h>

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], ModelCheck::option) == 0) {
        whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
        return SpeechEngine::checkModel(argv[2]);
    }
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    // The engine's own progress lines would flood the application's output.
    whisper_log_set(
        [](ggml_log_level level, const char* text, void*) {
            if (level == GGML_LOG_LEVEL_ERROR)
                fputs(text, stderr);
        },
        nullptr);
    SpeechEngine engine;
    LineServer server(
        [&engine](const QString& kind, const QJsonObject& payload) { return engine.handle(kind, payload); });
    return runLineServer(QStringLiteral("kestrelon-ml"), server);
}
