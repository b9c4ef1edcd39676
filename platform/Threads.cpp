/*
 * Counts the processors the calling thread may run on, at least one.
 */
#include "Threads.h"

#include <sched.h>

#include <algorithm>

int UsableProcessorCount() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    if (sched_getaffinity(0, sizeof usable, &usable) != 0) {
        // hardware_concurrency() gives 0 when the count is unknown.
        return std::max(1, int(std::thread::hardware_concurrency()));
    }
    return std::max(1, CPU_COUNT(&usable));
}
