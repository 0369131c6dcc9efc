/*
 * Walks a speech model file once from front to back and throws a RequestError at the first thing
 * that does not fit. Reader holds the position and the size taken at the start, and turns an early
 * end into an error naming the part it fell in. The order follows the file's layout: mark, header
 * sizes, mel filters, vocabulary, weights. Large blocks are skipped, not loaded, while the shapes
 * of the weights are kept by name. The header can be compared with them after the last weight,
 * when the map is complete.
 */
#include "SpeechModelFile.h"

#include "LineServer.h"

#include <QFile>
#include <QtEndian>
#include <array>
#include <ggml.h>
#include <map>
#include <vector>

namespace {

// Compared with a little-endian read, so the file itself begins with the bytes 6c 6d 67 67.
constexpr quint32 ggmlMark = 0x67676d6cu;
constexpr qint64 maxTokenBytes = 1024;
constexpr qint32 maxNameBytes = 256;

[[noreturn]] void damaged(const QString& what)
{
    throw RequestError(QStringLiteral("the model file is damaged: ") + what);
}

[[noreturn]] void cutShort(qint64 size, const char* where)
{
    throw RequestError(QStringLiteral("the model file is cut short: its %1 bytes end inside %2")
                           .arg(size)
                           .arg(QLatin1String(where)));
}

// Sequential reads that say where the file ended when it ends too soon.
class Reader
{
public:
    // Keeps a reference, so the file must outlive the reader and already be open.
    explicit Reader(QFile& file) : m_file(file), m_size(file.size()) {}
    qint64 size() const { return m_size; }
    qint64 left() const { return m_size - m_file.pos(); }
    bool atEnd() const { return left() <= 0; }

    qint32 i32(const char* where)
    {
        char bytes[4];
        if (m_file.read(bytes, 4) != 4)
            cutShort(m_size, where);
        return qFromLittleEndian<qint32>(bytes);
    }
    QByteArray bytes(qint64 n, const char* where)
    {
        // Tested before the read, so a length beyond the end is reported as a cut file and no
        // short array comes back.
        if (n > left())
            cutShort(m_size, where);
        return m_file.read(n);
    }
    void skip(qint64 n, const char* where)
    {
        // The length test is needed because a seek past the end of a file can succeed: atEnd()
        // would then be true and a file cut inside its last weight would pass.
        if (n > left() || !m_file.seek(m_file.pos() + n))
            cutShort(m_size, where);
    }

private:
    QFile& m_file;
    qint64 m_size;
};

// The weight types of the header this engine knows (ggml_ftype); any other ends it in an assertion.
bool knownWeightType(qint32 ftype)
{
    return (ftype >= 0 && ftype <= 3) || (ftype >= 7 && ftype <= 27);
}

struct Tensor
{
    // Dimensions the file does not give stay 1, so a weight with two of them can be compared with
    // a shape of three.
    std::array<qint64, 4> ne{1, 1, 1, 1};
};

} // namespace

