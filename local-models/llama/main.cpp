// kestrelon-ml-llama: the local language model for the application, on llama.cpp, speaking the
// line protocol on ml-llama.sock in the runtime folder.
#include "LanguageEngine.h"
#include "LineServer.h"
#include "ModelCheck.h"
#include "ProcessMain.h"

#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <llama.h>

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], ModelCheck::option) == 0) {
        llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
        return LanguageEngine::checkModel(argv[2]);
    }
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    llama_log_set(
        [](ggml_log_level level, const char* text, void*) {
            if (level == GGML_LOG_LEVEL_ERROR)
                std::fputs(text, stderr);
        },
        nullptr);
    LanguageEngine engine;
    LineServer server(
        [&engine](const QString& kind, const QJsonObject& payload) { return engine.handle(kind, payload); });
    return runLineServer(QStringLiteral("kestrelon-ml-llama"), server);
}
