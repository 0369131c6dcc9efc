#pragma once

#include <QString>
#include <chrono>

// A model file is first loaded and run once in a child process of the engine's own program
// ("<program> --check-model PATH"): the engines end the whole process on some damaged files (an
// assertion) or load them without end, which must not take the serving process with them.
namespace ModelCheck {

struct Bounds
{
    qint64 addressSpaceBytes = 0;      // the child's RLIMIT_AS
    std::chrono::milliseconds time{0}; // killed after this
};
// What loading and one short run of a model of fileBytes may take: its weights, the engines'
// working memory and threads, and time for a slow disk.
Bounds boundsFor(qint64 fileBytes);

// Threads of the check's short run: each reserves stack and allocator space inside the bound.
constexpr int maxThreads = 4;

constexpr int modelReadable = 0;
constexpr int modelUnreadable = 3;
constexpr const char* option = "--check-model";

// In the serving process: runs the check child on the canonical path and waits within the time
// bound. Returns when the child found the model readable; throws RequestError otherwise ("the model
// cannot run on this processor: ..." when it died of SIGILL, "the model file is damaged: ..." when
// it died otherwise or overran, "could not be loaded" when the engine refused it).
void runChild(const QString& canonicalPath);

// In the child, before the engine touches the file: the memory bound, and no core file or
// backtrace for an assertion that is expected of a damaged file.
void limitChild(const char* path);

} // namespace ModelCheck
