// kestrelon-model-maker whisper-tiny|whisper-base|qwen-0.5b|toy|toy-small OUT
// Random weights in the exact layout the engines load: a whisper ggml file (English-only
// tiny or base), a Qwen2.5-0.5B-shaped GGUF and two toy GGUFs of the same architecture (the
// small one a smaller file that answers otherwise).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ggml.h>
#include <gguf.h>
#include <string>
#include <vector>

namespace {

// Deterministic, so the same file comes out every time.
struct Random
{
    uint64_t state = 0x9E3779B97F4A7C15ull;
    float next(float scale)
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return (float(state >> 40) / float(1 << 24) * 2.f - 1.f) * scale;
    }
};

// GPT-2's printable stand-ins for the 256 byte values, as byte-level BPE vocabularies hold them.
std::vector<std::string> byteTokens()
{
    std::vector<int> bs;
    for (int b = '!'; b <= '~'; ++b)
        bs.push_back(b);
    for (int b = 0xA1; b <= 0xAC; ++b)
        bs.push_back(b);
    for (int b = 0xAE; b <= 0xFF; ++b)
        bs.push_back(b);
    std::vector<int> cs = bs;
    int n = 0;
    for (int b = 0; b < 256; ++b) {
        bool present = false;
        for (int x : bs)
            present = present || x == b;
        if (!present) {
            bs.push_back(b);
            cs.push_back(256 + n++);
        }
    }
    std::vector<std::string> tokens(256);
    for (size_t i = 0; i < bs.size(); ++i) {
        const unsigned c = unsigned(cs[i]);
        std::string utf8;
        if (c < 0x80) {
            utf8 += char(c);
        } else {
            utf8 += char(0xC0 | (c >> 6));
            utf8 += char(0x80 | (c & 0x3F));
        }
        tokens[size_t(bs[i])] = utf8;
    }
    return tokens;
}

// Common English words as whole tokens, so random output reads like words.
const char* kWords[] = {"the",    "meeting", "action", "item",     "agenda", "team",   "plan",
                        "next",   "week",    "review", "budget",   "launch", "design", "customer",
                        "follow", "up",      "notes",  "deadline", "sprint", "goal"};

struct WhisperShape
{
    int32_t state, heads, layers;
};

