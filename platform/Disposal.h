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

// Removes the items at `ascendingIndexes` (each once, the first item's index being `first`) in
// one pass, the others keeping their order. When they are all the items, they are destroyed
// aside (Disposal::Later).
template <typename T, typename Index>
void RemoveInOnePass(std::vector<T>& items, const std::vector<Index>& ascendingIndexes,
                     Index first) {
    if (ascendingIndexes.size() == items.size()) {
        Disposal::Later(std::exchange(items, {}));
        return;
    }
    auto next = ascendingIndexes.begin();
    size_t kept = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (next != ascendingIndexes.end() && *next == static_cast<Index>(i) + first) {
            ++next;
        } else if (kept++ != i) {
            items[kept - 1] = std::move(items[i]);
        }
    }
    items.resize(kept);
}
