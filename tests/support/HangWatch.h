#pragma once

// A named pipe planted where the tool reads a file hangs a blocking open or read for good. Once
// the code under test has taken longer than the watch's patience, the watch opens the pipe for
// writing and closes it again, and goes on doing so, which frees each reader that waits there
// (it then reads an empty file), so that a test of a hang fails instead of hanging; HadToStepIn
// tells the test.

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
        while (!wake_.wait_for(lock, wait, [this] { return done_; })) {
            steppedIn_ = true;
            // Opening it for writing frees an open that waits for a writer; closing it ends a
            // read.
            const int fd = ::open(pipe_.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
            }
            wait = std::chrono::milliseconds(100);
        }
    }

    QByteArray pipe_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> steppedIn_ = false;
    std::thread watcher_;
};
