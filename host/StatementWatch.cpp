/*
 * One thread sleeps until Arm hands it a socket and a deadline, then shuts that socket down unless
 * Disarm comes first. The mutex guards the state they share.
 */
#include "StatementWatch.h"

#include <sys/socket.h>

StatementWatch::StatementWatch() : thread_([this] { Watch(); }) {}

StatementWatch::~StatementWatch() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    armed_.notify_one();
    thread_.join();
}

void StatementWatch::Arm(int socket, std::chrono::milliseconds limit) {
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        socket_ = socket;
        fired_ = false;
        deadline_ = std::chrono::steady_clock::now() + limit;
        // A watch already waiting for an earlier deadline looks again when it passes.
        wake = idle_;
    }
    if (wake) {
        armed_.notify_one();
    }
}

bool StatementWatch::Disarm() {
    const std::lock_guard lock(mutex_);
    // Cleared under the mutex, so after this returns the thread cannot shut down a descriptor
    // number that has since been reused.
    socket_ = -1;
    return fired_;
}

void StatementWatch::Watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (socket_ < 0) {
            idle_ = true;
            armed_.wait(lock);
            idle_ = false;
            continue;
        }
        if (std::chrono::steady_clock::now() < deadline_) {
            // May wake early, also for the destructor, so the loop checks everything afresh.
            armed_.wait_until(lock, deadline_);
            continue;
        }
        ::shutdown(socket_, SHUT_RDWR);
        fired_ = true;
        socket_ = -1;
    }
}
