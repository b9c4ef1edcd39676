#pragma once

// The prepared statements of a store, kept for its life.

#include "MirrowStore.h"

#include <QSqlDatabase>
#include <QSqlQuery>

// The prepared statements of the home's own state.
struct MirrowStore::LocalStatements {
    explicit LocalStatements(const QSqlDatabase& local)
        : readSetting(local), writeSetting(local), dataVersion(local) {}
    QSqlQuery readSetting;
    QSqlQuery writeSetting;
    QSqlQuery dataVersion;
};

// The prepared statements of the shared state, made again when a lost connection is reopened.
struct MirrowStore::SharedStatements {
    explicit SharedStatements(const QSqlDatabase& shared)
        : readDocument(shared),
          readDocuments(shared),
          reserve(shared),
          release(shared),
          releaseAny(shared) {}
    QSqlQuery readDocument;
    QSqlQuery readDocuments;
    QSqlQuery reserve;
    QSqlQuery release;
    QSqlQuery releaseAny;
};
