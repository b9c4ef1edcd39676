#include "MirrowStore.h"

#include "StoreConnection.h"
#include "StoreDatabases.h"
#include "StoreDocuments.h"
#include "StoreSettings.h"
#include "StoreShareRoots.h"

std::shared_ptr<MirrowStore> MirrowStore::Open(const QString& homeFolder) {
    return Open(homeFolder, ConfiguredDatabase());
}

std::shared_ptr<MirrowStore> MirrowStore::Open(const QString& homeFolder, const QString& database) {
    std::shared_ptr<MirrowStore> store(new MirrowStore(homeFolder, database));
    store->databases_->HoldRoom();
    return store;
}

QString MirrowStore::ConfiguredDatabase() {
    return qEnvironmentVariable(kDatabaseVariable);
}

MirrowStore::MirrowStore(const QString& homeFolder, const QString& database)
    : databases_(std::make_unique<StoreDatabases>(homeFolder, database)),
      settings_(std::make_unique<StoreSettings>(*databases_)),
      roots_(std::make_unique<StoreShareRoots>(*databases_)),
      documents_(std::make_unique<StoreDocuments>(*databases_, *roots_)) {}

MirrowStore::~MirrowStore() = default;

StoreDatabases& MirrowStore::Databases() {
    return *databases_;
}

StoreSettings& MirrowStore::Settings() {
    return *settings_;
}

StoreShareRoots& MirrowStore::Roots() {
    return *roots_;
}

StoreDocuments& MirrowStore::Documents() {
    return *documents_;
}
