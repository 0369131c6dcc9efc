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

// A loaded speech model and the engine's working states over it, each made when first needed: one
// for the application's requests and one for other programs'. A request of another program that
// gives the engine up to the application keeps its work in its state meanwhile.
struct SpeechModel
{
    whisper_context* context = nullptr;
    whisper_state* application = nullptr;
    whisper_state* others = nullptr;
};
void freeSpeechModel(SpeechModel* model);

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
    // recording holds the engine no longer than one piece before another program's waiting
    // request goes, and only that piece's samples are in memory. The application's requests do not
    // wait for the piece: it gives the engine up between the steps of its work and carries on
    // afterwards, losing none of it.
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

    using Models = LoadedModels<SpeechModel, freeSpeechModel>;
    using Model = Models::Handle;

    QJsonObject warm(const QJsonObject& payload);
    QJsonObject transcribe(const QJsonObject& payload, bool stream);
    // Checks a model file not loaded or checked yet. Before the request's turn.
    void prepare(const QString& canonicalPath, const ClientWatch& watch);
    // The loaded model for the file, loading it when needed, with the working state of the
    // request's place. In the request's turn.
    Model modelFor(const QString& canonicalPath, const ClientWatch& watch, bool* alreadyLoaded,
                   qint64* loadMs);
    static whisper_state* stateFor(SpeechModel& model, bool application);

    ModelStore m_store{true};
    EngineGate m_gate; // one inference at a time
    Models m_models;

    std::mutex m_sessionMutex;
    std::map<QString, Session> m_sessions;
    std::deque<QString> m_evicted; // recently evicted ids, reported once when they come back
};
