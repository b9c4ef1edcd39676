#pragma once

#include <memory>
#include <utility>
#include <vector>

// Lets go of large collections on a thread of its own, so that a window that drops tens of
// thousands of rows or records answers at once; their memory goes back to the allocator right
// after, while the window repaints. Only for things that hold no QObject and whose shared parts
// are counted atomically (QString, std::shared_ptr of such things): the caller gives up every
// reference it has into them.
class Disposal {
public:
    template <typename T>
    static void Later(std::vector<T> items) {
        if (!items.empty()) {
            Hand(std::make_unique<Items<T>>(std::move(items)));
        }
    }
    // Returns once everything handed over so far is destroyed.
    static void WaitUntilDone();

    struct Parcel {
        virtual ~Parcel() = default;
    };

private:
    template <typename T>
    struct Items : Parcel {
        explicit Items(std::vector<T> items) : items(std::move(items)) {}
        std::vector<T> items;
    };

    static void Hand(std::unique_ptr<Parcel> parcel);
};
