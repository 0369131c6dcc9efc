#pragma once

// Targeted damage to a speech model written by kestrelon-model-maker: the places in a ggml speech
// file that the engine's reader trusts.
#include <QByteArray>
#include <QtEndian>

namespace SpeechModelDamage {

inline qint32 word(const QByteArray& b, qsizetype at)
{
    return qFromLittleEndian<qint32>(b.constData() + at);
}
inline void setWord(QByteArray& b, qsizetype at, qint32 v)
{
    qToLittleEndian<qint32>(v, b.data() + at);
}

// Header words: the mark, then n_vocab, n_audio_ctx, n_audio_state, n_audio_head, ...
inline qsizetype headerWord(int index)
{
    return 4 * qsizetype(index);
}
constexpr int nVocabWord = 1;
constexpr int audioHeadWord = 4;
constexpr int weightTypeWord = 11;

// Where the vocabulary's count is, after the mel filters.
inline qsizetype vocabularyAt(const QByteArray& b)
{
    return 56 + qsizetype(word(b, 48)) * word(b, 52) * 4;
}
// Where the first weight's record is, after the vocabulary.
inline qsizetype firstWeightAt(const QByteArray& b)
{
    qsizetype at = vocabularyAt(b);
    const qint32 tokens = word(b, at);
    at += 4;
    for (qint32 i = 0; i < tokens; ++i)
        at += 4 + word(b, at);
    return at;
}

// Where weight n's record is: dimensions, name length, type, the dimensions, the name, the data
// (the model maker writes f32 and f16 weights only).
inline qsizetype weightAt(const QByteArray& b, int n)
{
    qsizetype at = firstWeightAt(b);
    for (int i = 0; i < n; ++i) {
        const qint32 dims = word(b, at);
        qint64 elements = 1;
        for (qint32 d = 0; d < dims; ++d)
            elements *= word(b, at + 12 + 4 * d);
        at += 12 + 4 * dims + word(b, at + 4) + elements * (word(b, at + 8) == 1 ? 2 : 4);
    }
    return at;
}
// The name of the weight whose record is at.
inline qsizetype weightNameAt(const QByteArray& b, qsizetype at)
{
    return at + 12 + 4 * qsizetype(word(b, at));
}

} // namespace SpeechModelDamage
