#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Cuts short a database call that gets no answer within its time limit. A blocked call cannot be
// interrupted from its own thread, and a frozen server answers neither the call nor a request to
// cancel it; so a thread of its own shuts the connection's socket down once the limit has
// passed, and the waiting call returns at once with a lost connection.
class StatementWatch {
public:
    StatementWatch();
    ~StatementWatch();
    StatementWatch(const StatementWatch&) = delete;
    StatementWatch& operator=(const StatementWatch&) = delete;

    // Watches `socket` from now on for `limit`.
    void Arm(int socket, std::chrono::milliseconds limit);
    // Ends the watch; true when the limit had passed and the socket was shut down.
    bool Disarm();

private:
    void Watch();

    std::mutex mutex_;
    std::condition_variable armed_;
    std::chrono::steady_clock::time_point deadline_;
    int socket_ = -1;  // -1: nothing watched
    bool idle_ = false;
    bool fired_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last, so that it starts once the rest is set up
};
