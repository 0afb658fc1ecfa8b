// Clean-up that no answer has to wait for: what a finished run leaves (its local servers to stop,
// its private folders to remove) is taken down on a thread of its own, in the order it was handed
// over, while the run's answer goes out.
#pragma once

#include <functional>

namespace tavlin {

// Queues `work`, which does its clean-up when it is called (what it holds may be dropped on
// either thread). When no thread can be started for it, it runs at once on the caller's thread.
void clean_up_later(std::move_only_function<void()> work);

// Returns once everything queued before the call has run. A process calls it before it ends (and
// it is registered with atexit), so nothing of a run is left behind; so does a caller that looks
// for what a run left.
void wait_for_later_cleanup();

}  // namespace tavlin
