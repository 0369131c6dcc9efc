// Loaded into a model process with LD_PRELOAD: the CPU engine dies of SIGILL (an invalid opcode, as
// an unsupported matrix kernel would) on any graph holding a matrix product over at least
// KESTRELON_TEST_FAULT_ROWS rows, and runs as usual otherwise. With KESTRELON_TEST_FAULT_STALL set,
// every graph stalls instead, as an engine stuck in a file would.
#include <dlfcn.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <unistd.h>

#include <cstdlib>

extern "C" __attribute__((visibility("default"))) enum ggml_status
ggml_graph_compute(struct ggml_cgraph* graph, struct ggml_cplan* plan)
{
    using Compute = enum ggml_status (*)(struct ggml_cgraph*, struct ggml_cplan*);
    static const Compute real = reinterpret_cast<Compute>(::dlsym(RTLD_NEXT, "ggml_graph_compute"));
    static const bool stall = std::getenv("KESTRELON_TEST_FAULT_STALL") != nullptr;
    while (stall)
        ::sleep(1);
    static const long rows = [] {
        const char* value = std::getenv("KESTRELON_TEST_FAULT_ROWS");
        return value ? std::atol(value) : 0L;
    }();
    for (int i = 0; rows > 0 && i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor* node = ggml_graph_node(graph, i);
        if (node->op == GGML_OP_MUL_MAT && node->src[1] && node->src[1]->ne[1] >= rows)
            __builtin_trap();
    }
    return real(graph, plan);
}
