#include "PieceWorkers.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "Threads.h"

namespace {

// Beyond a few, more threads mostly wait for the same memory.
constexpr int kMostWorkers = 4;

// As many as the processors this process may use have to spare, up to a few.
int PieceWorkerCount() {
    return std::clamp(UsableProcessorCount() - 1, 1, kMostWorkers);
}

// The first exception of the threads of a job, to be raised again in the calling thread.
class FirstFailure {
public:
    void Keep() {
        const std::lock_guard lock(mutex_);
        if (!failure_) {
            failure_ = std::current_exception();
        }
    }
    void RaiseIfAny() const {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

private:
    std::mutex mutex_;
    std::exception_ptr failure_;
};

// The pieces made and not yet taken, and the workers that make them. The workers are stopped
// and joined before anything they use goes, also when the caller's `take` raises an exception.
// As many workers start as the system gives threads; with none, the calling thread makes each
// piece itself before it takes it.
class OrderedPieces {
public:
    OrderedPieces(qsizetype count, qsizetype ahead, const MakePiece& make)
        : count_(count), make_(make), slots_(size_t(ahead)) {
        const qsizetype workers = std::min<qsizetype>(PieceWorkerCount(), count);
        threads_.reserve(size_t(workers));
        for (qsizetype worker = 0; worker < workers; ++worker) {
            std::jthread thread = StartThreadIfPossible([this] { MakePieces(); });
            if (!thread.joinable()) {
                break;
            }
            threads_.push_back(std::move(thread));
        }
    }
    OrderedPieces(const OrderedPieces&) = delete;
    OrderedPieces& operator=(const OrderedPieces&) = delete;
    ~OrderedPieces() { StopAndJoin(); }

    bool TakeAll(const TakePiece& take) {
        if (threads_.empty()) {
            return MakeAndTakeHere(take);
        }
        bool complete = true;
        for (qsizetype index = 0; complete && index < count_; ++index) {
            Slot& slot = SlotOf(index);
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopped_ || slot.made; });
            if (stopped_) {
                break;  // a worker failed
            }
            lock.unlock();
            complete = take(index, slot.bytes);
            lock.lock();
            slot.made = false;
            taken_ = index + 1;
            stopped_ = stopped_ || !complete;  // a worker may have failed meanwhile
            changed_.notify_all();
        }
        StopAndJoin();
        failure_.RaiseIfAny();
        return complete;
    }

private:
    struct Slot {
        PieceBytes bytes;
        bool made = false;
    };

    Slot& SlotOf(qsizetype index) { return slots_[size_t(index) % slots_.size()]; }

    bool MakeAndTakeHere(const TakePiece& take) {
        PieceBytes& bytes = slots_.front().bytes;
        for (qsizetype index = 0; index < count_; ++index) {
            make_(index, bytes);
            if (!take(index, bytes)) {
                return false;
            }
        }
        return true;
    }

    void MakePieces() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] {
                return stopped_ || next_ == count_ || next_ < taken_ + qsizetype(slots_.size());
            });
            if (stopped_ || next_ == count_) {
                return;
            }
            const qsizetype index = next_++;
            Slot& slot = SlotOf(index);
            lock.unlock();
            try {
                make_(index, slot.bytes);
            } catch (...) {
                failure_.Keep();
                lock.lock();
                stopped_ = true;
                changed_.notify_all();
                return;
            }
            lock.lock();
            slot.made = true;
            changed_.notify_all();
        }
    }

    void StopAndJoin() {
        {
            const std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        threads_.clear();  // joins them
    }

    const qsizetype count_;
    const MakePiece& make_;
    std::vector<Slot> slots_;
    FirstFailure failure_;
    std::mutex mutex_;
    std::condition_variable changed_;
    qsizetype next_ = 0;   // the next piece to make
    qsizetype taken_ = 0;  // the pieces taken so far
    bool stopped_ = false;
    std::vector<std::jthread> threads_;  // last, so that they start once the rest is set up
};

}  // namespace

char* PieceBytes::Room(qsizetype count) {
    if (count > capacity_) {
        bytes_ = std::make_unique_for_overwrite<char[]>(size_t(count));
        capacity_ = count;
    }
    return bytes_.get();
}

bool MakeAndTakeInOrder(qsizetype count, qsizetype ahead, const MakePiece& make,
                        const TakePiece& take) {
    OrderedPieces pieces(count, std::max<qsizetype>(ahead, 1), make);
    return pieces.TakeAll(take);
}

// Without a thread of its own, each piece is written in the caller's thread as it is handed over.
class PieceWritingThread::State {
public:
    explicit State(std::function<bool(const char*, qsizetype)> write)
        : write_(std::move(write)), thread_(StartThreadIfPossible([this] { WritePieces(); })) {}
    ~State() {
        Finish();
        {
            const std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
    }

    bool HandOver(const char* data, qsizetype size) {
        if (!thread_.joinable()) {
            failed_ = failed_ || !Write(data, size);
            return !failed_;
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !data_; });
        if (failed_) {
            return false;
        }
        data_ = data;
        size_ = size;
        changed_.notify_all();
        return true;
    }

    bool Finish() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !data_; });
        return !failed_;
    }

private:
    void WritePieces() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return data_ || ending_; });
            if (!data_) {
                return;
            }
            lock.unlock();
            const bool written = Write(data_, size_);
            lock.lock();
            failed_ = failed_ || !written;
            data_ = nullptr;
            changed_.notify_all();
        }
    }

    bool Write(const char* data, qsizetype size) {
        try {
            return write_(data, size);
        } catch (...) {
            return false;  // as a failed write: the caller gives the reason
        }
    }

    std::function<bool(const char*, qsizetype)> write_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const char* data_ = nullptr;  // the piece being written, until it is
    qsizetype size_ = 0;
    bool failed_ = false;
    bool ending_ = false;
    std::jthread thread_;  // last, so that it starts once the rest is set up
};

PieceWritingThread::PieceWritingThread(std::function<bool(const char*, qsizetype)> write)
    : state_(std::make_unique<State>(std::move(write))) {}

PieceWritingThread::~PieceWritingThread() = default;

bool PieceWritingThread::HandOver(const char* data, qsizetype size) {
    return state_->HandOver(data, size);
}

bool PieceWritingThread::Finish() {
    return state_->Finish();
}