namespace SpeechModelFile {

void check(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw RequestError(QStringLiteral("the model file cannot be opened"));
    Reader in(file);
    if (in.size() == 0)
        throw RequestError(QStringLiteral("the model file is empty"));
    // The size is tested first, so a file of one to three bytes is called no speech model rather
    // than one cut short.
    if (in.size() < 4 || quint32(in.i32("the header")) != ggmlMark)
        throw RequestError(QStringLiteral("the model file is not a speech model: it does not begin with the "
                                          "ggml mark"));

    static const char* const names[] = {"n_vocab",       "n_audio_ctx", "n_audio_state", "n_audio_head",
                                        "n_audio_layer", "n_text_ctx",  "n_text_state",  "n_text_head",
                                        "n_text_layer",  "n_mels"};
    qint32 h[10];
    for (int i = 0; i < 10; ++i)
        h[i] = in.i32("the header");
    const qint32 ftype = in.i32("the header");
    for (int i = 0; i < 10; ++i) {
        // The lower bound also keeps the divisions by the head counts below from dividing by zero;
        // the upper one keeps the later products well within 64 bits.
        if (h[i] <= 0 || h[i] > (1 << 20))
            throw RequestError(QStringLiteral("the model file's header is damaged: %1 is %2")
                                   .arg(QLatin1String(names[i]))
                                   .arg(h[i]));
    }
    const auto [nVocab, audioCtx, audioState, audioHead, audioLayers, textCtx, textState, textHead,
                textLayers, nMels] =
        std::array<qint32, 10>{h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[9]};
    const auto header = [](const QString& what) {
        throw RequestError(QStringLiteral("the model file's header is damaged: ") + what);
    };
    if (audioCtx != audioPositions)
        header(QStringLiteral("n_audio_ctx is %1, not the %2 of the engine's 30 s window")
                   .arg(audioCtx)
                   .arg(audioPositions));
    if (nVocab < minVocabulary)
        header(QStringLiteral("n_vocab is %1, fewer than the engine's %2 tokens")
                   .arg(nVocab)
                   .arg(minVocabulary));
    if (audioState % audioHead != 0)
        header(QStringLiteral("%1 audio attention heads do not divide a state of %2")
                   .arg(audioHead)
                   .arg(audioState));
    if (textState % textHead != 0)
        header(QStringLiteral("%1 text attention heads do not divide a state of %2")
                   .arg(textHead)
                   .arg(textState));
    if (textState != audioState)
        header(QStringLiteral("the audio and text states differ (%1 and %2)").arg(audioState).arg(textState));
    // The thousands are dropped before the lookup: 2007 is checked as 7. The sign needs its own
    // test, since -1000 % 1000 is 0, a known type.
    if (!knownWeightType(ftype % 1000) || ftype < 0)
        header(QStringLiteral("unknown weight type %1").arg(ftype));

    const qint32 nMel = in.i32("the header");
    const qint32 nFFT = in.i32("the header");
    if (nMel != nMels || nFFT != melBins)
        header(QStringLiteral("mel filters of %1 x %2").arg(nMel).arg(nFFT));
    // Four bytes for each filter value: 80 x 201 filters take 64320 bytes.
    in.skip(qint64(nMel) * nFFT * 4, "the mel filters");

    const qint32 tokens = in.i32("the vocabulary");
    if (tokens <= 0 || tokens > nVocab)
        damaged(QStringLiteral("its vocabulary holds %1 tokens of at most %2").arg(tokens).arg(nVocab));
    for (qint32 i = 0; i < tokens; ++i) {
        // Read as unsigned, so a negative length becomes a huge one and the single upper bound
        // refuses it. A length of zero is accepted.
        const quint32 length = quint32(in.i32("the vocabulary"));
        if (length > maxTokenBytes)
            damaged(QStringLiteral("token %1 is %2 bytes long").arg(i).arg(length));
        in.skip(length, "the vocabulary");
    }

    // The weights: each with its dimensions, name and type, up to the very end of the file.
    std::map<QByteArray, Tensor> tensors;
    // The loop reads no count of weights from the file: it ends when a weight stops exactly at the
    // end. A few stray bytes after the last one fail as a cut file in the next read.
    while (!in.atEnd()) {
        const qint32 dims = in.i32("the weights");
        const qint32 nameBytes = in.i32("the weights");
        const qint32 type = in.i32("the weights");
        if (dims < 1 || dims > 4)
            damaged(QStringLiteral("weight %1 has %2 dimensions").arg(tensors.size()).arg(dims));
        if (nameBytes < 1 || nameBytes > maxNameBytes)
            damaged(
                QStringLiteral("the name of weight %1 is %2 bytes long").arg(tensors.size()).arg(nameBytes));
        // The range is tested before ggml is asked about the type. A block size of zero is refused
        // here because the row length is divided by it below.
        if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(ggml_type(type)) <= 0 ||
            ggml_type_size(ggml_type(type)) == 0)
            damaged(QStringLiteral("weight %1 has the unknown type %2").arg(tensors.size()).arg(type));
        Tensor t;
        qint64 elements = 1;
        for (qint32 d = 0; d < dims; ++d) {
            t.ne[size_t(d)] = in.i32("the weights");
            // Checked after each factor, so the product cannot overflow: both factors stay below
            // 2^31. 65536 x 32768 is 2^31, one too many, and is refused.
            elements *= t.ne[size_t(d)];
            // The engine counts elements in 32 bits.
            if (t.ne[size_t(d)] <= 0 || elements > std::numeric_limits<qint32>::max())
                damaged(QStringLiteral("weight %1 has the dimension %2")
                            .arg(tensors.size())
                            .arg(t.ne[size_t(d)]));
        }
        const QByteArray name = in.bytes(nameBytes, "the weights");
        const qint64 block = ggml_blck_size(ggml_type(type));
        // Makes the division in the skip below exact. With blocks of 32, a row of 384 fills 12,
        // while a row of 400 would leave 16 elements over.
        if (t.ne[0] % block != 0)
            damaged(QStringLiteral("weight %1 does not fill whole blocks of its type")
                        .arg(QString::fromLatin1(name)));
        if (!tensors.emplace(name, t).second)
            damaged(QStringLiteral("weight %1 appears twice").arg(QString::fromLatin1(name)));
        // Whole blocks times the bytes of one: 768 elements in blocks of 32 elements and 18 bytes
        // are 24 blocks, 432 bytes.
        in.skip(elements / block * qint64(ggml_type_size(ggml_type(type))), "the weights");
    }
    if (tensors.empty())
        cutShort(in.size(), "the vocabulary"); // the engine would take it for an empty model

    // The header's sizes decide what the engine allocates: they must be the weights' own.
    const auto expect = [&](const char* name, std::array<qint64, 3> shape) {
        const auto it = tensors.find(QByteArray(name));
        if (it == tensors.end())
            damaged(QStringLiteral("the weight %1 is missing").arg(QLatin1String(name)));
        for (size_t d = 0; d < 3; ++d) {
            if (it->second.ne[d] != shape[d])
                header(QStringLiteral("its sizes do not match the weight %1").arg(QLatin1String(name)));
        }
    };
    expect("decoder.token_embedding.weight", {textState, nVocab, 1});
    expect("decoder.positional_embedding", {textState, textCtx, 1});
    expect("encoder.positional_embedding", {audioState, audioCtx, 1});
    expect("encoder.conv1.weight", {3, nMels, audioState});
    // A fixed 11 weights plus those of each layer: 6 audio and 6 text layers need 11 + 90 + 144 =
    // 245. Names are unique in the map, so its size is the number of weights read.
    const qint64 expected = 11 + 15 * qint64(audioLayers) + 24 * qint64(textLayers);
    if (qint64(tensors.size()) != expected)
        header(QStringLiteral("%1 layers need %2 weights, the file holds %3")
                   .arg(audioLayers + textLayers)
                   .arg(expected)
                   .arg(tensors.size()));
}

} // namespace SpeechModelFile
