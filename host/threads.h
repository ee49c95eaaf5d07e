// The threads of this process, as the kernel lists them, to tell which ones a call left running.
#pragma once

#include <cstddef>
#include <vector>

namespace pelmo::host {

// The ids of the process's threads now, in ascending order; empty when /proc cannot be read.
std::vector<long> process_threads();

// How many of the threads in `after` that are not in `before` (both as process_threads gives them)
// run code of the loaded object that holds `address_in_object`: a return address into that
// object's code is on the thread's stack. The GPU platform's own threads (a simulated device's worker pool, a driver's
// event thread) are started during a call too but run only the platform's code, so they are not
// counted. Each candidate thread is asked for its stack with a signal; one that does not answer
// within a short time (all signals blocked) is counted.
std::size_t threads_left_running(const std::vector<long>& before, const std::vector<long>& after,
                                 const void* address_in_object);

}  // namespace pelmo::host