bool writeWhisper(const char* out, WhisperShape shape)
{
    FILE* f = std::fopen(out, "wb");
    if (!f)
        return false;
    Random rng;
    auto i32 = [&](int32_t v) { std::fwrite(&v, 4, 1, f); };
    const int32_t nVocab = 51864, audioCtx = 1500, textCtx = 448, mels = 80, ftype = 1;
    i32(0x67676d6c);
    for (int32_t v : {nVocab, audioCtx, shape.state, shape.heads, shape.layers, textCtx, shape.state,
                      shape.heads, shape.layers, mels, ftype})
        i32(v);
    i32(mels);
    i32(201);
    for (int i = 0; i < mels * 201; ++i) {
        const float v = std::fabs(rng.next(0.02f));
        std::fwrite(&v, 4, 1, f);
    }
    // The text vocabulary as raw bytes; the engine adds its special tokens after it.
    i32(50256);
    for (int i = 0; i < 50256; ++i) {
        std::string word = i < 256 ? std::string(1, char(i))
                                   : (i - 256 < int(std::size(kWords)) ? std::string(" ") + kWords[i - 256]
                                                                       : " w" + std::to_string(i));
        i32(int32_t(word.size()));
        std::fwrite(word.data(), 1, word.size(), f);
    }
    auto tensor = [&](const std::string& name, std::vector<int32_t> ne, bool f16, float scale) {
        i32(int32_t(ne.size()));
        i32(int32_t(name.size()));
        i32(f16 ? 1 : 0);
        int64_t n = 1;
        for (int32_t d : ne) {
            i32(d);
            n *= d;
        }
        std::fwrite(name.data(), 1, name.size(), f);
        std::vector<float> values(static_cast<size_t>(n));
        for (auto& v : values)
            v = scale < 0 ? 1.0f + rng.next(0.05f) : rng.next(scale);
        if (f16) {
            std::vector<ggml_fp16_t> half(values.size());
            ggml_fp32_to_fp16_row(values.data(), half.data(), int64_t(values.size()));
            std::fwrite(half.data(), 2, half.size(), f);
        } else {
            std::fwrite(values.data(), 4, values.size(), f);
        }
    };
    const int32_t s = shape.state;
    const float w = 0.02f;
    tensor("encoder.positional_embedding", {s, audioCtx}, false, w);
    tensor("encoder.conv1.weight", {3, mels, s}, true, w);
    tensor("encoder.conv1.bias", {1, s}, false, w);
    tensor("encoder.conv2.weight", {3, s, s}, true, w);
    tensor("encoder.conv2.bias", {1, s}, false, w);
    tensor("encoder.ln_post.weight", {s}, false, -1);
    tensor("encoder.ln_post.bias", {s}, false, w);
    tensor("decoder.positional_embedding", {s, textCtx}, false, w);
    tensor("decoder.token_embedding.weight", {s, nVocab}, true, w);
    tensor("decoder.ln.weight", {s}, false, -1);
    tensor("decoder.ln.bias", {s}, false, w);
    auto block = [&](const std::string& p, bool cross) {
        tensor(p + "mlp_ln.weight", {s}, false, -1);
        tensor(p + "mlp_ln.bias", {s}, false, w);
        tensor(p + "mlp.0.weight", {s, 4 * s}, true, w);
        tensor(p + "mlp.0.bias", {4 * s}, false, w);
        tensor(p + "mlp.2.weight", {4 * s, s}, true, w);
        tensor(p + "mlp.2.bias", {s}, false, w);
        for (const std::string& a :
             cross ? std::vector<std::string>{"attn", "cross_attn"} : std::vector<std::string>{"attn"}) {
            tensor(p + a + "_ln.weight", {s}, false, -1);
            tensor(p + a + "_ln.bias", {s}, false, w);
            tensor(p + a + ".query.weight", {s, s}, true, w);
            tensor(p + a + ".query.bias", {s}, false, w);
            tensor(p + a + ".key.weight", {s, s}, true, w);
            tensor(p + a + ".value.weight", {s, s}, true, w);
            tensor(p + a + ".value.bias", {s}, false, w);
            tensor(p + a + ".out.weight", {s, s}, true, w);
            tensor(p + a + ".out.bias", {s}, false, w);
        }
    };
    for (int i = 0; i < shape.layers; ++i)
        block("encoder.blocks." + std::to_string(i) + ".", false);
    for (int i = 0; i < shape.layers; ++i)
        block("decoder.blocks." + std::to_string(i) + ".", true);
    return std::fclose(f) == 0;
}

struct QwenShape
{
    uint32_t vocab, embd, layers, heads, headsKV, ff, ctx;
};

