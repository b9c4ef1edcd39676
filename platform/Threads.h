#pragma once

#include <system_error>
#include <thread>
#include <utility>

// The processors this process may run on (its CPU affinity, which taskset, a container or a
// batch system may narrow), at least one.
int UsableProcessorCount();

// Runs `body` on a thread of its own; an empty (not joinable) thread when the system gives none,
// as at a user's or a control group's thread limit (EAGAIN), so that the caller does the work
// itself instead.
template <typename Body>
std::jthread StartThreadIfPossible(Body&& body) {
    try {
        return std::jthread(std::forward<Body>(body));
    } catch (const std::system_error&) {
        return {};
    }
}
