#include "Disposal.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Threads.h"

namespace {
// One thread for the whole program, started at the first hand-over; at exit it destroys what is
// still queued before it ends. Where the system gives no thread, what is handed over is
// destroyed at once, in the caller's thread, and the next hand-over tries again.
class Disposer {
public:
    Disposer() = default;
    ~Disposer() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    Disposer(const Disposer&) = delete;
    Disposer& operator=(const Disposer&) = delete;

    void Hand(std::unique_ptr<Disposal::Parcel> parcel) {
        {
            const std::lock_guard lock(mutex_);
            if (!thread_.joinable()) {
                thread_ = StartThreadIfPossible([this] { Run(); });
            }
            if (thread_.joinable()) {
                queue_.push_back(std::move(parcel));
            }
        }
        queued_.notify_one();
        parcel.reset();  // still here when no thread could take it
    }

    void WaitUntilDone() {
        std::unique_lock lock(mutex_);
        // An empty queue is not enough: the last parcel leaves it before its destruction begins,
        // and busy_ covers that gap.
        done_.wait(lock, [this] { return queue_.empty() && !busy_; });
    }

private:
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // An empty queue here means stopping_ is set; parcels still queued at exit are worked
            // off first.
            if (queue_.empty()) {
                return;
            }
            std::unique_ptr<Disposal::Parcel> parcel = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            // Runs without the mutex, so that Hand never waits for a long destruction.
            parcel.reset();
            lock.lock();
            busy_ = false;
            if (queue_.empty()) {
                done_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable done_;
    std::deque<std::unique_ptr<Disposal::Parcel>> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::jthread thread_;  // last, so that it goes before the rest
};

Disposer& TheDisposer() {
    static Disposer disposer;
    return disposer;
}
}  // namespace

void Disposal::Hand(std::unique_ptr<Parcel> parcel) {
    TheDisposer().Hand(std::move(parcel));
}

void Disposal::WaitUntilDone() {
    TheDisposer().WaitUntilDone();
}
