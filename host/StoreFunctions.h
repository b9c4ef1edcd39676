#pragma once

// The functions through which every member of a team changes a PostgreSQL store, and the rules
// they and the database's own triggers hold.
//
// Members have no INSERT, UPDATE or DELETE on the store's tables: they read them, and change the
// documents' rows only by calling these functions, which run as the owner of the tables
// (SECURITY DEFINER) with a search path of the store's schema and pg_temp last, and check every
// argument: a key is a clean absolute path or a share's name, ":" and a path below it; a holder
// is trimmed, named, holds no control character nor "|", and is not the free-document mark;
// every time is the database's now(); the acting role is session_user. The system account that
// the history records is the caller's word, passed as an argument, never a setting of the
// session. Each function takes an array of keys and gives one row a key with its state
// afterwards and its outcome, so that many documents are one call.
//
// A trigger before every change of a document holds the same rules for a change made by hand by
// the owner: a holder that is no name is refused, a version never goes down, and a row that
// takes a key (a new document, a key moved) starts no lower than the key's history ended.
//
// A team may let only lock managers release another member's reservation (the release policy,
// mirrow_policy): the release functions then refuse, as that key's outcome, a reservation that
// another role made, unless the caller is a lock manager (a member of a role in mirrow_managers)
// or the owner of the tables.

#include <QString>
#include <QStringList>

struct StoreConnection;

// The outcomes the functions give a key; the columns of their rows, as the calls below read them,
// are the key, the state's columns (DocumentState.h) and the outcome.
inline const QString kOutcomeChanged = QStringLiteral("changed");  // reserved, or released
inline const QString kOutcomeAlready = QStringLiteral("already");  // held by the holder, or free
inline const QString kOutcomeHeld = QStringLiteral("held");        // by another holder
inline const QString kOutcomeRefused = QStringLiteral("refused");  // by the release policy
inline const QString kOutcomeRaced = QStringLiteral("raced");      // changed under the call
inline constexpr int kOutcomeColumn = 5;

// The calls a member's server makes. A batch of changes is one statement: its keys come as one
// JSON array of [key, holder] pairs, each key at most once, and the function runs once for each
// holder with all of that holder's keys; the rows name their keys. `withFrom`: on a store that
// keeps where reservations were made (kWhereFromVersion), whose functions take the host a
// reservation is made from and give it back.
QString ReserveEachCall(bool withFrom);  // pairs, account, host when `withFrom`
// The same for releases, then a JSON array of keys whose user is no holder's name: they have
// nothing to release, and their rows give their state ("held" when another holds them).
QString ReleaseEachCall(bool withFrom);  // pairs, account, keys
QString ReserveCall(bool withFrom);      // one key, holder, account, host when `withFrom`
QString ReleaseCall(bool withFrom);  // one key, holder (null: whoever holds it), account, reason
QString MoveKeysCall();              // folder, root name, account: the keys that refuse the move

// The tables that the rights brought: the release policy and the lock managers.
QStringList PolicyTables();
// The statements that define the functions and the guard of a store in `schema` (quoted as an
// identifier), each able to run again, and that leave EXECUTE on them to no one but the owner.
QStringList StoreFunctionStatements(const QString& schema);
// Gives `role` (quoted as an identifier) a member's rights on the store of the connection: reach
// its schema, read every table, run the functions, nothing else (any right it had to write a
// table is taken away).
void GrantMemberRightsOn(const StoreConnection& connection, const QString& role);
// The roles (quoted as identifiers, "PUBLIC" for every role) that may still write a table of the
// store directly, as the members of a store before the rights could.
QStringList RolesThatWriteTables(const StoreConnection& connection);
// The roles (quoted as identifiers) that may run the store's functions of before the hosts of
// reservations, and the statements that drop those functions.
QStringList RolesThatRunStoreFunctions(const StoreConnection& connection);
QStringList FormerStoreFunctionsDropped();
// Takes their direct rights on the tables away from `role`.
void RevokeTableWrites(const StoreConnection& connection, const QString& role);

// A role's name quoted as an identifier.
QString QuotedRole(const QString& role);
