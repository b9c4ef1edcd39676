#pragma once

// The statements of a store, kept for its life.

#include "MirrowStore.h"
#include "StoreConnection.h"

// The statements of the home's own state.
struct MirrowStore::LocalStatements {
    StoreStatement readSetting;
    StoreStatement writeSetting;
    StoreStatement dataVersion;
};

// The statements of the shared state, made again when a lost connection is reopened.
struct MirrowStore::SharedStatements {
    StoreStatement readDocument;
    StoreStatement readDocuments;
    StoreStatement reserve;
    StoreStatement release;
    StoreStatement releaseAny;
};
