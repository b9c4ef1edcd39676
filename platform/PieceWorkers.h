#pragma once

#include <QtGlobal>
#include <functional>
#include <memory>

// A large write split over a few threads beside the calling one, which takes their pieces in
// order and changes nothing they read until it returns. The workers only read what the caller
// holds still and write into memory of their own piece; they touch no QObject. An exception of
// any piece is raised again in the calling thread, once every worker has stopped.

// The bytes of a piece, in memory that is kept for the pieces after it.
class PieceBytes {
public:
    // Room for `count` bytes from the start; what was there before may be lost.
    char* Room(qsizetype count);
    void SetSize(qsizetype size) { size_ = size; }
    const char* Data() const { return bytes_.get(); }
    qsizetype Size() const { return size_; }

private:
    std::unique_ptr<char[]> bytes_;
    qsizetype capacity_ = 0;
    qsizetype size_ = 0;
};

// Pieces 0 to count - 1 are made on the workers, `make(index, bytes)` filling `bytes`, and taken by
// `take(index, bytes)` on the calling thread in their order, each as soon as it and those before it
// are made. At most `ahead` pieces are held made and not yet taken. When `take` gives false no
// further piece is made or taken, and the call gives false.
using MakePiece = std::function<void(qsizetype index, PieceBytes& bytes)>;
using TakePiece = std::function<bool(qsizetype index, const PieceBytes& bytes)>;
bool MakeAndTakeInOrder(qsizetype count, qsizetype ahead, const MakePiece& make,
                        const TakePiece& take);

// Writes pieces on a thread of its own, in the order they are handed over, while the caller
// makes the next one.
class PieceWritingThread {
public:
    // `write` gives false when a piece could not be written; no further piece is written then.
    explicit PieceWritingThread(std::function<bool(const char* data, qsizetype size)> write);
    PieceWritingThread(const PieceWritingThread&) = delete;
    PieceWritingThread& operator=(const PieceWritingThread&) = delete;
    ~PieceWritingThread();

    // Waits until the piece handed over before is written, then has this one written: its bytes
    // must stay as they are until the next HandOver or Finish. False when a write failed.
    bool HandOver(const char* data, qsizetype size);
    // Waits until the last piece is written; false when a write failed.
    bool Finish();

private:
    class State;
    std::unique_ptr<State> state_;
};