bool writeQwen(const char* out, QwenShape shape)
{
    gguf_context* g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", "qwen2");
    gguf_set_val_str(g, "general.name", "random-weights");
    gguf_set_val_u32(g, "qwen2.context_length", shape.ctx);
    gguf_set_val_u32(g, "qwen2.embedding_length", shape.embd);
    gguf_set_val_u32(g, "qwen2.block_count", shape.layers);
    gguf_set_val_u32(g, "qwen2.feed_forward_length", shape.ff);
    gguf_set_val_u32(g, "qwen2.attention.head_count", shape.heads);
    gguf_set_val_u32(g, "qwen2.attention.head_count_kv", shape.headsKV);
    gguf_set_val_f32(g, "qwen2.rope.freq_base", 1000000.f);
    gguf_set_val_f32(g, "qwen2.attention.layer_norm_rms_epsilon", 1e-6f);
    gguf_set_val_u32(g, "general.file_type", 2); // mostly Q4_0

    // Byte tokens, a few words, fillers, then the chat markers at the end as in Qwen's vocabulary.
    std::vector<std::string> tokens = byteTokens();
    for (const char* word : kWords)
        tokens.push_back(std::string("\xC4\xA0") + word);
    const uint32_t special = shape.vocab - 3;
    while (tokens.size() < special)
        tokens.push_back("x" + std::to_string(tokens.size()));
    tokens.push_back("<|endoftext|>");
    tokens.push_back("<|im_start|>");
    tokens.push_back("<|im_end|>");
    std::vector<const char*> tokenPointers;
    std::vector<int32_t> types;
    for (size_t i = 0; i < tokens.size(); ++i) {
        tokenPointers.push_back(tokens[i].c_str());
        types.push_back(i >= special ? 3 : 1); // control or normal
    }
    gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
    gguf_set_val_str(g, "tokenizer.ggml.pre", "qwen2");
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", tokenPointers.data(), tokenPointers.size());
    gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
    const char* merges[] = {"\xC4\xA0 t", "t h"};
    gguf_set_arr_str(g, "tokenizer.ggml.merges", merges, 2);
    gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", special + 2);
    gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", special);
    gguf_set_val_u32(g, "tokenizer.ggml.padding_token_id", special);
    gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", false);

    struct Planned
    {
        std::string name;
        int64_t ne0, ne1;
        bool quantized;
        float scale;
    };
    std::vector<Planned> plan;
    const int64_t e = shape.embd, kv = int64_t(shape.embd) / shape.heads * shape.headsKV, ff = shape.ff;
    plan.push_back({"token_embd.weight", e, shape.vocab, true, 0.05f});
    plan.push_back({"output_norm.weight", e, 1, false, -1});
    // Random logits would end a reply at a random end-of-turn: the bias keeps the markers out.
    plan.push_back({"output.bias", shape.vocab, 1, false, -2});
    for (uint32_t i = 0; i < shape.layers; ++i) {
        const std::string p = "blk." + std::to_string(i) + ".";
        plan.push_back({p + "attn_norm.weight", e, 1, false, -1});
        plan.push_back({p + "attn_q.weight", e, e, true, 0.05f});
        plan.push_back({p + "attn_q.bias", e, 1, false, 0.02f});
        plan.push_back({p + "attn_k.weight", e, kv, true, 0.05f});
        plan.push_back({p + "attn_k.bias", kv, 1, false, 0.02f});
        plan.push_back({p + "attn_v.weight", e, kv, true, 0.05f});
        plan.push_back({p + "attn_v.bias", kv, 1, false, 0.02f});
        plan.push_back({p + "attn_output.weight", e, e, true, 0.05f});
        plan.push_back({p + "ffn_norm.weight", e, 1, false, -1});
        plan.push_back({p + "ffn_gate.weight", e, ff, true, 0.05f});
        plan.push_back({p + "ffn_up.weight", e, ff, true, 0.05f});
        plan.push_back({p + "ffn_down.weight", ff, e, true, 0.05f});
    }
    size_t bytes = 0;
    for (const Planned& t : plan)
        bytes +=
            (t.quantized ? ggml_row_size(GGML_TYPE_Q4_0, t.ne0) * size_t(t.ne1) : size_t(t.ne0 * t.ne1) * 4) +
            1024;
    ggml_init_params params{bytes + plan.size() * ggml_tensor_overhead(), nullptr, false};
    ggml_context* ctx = ggml_init(params);
    Random rng;
    std::vector<float> row;
    for (const Planned& t : plan) {
        ggml_tensor* tensor =
            t.ne1 == 1 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, t.ne0)
                       : ggml_new_tensor_2d(ctx, t.quantized ? GGML_TYPE_Q4_0 : GGML_TYPE_F32, t.ne0, t.ne1);
        ggml_set_name(tensor, t.name.c_str());
        row.resize(size_t(t.ne0 * t.ne1));
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = t.scale == -2 ? (i >= special ? -1000.f : 0.f) : t.scale < 0 ? 1.0f : rng.next(t.scale);
        if (tensor->type == GGML_TYPE_F32)
            std::memcpy(tensor->data, row.data(), row.size() * 4);
        else
            ggml_quantize_chunk(GGML_TYPE_Q4_0, row.data(), tensor->data, 0, t.ne1, t.ne0, nullptr);
        gguf_add_tensor(g, tensor);
    }
    const bool ok = gguf_write_to_file(g, out, false);
    gguf_free(g);
    ggml_free(ctx);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s whisper-tiny|whisper-base|qwen-0.5b|toy|toy-small OUT\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    bool ok = false;
    if (kind == "whisper-tiny")
        ok = writeWhisper(argv[2], {384, 6, 4});
    else if (kind == "whisper-base")
        ok = writeWhisper(argv[2], {512, 8, 6});
    else if (kind == "qwen-0.5b")
        ok = writeQwen(argv[2], {151936, 896, 24, 14, 2, 4864, 32768});
    else if (kind == "toy")
        ok = writeQwen(argv[2], {512, 64, 2, 4, 2, 128, 4096});
    else if (kind == "toy-small")
        ok = writeQwen(argv[2], {512, 32, 1, 2, 1, 64, 4096});
    else
        return 2;
    if (!ok)
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return ok ? 0 : 1;
}
