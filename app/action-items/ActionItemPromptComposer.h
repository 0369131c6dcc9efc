#pragma once

#include <QString>
#include <QStringList>

// The user message of a cloud extraction and the whole prompt of a local one, built from the
// transcript window and the texts already captured in this meeting. Pure; any thread.
namespace ActionItemPromptComposer {
enum class Engine { local, cloud };
QString cloudUserMessage(const QString& transcriptWindow, const QStringList& alreadyCaptured);
QString composeLocalPrompt(const QString& transcriptWindow, const QStringList& alreadyCaptured);
extern const QString localInstructions;
constexpr int cloudCapturedLimit = 30;
constexpr int localCapturedLimit = 20;
} // namespace ActionItemPromptComposer
