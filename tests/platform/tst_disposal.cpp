#include <QTest>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "Disposal.h"

namespace {
// Counts its destruction and the threads it happened on; the first of a batch can hold the
// disposing thread until the test lets it go.
struct Probe {
    std::atomic<int>* destroyed = nullptr;
    std::atomic<int>* onCaller = nullptr;
    std::shared_future<void> release;
    std::thread::id caller;

    Probe(std::atomic<int>& destroyedCount, std::atomic<int>& onCallerCount,
          std::shared_future<void> releaseAt = {})
        : destroyed(&destroyedCount),
          onCaller(&onCallerCount),
          release(std::move(releaseAt)),
          caller(std::this_thread::get_id()) {}
    Probe(Probe&& other) noexcept
        : destroyed(std::exchange(other.destroyed, nullptr)),
          onCaller(other.onCaller),
          release(std::move(other.release)),
          caller(other.caller) {}
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    Probe& operator=(Probe&&) = delete;
    ~Probe() {
        if (destroyed == nullptr) {
            return;  // moved from
        }
        if (release.valid()) {
            release.wait_for(std::chrono::seconds(30));  // bounded, should it run on the caller
        }
        if (std::this_thread::get_id() == caller) {
            ++*onCaller;
        }
        ++*destroyed;
    }
};

std::vector<Probe> Probes(int count, std::atomic<int>& destroyed, std::atomic<int>& onCaller,
                          std::shared_future<void> release = {}) {
    std::vector<Probe> probes;
    probes.reserve(static_cast<size_t>(count));
    probes.emplace_back(destroyed, onCaller, std::move(release));
    for (int i = 1; i < count; ++i) {
        probes.emplace_back(destroyed, onCaller);
    }
    return probes;
}
}  // namespace

class DisposalTest : public QObject {
    Q_OBJECT
private slots:
    // The caller gets on while the items go elsewhere; waiting returns only once every batch
    // handed over, the ones queued behind a slow one too, is destroyed.
    void itemsGoOnAnotherThreadAndWaitingSeesThemGone() {
        std::atomic<int> destroyed = 0;
        std::atomic<int> onCaller = 0;
        std::promise<void> release;
        Disposal::Later(Probes(1000, destroyed, onCaller, release.get_future().share()));
        Disposal::Later(Probes(500, destroyed, onCaller));
        Disposal::Later(std::vector<Probe>{});

        QCOMPARE(destroyed.load(), 0);  // the first batch's first probe holds the thread
        release.set_value();
        Disposal::WaitUntilDone();
        QCOMPARE(destroyed.load(), 1500);
        QCOMPARE(onCaller.load(), 0);
    }

    void waitingWithNothingHandedOverReturns() {
        Disposal::WaitUntilDone();
        Disposal::WaitUntilDone();
    }
};

QTEST_GUILESS_MAIN(DisposalTest)
#include "tst_disposal.moc"
