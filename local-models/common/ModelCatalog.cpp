#include "ModelCatalog.h"

#include "core/BundleInfo.h"

#include <array>

namespace {

struct Row
{
    const char* id;
    const char* file;
    qint64 bytes;
    const char* repository;
    bool speech;
};

constexpr std::array<Row, 6> kRows{{
    {"whisper-small-en-q5_1", "ggml-small.en-q5_1.bin", 190098681, "ggerganov/whisper.cpp", true},
    {"whisper-medium-en-q5_0", "ggml-medium.en-q5_0.bin", 539225533, "ggerganov/whisper.cpp", true},
    {"whisper-large-v3-q5_0", "ggml-large-v3-q5_0.bin", 1081140203, "ggerganov/whisper.cpp", true},
    {"qwen-2.5-3b-instruct-q4_k_m", "qwen2.5-3b-instruct-q4_k_m.gguf", 2104932768,
     "Qwen/Qwen2.5-3B-Instruct-GGUF", false},
    {"qwen-2.5-7b-instruct-q4_k_m", "Qwen2.5-7B-Instruct-Q4_K_M.gguf", 4683074240,
     "bartowski/Qwen2.5-7B-Instruct-GGUF", false},
    {"qwen-2.5-14b-instruct-q4_k_m", "Qwen2.5-14B-Instruct-Q4_K_M.gguf", 8988110976,
     "bartowski/Qwen2.5-14B-Instruct-GGUF", false},
}};

} // namespace

namespace ModelCatalog {

std::optional<CatalogModel> find(const QString& id)
{
    for (const Row& row : kRows) {
        if (id == QLatin1String(row.id)) {
            const QString file = QString::fromUtf8(row.file);
            return CatalogModel{
                id, file, row.bytes,
                QStringLiteral("/%1/resolve/main/%2").arg(QLatin1String(row.repository), file), row.speech};
        }
    }
    return std::nullopt;
}

QString baseURL()
{
    QString base = platform::BundleInfo::main().string(QStringLiteral("KestrelonModelsBaseURL")).trimmed();
    if (base.isEmpty())
        base = defaultBaseURL;
    while (base.endsWith(u'/'))
        base.chop(1);
    return base;
}

} // namespace ModelCatalog
