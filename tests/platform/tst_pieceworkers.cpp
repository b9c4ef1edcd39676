#include <sched.h>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PieceWorkers.h"

namespace {

// A piece's bytes that tell its index and length apart from every other piece's.
std::string PieceText(qsizetype index) {
    return std::to_string(index) + std::string(size_t(index % 37) * 50, char('a' + index % 26));
}

void MakePieceText(qsizetype index, PieceBytes& bytes) {
    const std::string text = PieceText(index);
    std::memcpy(bytes.Room(qsizetype(text.size())), text.data(), text.size());
    bytes.SetSize(qsizetype(text.size()));
    if (index % 3 == 0) {
        std::this_thread::yield();  // so that later pieces are made first now and then
    }
}

}  // namespace

class tst_PieceWorkers : public QObject {
    Q_OBJECT

private slots:
    // The workers are as many as the processors the process may use have to spare (taskset, a
    // container's CPU set), never as many as the machine has.
    void workersFitTheProcessorsAllowed_data() {
        QTest::addColumn<int>("processors");
        QTest::addColumn<int>("mostWorkers");
        QTest::newRow("one") << 1 << 1;
        QTest::newRow("two") << 2 << 1;
        QTest::newRow("three") << 3 << 2;
    }

    void workersFitTheProcessorsAllowed() {
        QFETCH(int, processors);
        QFETCH(int, mostWorkers);
        cpu_set_t before;
        QCOMPARE(sched_getaffinity(0, sizeof before, &before), 0);
        if (CPU_COUNT(&before) <= processors) {
            QSKIP("the machine has too few processors for this case");
        }
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < processors; ++cpu) {
            if (CPU_ISSET(cpu, &before)) {
                CPU_SET(cpu, &allowed);
                ++kept;
            }
        }
        // The workers start from this thread and so get its processors.
        QCOMPARE(sched_setaffinity(0, sizeof allowed, &allowed), 0);
        std::mutex mutex;
        std::set<std::thread::id> makers;
        const bool complete = MakeAndTakeInOrder(
            40, 40,
            [&](qsizetype, PieceBytes& bytes) {
                {
                    const std::lock_guard lock(mutex);
                    makers.insert(std::this_thread::get_id());
                }
                bytes.SetSize(0);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            },
            [](qsizetype, const PieceBytes&) { return true; });
        QCOMPARE(sched_setaffinity(0, sizeof before, &before), 0);
        QVERIFY(complete);
        QVERIFY2(int(makers.size()) <= mostWorkers, qPrintable(QString::number(makers.size())));
        QVERIFY(!makers.contains(std::this_thread::get_id()));
    }

    // Pieces made on several threads come to the caller in their order, each whole, also when
    // fewer may wait than there are workers, and buffers are used again for pieces of other sizes.
    void piecesComeInOrder_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("ahead");
        QTest::newRow("none") << 0 << 4;
        QTest::newRow("one") << 1 << 4;
        QTest::newRow("one waiting at a time") << 200 << 1;
        QTest::newRow("two waiting") << 200 << 2;
        QTest::newRow("more waiting than pieces") << 30 << 64;
    }

    void piecesComeInOrder() {
        QFETCH(int, count);
        QFETCH(int, ahead);
        std::vector<std::string> taken;
        const bool complete = MakeAndTakeInOrder(
            count, ahead, MakePieceText, [&taken](qsizetype index, const PieceBytes& bytes) {
                if (index != qsizetype(taken.size())) {
                    return false;
                }
                taken.emplace_back(bytes.Data(), size_t(bytes.Size()));
                return true;
            });
        QVERIFY(complete);
        QCOMPARE(taken.size(), size_t(count));
        for (int index = 0; index < count; ++index) {
            QCOMPARE(taken[size_t(index)], PieceText(index));
        }
    }

    // A take that fails ends the job: nothing after it is taken, and the call says so.
    void failedTakeStops() {
        std::atomic<int> made = 0;
        std::vector<qsizetype> taken;
        const bool complete = MakeAndTakeInOrder(
            1000, 3,
            [&made](qsizetype index, PieceBytes& bytes) {
                ++made;
                MakePieceText(index, bytes);
            },
            [&taken](qsizetype index, const PieceBytes&) {
                taken.push_back(index);
                return index < 5;
            });
        QVERIFY(!complete);
        QCOMPARE(taken, (std::vector<qsizetype>{0, 1, 2, 3, 4, 5}));
        QVERIFY2(made < 1000, "pieces made after the take failed");
    }

    // An exception of a worker, or of the caller's own take, reaches the caller once every worker
    // has stopped.
    void exceptionsReachTheCaller_data() {
        QTest::addColumn<bool>("inMake");
        QTest::newRow("making a piece") << true;
        QTest::newRow("taking a piece") << false;
    }

    void exceptionsReachTheCaller() {
        QFETCH(bool, inMake);
        constexpr qsizetype kFailing = 17;
        qsizetype lastTaken = -1;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 MakeAndTakeInOrder(
                                     100, 4,
                                     [inMake](qsizetype index, PieceBytes& bytes) {
                                         if (inMake && index == kFailing) {
                                             throw std::runtime_error("cannot make it");
                                         }
                                         MakePieceText(index, bytes);
                                     },
                                     [&](qsizetype index, const PieceBytes&) {
                                         if (!inMake && index == kFailing) {
                                             throw std::runtime_error("cannot take it");
                                         }
                                         lastTaken = index;
                                         return true;
                                     }));
        // A failed piece may stop the job before the pieces just ahead of it are made.
        QVERIFY(lastTaken < kFailing);
        if (!inMake) {
            QCOMPARE(lastTaken, kFailing - 1);
        }
    }

    // A worker that fails while the caller is still taking an earlier piece stops the job as
    // well: the caller does not wait for the piece that will never be made.
    void failureDuringATakeStops() {
        std::atomic<bool> taking = false;
        std::atomic<bool> failing = false;
        auto job = std::async(std::launch::async, [&taking, &failing] {
            return MakeAndTakeInOrder(
                100, 2,
                [&taking, &failing](qsizetype index, PieceBytes& bytes) {
                    if (index == 1) {
                        taking.wait(false);
                        failing = true;
                        failing.notify_all();
                        throw std::runtime_error("cannot make it");
                    }
                    MakePieceText(index, bytes);
                },
                [&taking, &failing](qsizetype index, const PieceBytes&) {
                    if (index == 0) {
                        taking = true;
                        taking.notify_all();
                        failing.wait(false);
                        // Time for the worker to stop the job while this piece is being taken.
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                    return true;
                });
        });
        if (job.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            qFatal("the caller waits for a piece that a failed worker never makes");
        }
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, job.get());
    }

    // The writing thread writes the pieces in the order handed over; after a failed write it
    // writes nothing more and the caller learns of it.
    void writingThread() {
        std::string written;
        {
            PieceWritingThread writing([&written](const char* data, qsizetype size) {
                written.append(data, size_t(size));
                return true;
            });
            std::vector<std::string> pieces;
            for (int index = 0; index < 50; ++index) {
                pieces.push_back(PieceText(index));
            }
            for (const std::string& piece : pieces) {
                QVERIFY(writing.HandOver(piece.data(), qsizetype(piece.size())));
            }
            QVERIFY(writing.Finish());
        }
        std::string expected;
        for (int index = 0; index < 50; ++index) {
            expected += PieceText(index);
        }
        QCOMPARE(written, expected);

        int writes = 0;
        PieceWritingThread failing([&writes](const char*, qsizetype) { return ++writes < 3; });
        const std::string piece = "piece";
        int handedOver = 0;
        while (handedOver < 10 && failing.HandOver(piece.data(), qsizetype(piece.size()))) {
            ++handedOver;
        }
        QVERIFY(!failing.Finish());
        QCOMPARE(writes, 3);
        QCOMPARE(handedOver, 3);
    }
};

QTEST_GUILESS_MAIN(tst_PieceWorkers)
#include "tst_pieceworkers.moc"
