#pragma once

#include "EngineGate.h"
#include "LoadedModel.h"
#include "ModelStore.h"

#include <QJsonObject>
#include <QString>
#include <mutex>

#include <llama.h>

// Loads a language model (one kept in memory) and completes prompts.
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
    QJsonObject generate(const QJsonObject& payload);
    llama_model* modelFor(const QString& canonicalPath); // in the gate's turn

    ModelStore m_store{false};
    EngineGate m_gate; // one generation at a time
    LoadedModel<llama_model, llama_model_free> m_model;
};
