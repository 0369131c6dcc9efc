#pragma once

#include "EngineGate.h"
#include "LoadedModel.h"
#include "ModelStore.h"

#include <QJsonObject>
#include <QString>
#include <mutex>

#include <llama.h>

// Loads language models (the application's and one for other programs) and completes prompts.
class LanguageEngine
{
public:
    LanguageEngine();
    ~LanguageEngine();

    QJsonObject handle(const QString& kind, const QJsonObject& payload);

    static constexpr quint32 maxContext = 32768;

    // Requests waiting for the engine at once; more are refused rather than left to time out.
    static constexpr int maxWaiting = 6;

    // "kestrelon-ml-llama --check-model PATH": loads the model and runs a short prompt and a few
    // generated tokens as a request would; returns ModelCheck::modelReadable or modelUnreadable,
    // or the engine ends this process.
    static int checkModel(const char* path);

private:
    using Models = LoadedModels<llama_model, llama_model_free>;
    using Model = Models::Handle;

    QJsonObject generate(const QJsonObject& payload);
    Model modelFor(const QString& canonicalPath, bool application); // in the request's turn

    ModelStore m_store{false};
    EngineGate m_gate; // one generation at a time
    Models m_models;
};
