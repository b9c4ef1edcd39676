#pragma once

// A named pipe planted where the tool reads or writes a file hangs a blocking open or read for
// good. Once the code under test has taken longer than the watch's patience, the watch opens the
// pipe for reading, which it keeps open (a writer that waits there goes on, its bytes go into the
// pipe), and for writing, which it closes again, and goes on doing so (each reader that waits
// there goes on and reads an empty file), so that a test of a hang fails instead of hanging;
// HadToStepIn tells the test.

#include <fcntl.h>
#include <unistd.h>
#include <QByteArray>
#include <QFile>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class HangWatch {
public:
    explicit HangWatch(const QString& pipe,
                       std::chrono::seconds patience = std::chrono::seconds(20))
        : pipe_(QFile::encodeName(pipe)), watcher_([this, patience] { Watch(patience); }) {}
    ~HangWatch() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        watcher_.join();
    }
    HangWatch(const HangWatch&) = delete;
    HangWatch& operator=(const HangWatch&) = delete;

    bool HadToStepIn() const { return steppedIn_; }

private:
    void Watch(std::chrono::seconds patience) {
        std::unique_lock lock(mutex_);
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(patience);
        int reader = -1;
        while (!wake_.wait_for(lock, wait, [this] { return done_; })) {
            steppedIn_ = true;
            if (reader < 0) {
                reader = ::open(pipe_.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            }
            const int writer = ::open(pipe_.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                ::close(writer);
            }
            wait = std::chrono::milliseconds(100);
        }
        if (reader >= 0) {
            ::close(reader);
        }
    }

    QByteArray pipe_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> steppedIn_ = false;
    std::thread watcher_;
};
