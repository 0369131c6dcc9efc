#pragma once

#include <chrono>
#include <functional>

namespace platform {

// One-off work on a thread of its own (a blocking bus or network call that must stay off the
// main thread). Such threads are counted, so the process can let them end before exit tears down
// the libraries they still use.
void runDetached(std::function<void()> work);

// Waits until every detached work has returned, at most `timeout`. False when some still runs.
bool waitForDetachedWork(std::chrono::milliseconds timeout);
int runningDetachedWork();

// The end of main(): stops every queue, gives detached work `grace` to finish and returns the
// exit status. When some work is still blocked it ends the process here, with the status, rather
// than run the static destructors under that thread.
int finishProcess(int status, std::chrono::milliseconds grace = std::chrono::milliseconds(1500));

} // namespace platform
