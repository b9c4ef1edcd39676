/*
 * Carries out the administrator's work on a PostgreSQL store: making or upgrading its schema,
 * granting a role its rights and setting the release policy. The object keeps only the database
 * name; each operation opens a connection of its own, which ends with the call, and does its work
 * within Watched. The two operations that grant rights also run within RunInTransaction, while the
 * policy is a single UPDATE.
 */
#include "StoreAdministration.h"

#include "MirrowServer.h"
#include "StoreConnection.h"
#include "StoreFunctions.h"
#include "StoreSchema.h"

#include <QVariant>
#include <memory>

namespace {

std::unique_ptr<StoreConnection> OpenAdministration(const QString& database) {
    auto connection = std::make_unique<StoreConnection>(
        NewConnectionName(), QString(), BusyTimeoutFromEnvironment(), TimeLimitFromEnvironment());
    connection->UsePostgres(database);
    connection->OpenPostgres();
    return connection;
}

}  // namespace

QString ReleasePolicyName(ReleasePolicy policy) {
    // The returned word is also what SetReleasePolicy stores in mirrow_policy, so changing it
    // changes the stored data.
    return policy == ReleasePolicy::Managers ? QStringLiteral("managers")
                                             : QStringLiteral("everyone");
}

StoreAdministration::StoreAdministration(QString database) : database_(std::move(database)) {}

StoreAdministration::SchemaReport StoreAdministration::CreateSchema() const {
    const auto connection = OpenAdministration(database_);
    SchemaReport report;
    connection->Watched([&] {
        connection->RunInTransaction([&] {
            // A `from` of 0 counts as a new store. With another `from` and no changes, the report
            // keeps its default outcome.
            const StoreUpgrade upgrade = UpgradeStore(*connection);
            if (upgrade.from == 0) {
                report.outcome = SchemaOutcome::Created;
            } else if (!upgrade.changes.isEmpty()) {
                report.outcome = SchemaOutcome::Upgraded;
                report.changes = upgrade.changes;
            }
            // Runs on every call, even when the schema was already current, and before the grants
            // below.
            DefineStoreCode(*connection);
            for (const QString& role : upgrade.formerMembers) {
                GrantMemberRightsOn(*connection, role);
            }
            for (const QString& role : upgrade.formerWriters) {
                // PUBLIC gets no member rights in exchange, but its loss of write access is still
                // reported.
                if (role != QLatin1String("PUBLIC")) {
                    GrantMemberRightsOn(*connection, role);
                }
                report.changes << QStringLiteral(
                                      "%1 may no longer write the tables; a member "
                                      "changes documents through the functions only")
                                      .arg(role);
            }
        });
    });
    return report;
}

void StoreAdministration::GrantMemberRights(const QString& role, MemberRights rights) const {
    if (role.isEmpty()) {
        throw MirrowError(QStringLiteral("A member's rights need the name of a role."));
    }
    const auto connection = OpenAdministration(database_);
    connection->Watched([&] {
        connection->RunInTransaction([&] {
            // The marker is read only once its table is known to exist, because || stops at the
            // first true condition.
            if (!HasMarkerTable(*connection) || CheckMarker(*connection) < kSchemaVersion) {
                throw MirrowError(QStringLiteral("The database \"%1\" holds no store of this "
                                                 "version yet; \"mirrow-admin init-database\" "
                                                 "makes or upgrades it first.")
                                      .arg(connection->shownName));
            }
            // The grant takes the quoted name, while the INSERT below binds the plain one as a
            // value.
            GrantMemberRightsOn(*connection, QuotedRole(role));
            // Granting again leaves an existing manager row as it is, and granting other rights
            // does not remove it.
            if (rights == MemberRights::LockManager) {
                connection->Query(QStringLiteral("INSERT INTO mirrow_managers (role) VALUES (?) "
                                                 "ON CONFLICT (role) DO NOTHING"),
                                  {role});
            }
        });
    });
}

void StoreAdministration::SetReleasePolicy(ReleasePolicy policy) const {
    const auto connection = OpenAdministration(database_);
    connection->Watched([&] {
        // The bound here is kRightsVersion, not kSchemaVersion as in GrantMemberRights.
        if (!HasMarkerTable(*connection) || CheckMarker(*connection) < kRightsVersion) {
            throw MirrowError(QStringLiteral("The database \"%1\" holds no store with a release "
                                             "policy yet; \"mirrow-admin init-database\" makes or "
                                             "upgrades it first.")
                                  .arg(connection->shownName));
        }
        connection->Query(
            QStringLiteral("UPDATE mirrow_policy SET value = ? WHERE name = 'release-others'"),
            {ReleasePolicyName(policy)});
    });
}
