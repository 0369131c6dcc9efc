#pragma once

#include "EngineGate.h"
#include "LoadedModel.h"
#include "ModelStore.h"

#include <QJsonObject>
#include <QString>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <whisper.h>

// Loads speech models (the application's and one for other programs) and transcribes files and
// live windows.
class SpeechEngine
{
public:
    SpeechEngine();
    ~SpeechEngine();

    QJsonObject handle(const QString& kind, const QJsonObject& payload);

    // Live sessions kept at once; the least recently used goes first. A session unused for
    // sessionIdleLimit is dropped too; a final window ends its session.
    static constexpr size_t maxSessions = 4;
    static constexpr std::chrono::minutes sessionIdleLimit{10};
    // Requests waiting for the engine at once; more are refused rather than left to time out.
    static constexpr int maxWaiting = 6;
    // Audio is transcribed in pieces of at most this long, each in a turn of its own: a long
    // recording holds the engine no longer than one piece before a waiting request goes, and only
    // that piece's samples are in memory.
    static constexpr int pieceSeconds = 30;

    // "kestrelon-ml --check-model PATH": loads the model and transcribes a second of audio as a
    // live window would; returns
    // ModelCheck::modelReadable or modelUnreadable, or the engine ends this process.
    static int checkModel(const char* path);

private:
    struct Session
    {
        QString previousText; // the last window's text, context for the next
        std::chrono::steady_clock::time_point lastUsed;
        QString modelPath; // named by the session's first window
    };

    using Models = LoadedModels<whisper_context, whisper_free>;
    using Model = Models::Handle;

    QJsonObject warm(const QJsonObject& payload);
    QJsonObject transcribe(const QJsonObject& payload, bool stream);
    // Checks a model file not loaded or checked yet. Before the request's turn.
    void prepare(const QString& canonicalPath, const ClientWatch& watch);
    // The loaded context for the model file, loading it when needed. In the request's turn.
    Model modelFor(const QString& canonicalPath, const ClientWatch& watch, bool* alreadyLoaded,
                   qint64* loadMs);

    ModelStore m_store{true};
    EngineGate m_gate; // one inference at a time
    Models m_models;

    std::mutex m_sessionMutex;
    std::map<QString, Session> m_sessions;
    std::deque<QString> m_evicted; // recently evicted ids, reported once when they come back
};
