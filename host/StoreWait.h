#pragma once

#include <functional>

// What the program does while a statement of a team's database waits for its answer: the window
// sets a hook that lets its paint events run and keeps the busy pointer, so that a database that
// is slow or frozen never leaves it unpainted. The hook runs on the waiting thread, at most every
// few tens of milliseconds and only once a wait has lasted that long; it is never run inside
// itself. None is set by default.
void SetStoreWaitHook(std::function<void()> hook);

// True while the hook runs: what it lets run (a timer of the window) must not use the store,
// whose connection is in the middle of a statement.
bool StoreWaitHookRunning();
