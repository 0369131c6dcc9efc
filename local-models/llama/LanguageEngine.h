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

private:
    QJsonObject generate(const QJsonObject& payload);
    llama_model* modelFor(const QString& canonicalPath); // with m_engineMutex held

    ModelStore m_store{false};
    std::mutex m_engineMutex; // one generation at a time
    llama_model* m_model = nullptr;
    QString m_loadedPath;
};
