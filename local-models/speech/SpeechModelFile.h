#pragma once

#include <QString>

// The structure of a ggml speech model file, read end to end before the engine sees it: the
// engine's own reader trusts every size and count in the file (a cut or damaged file loads as an
// empty model, overruns a buffer or allocates without bound). Throws RequestError saying what is
// wrong; returns when every part is where the header says and the file ends after the last weight.
namespace SpeechModelFile {
void check(const QString& path);
// The engine's special tokens lie at fixed ids just past the text vocabulary.
constexpr qint32 minVocabulary = 51864;
constexpr qint32 melBins = 201;         // 1 + half the engine's 400-point transform
constexpr qint32 audioPositions = 1500; // the engine always encodes 30 s windows
} // namespace SpeechModelFile
