#pragma once

#include "ModelStore.h"

#include <QJsonObject>
#include <QString>
#include <mutex>

struct llama_model;

// Loads a language model (one kept in memory) and completes prompts.
class LanguageEngine
{
public:
    LanguageEngine();
    ~LanguageEngine();

    QJsonObject handle(const QString& kind, const QJsonObject& payload);

    static constexpr quint32 maxContext = 32768;

    // "kestrelon-ml-llama --check-model PATH": loads the model once and returns modelReadable or
    // modelUnreadable; a file the engine cannot survive ends that process instead.
    static constexpr int modelReadable = 0;
    static constexpr int modelUnreadable = 3;
    static int checkModel(const char* path);

private:
    QJsonObject generate(const QJsonObject& payload);
    llama_model* modelFor(const QString& canonicalPath); // with m_engineMutex held

    ModelStore m_store{false};
    std::mutex m_engineMutex; // one generation at a time
    llama_model* m_model = nullptr;
    QString m_loadedPath;
};
