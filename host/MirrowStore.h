#pragma once

#include <QString>
#include <memory>

class StoreDatabases;
class StoreDocuments;
class StoreSettings;
class StoreShareRoots;

// One session of the server with its store, in its parts: the databases and the steps they run
// (StoreDatabases.h), the member's own settings and registered projects (StoreSettings.h), the
// share roots that key the documents (StoreShareRoots.h), and the documents with their
// reservations and history (StoreDocuments.h). The owner of a team's database administers its
// store with StoreAdministration.h.
class MirrowStore {
public:
    // Opens the store of the home folder, creating the folder and the store when missing;
    // raises MirrowError naming the cause (StoreDatabases). The shared state goes where
    // KORVANE_MIRROW_DATABASE says.
    static std::shared_ptr<MirrowStore> Open(const QString& homeFolder);
    // `database`: a PostgreSQL connection string for the shared state; "" keeps it in the home.
    static std::shared_ptr<MirrowStore> Open(const QString& homeFolder, const QString& database);
    // The server's setting KORVANE_MIRROW_DATABASE; "" when it is not set.
    static QString ConfiguredDatabase();
    ~MirrowStore();
    MirrowStore(const MirrowStore&) = delete;
    MirrowStore& operator=(const MirrowStore&) = delete;

    StoreDatabases& Databases();
    StoreSettings& Settings();
    StoreShareRoots& Roots();
    StoreDocuments& Documents();

private:
    MirrowStore(const QString& homeFolder, const QString& database);

    // In the order they are opened; each part uses those before it.
    std::unique_ptr<StoreDatabases> databases_;
    std::unique_ptr<StoreSettings> settings_;
    std::unique_ptr<StoreShareRoots> roots_;
    std::unique_ptr<StoreDocuments> documents_;
};
