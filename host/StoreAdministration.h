#pragma once

#include <QString>
#include <QStringList>

enum class ReleasePolicy { Everyone, Managers };
// "everyone", "managers": the policy's name in the store and on mirrow-admin's command line.
QString ReleasePolicyName(ReleasePolicy policy);

// What the owner of a team's PostgreSQL database does to its store (mirrow-admin): creating and
// upgrading its tables, giving members their rights, and setting the release policy. Each step
// is a connection of its own to the database that `database` (a PostgreSQL connection string)
// names.
class StoreAdministration {
public:
    explicit StoreAdministration(QString database);

    enum class SchemaOutcome { Created, Upgraded, AlreadyThere };
    struct SchemaReport {
        SchemaOutcome outcome = SchemaOutcome::AlreadyThere;
        QStringList changes;  // of an upgrade, each step's in their order
    };
    // Creates the shared tables in the PostgreSQL database, with their history, its triggers
    // and the change notices that MirrowChangeWatch hears; a store made by an earlier version
    // is upgraded step by step to this one.
    SchemaReport CreateSchema() const;
    enum class MemberRights { Member, LockManager };
    // Gives `role` the rights of a team member on the store of the PostgreSQL database: read
    // everything, and change documents only through the store's functions; a lock manager may
    // also release another member's reservation when the release policy keeps that to managers.
    void GrantMemberRights(const QString& role, MemberRights rights = MemberRights::Member) const;
    // Who may release a reservation that another member made (a team's setting in the store of
    // the PostgreSQL database, which its owner sets): everyone, as by default, or lock managers.
    void SetReleasePolicy(ReleasePolicy policy) const;

private:
    QString database_;
};
