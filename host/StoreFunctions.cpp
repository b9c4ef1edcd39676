#include "StoreFunctions.h"

#include "MirrowServer.h"
#include "StoreConnection.h"
#include "StoreSchema.h"

#include <QVariant>
#include <iterator>

namespace {

// How the functions are made: as the owner, for a store in the schema "%1".
const QString kDefiner =
    QStringLiteral("LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = %1, pg_temp AS ");
// The functions that only the store's functions call, which fix the search path for them (and
// none for these, so that PostgreSQL can fold these into their callers' statements).
const QString kHelper = QStringLiteral("IMMUTABLE AS ");
const QString kChangingHelper = QStringLiteral("VOLATILE AS ");

// What Qt's QString::trimmed takes from both ends (QChar::isSpace): the blanks and line breaks
// of Latin-1 and Unicode's separators, so that the server and the database trim alike.
QString Blanks() {
    const char32_t blanks[] = {9,    10,   11,   12,   13,   32,   133,  160,  5760,
                               8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200,
                               8201, 8202, 8232, 8233, 8239, 8287, 12288};
    return QString::fromUcs4(blanks, std::size(blanks));
}

const QString kTrimmed =
    QStringLiteral(
        "CREATE OR REPLACE FUNCTION mirrow_trimmed(p_text text) RETURNS text LANGUAGE sql ") +
    kHelper + QStringLiteral("$$ SELECT btrim(p_text, '%1') $$").arg(Blanks());

// Unicode's control characters (category Cc).
const QString kHasControl = QStringLiteral(
                                "CREATE OR REPLACE FUNCTION mirrow_has_control(p_text text) "
                                "RETURNS boolean LANGUAGE sql ") +
                            kHelper + QStringLiteral(R"SQL($$
  SELECT p_text ~ E'[\x01-\x1f\x7f-\u009f]'
$$)SQL");

const QString kHolderName = QStringLiteral(
                                "CREATE OR REPLACE FUNCTION mirrow_holder_name(p_holder text) "
                                "RETURNS text LANGUAGE plpgsql ") +
                            kHelper + QStringLiteral(R"SQL($$
DECLARE
  v_holder text := mirrow_trimmed(p_holder);
BEGIN
  IF v_holder IS NULL OR v_holder = '' THEN
    RAISE EXCEPTION 'a holder needs a name' USING ERRCODE = 'check_violation';
  END IF;
  IF mirrow_has_control(v_holder) OR strpos(v_holder, '|') > 0 THEN
    RAISE EXCEPTION 'a holder''s name cannot hold control characters (such as a tab or a line '
      'break) or "|"' USING ERRCODE = 'check_violation';
  END IF;
  IF lower(v_holder) = 'available' THEN
    RAISE EXCEPTION '"available" marks a free document and is no user name'
      USING ERRCODE = 'check_violation';
  END IF;
  RETURN v_holder;
END $$)SQL");

// The host a reservation was made from: none when not given, else one line of at most 255
// characters.
const QString kHostName = QStringLiteral(
                              "CREATE OR REPLACE FUNCTION mirrow_host_name(p_host text) "
                              "RETURNS text LANGUAGE plpgsql ") +
                          kHelper + QStringLiteral(R"SQL($$
DECLARE
  v_host text := NULLIF(mirrow_trimmed(p_host), '');
BEGIN
  IF mirrow_has_control(v_host) OR length(v_host) > 255 THEN
    RAISE EXCEPTION 'a host''s name is one line of at most 255 characters'
      USING ERRCODE = 'check_violation';
  END IF;
  RETURN v_host;
END $$)SQL");

const QString kCleanPath = QStringLiteral(
                               "CREATE OR REPLACE FUNCTION mirrow_is_clean_path(p_path text) "
                               "RETURNS boolean LANGUAGE sql ") +
                           kHelper + QStringLiteral(R"SQL($$
  SELECT p_path IS NOT NULL AND left(p_path, 1) = '/' AND strpos(p_path, '//') = 0
    AND p_path !~ '/[.][.]?(/|$)' AND (p_path = '/' OR right(p_path, 1) <> '/')
$$)SQL");

// A key is a clean absolute path, or a share root's name, ":" and a clean path below it.
const QString kDocumentKeys =
    QStringLiteral(
        "CREATE OR REPLACE FUNCTION mirrow_document_keys(p_keys text[]) RETURNS text[] LANGUAGE "
        "plpgsql ") +
    kHelper + QStringLiteral(R"SQL($$
DECLARE
  v_key text;
BEGIN
  IF p_keys IS NULL OR cardinality(p_keys) = 0 THEN
    RAISE EXCEPTION 'no document''s key was given' USING ERRCODE = 'invalid_parameter_value';
  END IF;
  FOREACH v_key IN ARRAY p_keys LOOP
    IF v_key IS NULL OR v_key = '/' OR NOT (mirrow_is_clean_path(v_key)
        OR (v_key ~ '^[A-Za-z0-9._-]{1,64}:[^/]'
            AND mirrow_is_clean_path('/' || substr(v_key, strpos(v_key, ':') + 1)))) THEN
      RAISE EXCEPTION 'a document''s key is a clean absolute path, or a share root''s name, ":" '
        'and a path below it' USING ERRCODE = 'invalid_parameter_value';
    END IF;
  END LOOP;
  RETURN ARRAY(SELECT DISTINCT k FROM unnest(p_keys) AS k);
END $$)SQL");

// The caller's word for the history (the system account, a reason), for this transaction only.
const QString kStatedForHistory =
    QStringLiteral(
        "CREATE OR REPLACE FUNCTION mirrow_stated_for_history(p_account text, p_reason text) "
        "RETURNS void LANGUAGE plpgsql ") +
    kChangingHelper + QStringLiteral(R"SQL($$
BEGIN
  IF mirrow_has_control(p_account) OR length(p_account) > 256 THEN
    RAISE EXCEPTION 'an account''s name has no control characters and at most 256 characters'
      USING ERRCODE = 'invalid_parameter_value';
  END IF;
  IF mirrow_has_control(p_reason) OR length(p_reason) > 1000 THEN
    RAISE EXCEPTION 'a reason is one line of at most 1000 characters'
      USING ERRCODE = 'invalid_parameter_value';
  END IF;
  PERFORM set_config('mirrow.account', COALESCE(p_account, ''), true);
  PERFORM set_config('mirrow.reason', COALESCE(p_reason, ''), true);
END $$)SQL");

const QString kNow = QStringLiteral(
    "CREATE OR REPLACE FUNCTION mirrow_now() RETURNS bigint LANGUAGE sql STABLE AS $$ SELECT "
    "(extract(epoch FROM now()) * 1000)::bigint $$");

// Whether the caller may release a reservation that another role made: the team lets everyone,
// or the caller is a lock manager or the owner of the tables. The policy is looked at first, as
// most teams let everyone.
const QString kReleasesAny = QStringLiteral(
                                 "CREATE OR REPLACE FUNCTION mirrow_releases_any() RETURNS boolean "
                                 "LANGUAGE plpgsql STABLE SET search_path = %1, pg_temp AS ") +
                             QStringLiteral(R"SQL($$
BEGIN
  IF (SELECT p.value FROM mirrow_policy AS p WHERE p.name = 'release-others')
      IS DISTINCT FROM 'managers' THEN
    RETURN true;
  END IF;
  RETURN pg_has_role(session_user, (SELECT c.relowner FROM pg_class AS c
                                    WHERE c.oid = 'mirrow_documents'::regclass), 'MEMBER')
    OR EXISTS (SELECT 1 FROM mirrow_managers AS m JOIN pg_roles AS r ON r.rolname = m.role
               WHERE pg_has_role(session_user, r.oid, 'MEMBER'));
END $$)SQL");

// Before every change of a document's row, also one made by hand: a holder that is no name is
// refused, a free row holds no time nor role, a version never goes down, and a row that takes a
// key starts no lower than the key's history ended.
const QString kGuard =
    QStringLiteral("CREATE OR REPLACE FUNCTION mirrow_documents_guard() RETURNS trigger ") +
    kDefiner + QStringLiteral(R"SQL($$
BEGIN
  IF NEW.reserved_by IS NULL THEN
    NEW.reserved_at := NULL;
    NEW.reserved_role := NULL;
    NEW.reserved_from := NULL;
  ELSIF NEW.reserved_by IS DISTINCT FROM mirrow_holder_name(NEW.reserved_by) THEN
    RAISE EXCEPTION 'a holder''s name has no blanks around it' USING ERRCODE = 'check_violation';
  END IF;
  IF TG_OP = 'UPDATE' AND NEW.path = OLD.path THEN
    IF NEW.version < OLD.version THEN
      RAISE EXCEPTION 'the version of "%" cannot go down from % to %', OLD.path, OLD.version,
        NEW.version USING ERRCODE = 'check_violation';
    END IF;
    RETURN NEW;
  END IF;
  IF TG_OP = 'UPDATE' THEN
    NEW.version := GREATEST(NEW.version, OLD.version);
  END IF;
  NEW.version := GREATEST(NEW.version, (SELECT max(h.version_after) FROM mirrow_history AS h
                                        WHERE h.path = NEW.path));
  RETURN NEW;
END $$)SQL");

// The rows a function changed come from its change; the others from a second statement, which
// sees what other sessions committed meanwhile. A row that changed under the call reads as
// raced, and the server calls again.
const QString kReserve =
    QStringLiteral(
        "CREATE OR REPLACE FUNCTION mirrow_reserve(p_keys text[], p_holder text, p_account text, "
        "p_from text) RETURNS TABLE (key text, version bigint, reserved_by text, reserved_at "
        "bigint, outcome text, reserved_from text) ") +
    kDefiner + QStringLiteral(R"SQL($$
#variable_conflict use_column
DECLARE
  v_keys text[] := mirrow_document_keys(p_keys);
  v_holder text := mirrow_holder_name(p_holder);
  v_from text := mirrow_host_name(p_from);
  v_taken text[] := '{}';
BEGIN
  PERFORM mirrow_stated_for_history(p_account, NULL);
  -- A conflicting row is locked until the end of the call, taken or not: what the second
  -- statement reads of it is what it holds.
  FOR key, version, reserved_by, reserved_at, reserved_from IN
    INSERT INTO mirrow_documents AS d (path, version, reserved_by, reserved_at, reserved_role,
                                       reserved_from)
    SELECT k, 1, v_holder, mirrow_now(), session_user, v_from FROM unnest(v_keys) AS k
    ON CONFLICT (path) DO UPDATE SET reserved_by = excluded.reserved_by,
      reserved_at = excluded.reserved_at, reserved_role = excluded.reserved_role,
      reserved_from = excluded.reserved_from
    WHERE d.reserved_by IS NULL
    RETURNING d.path, d.version, d.reserved_by, d.reserved_at, d.reserved_from
  LOOP
    v_taken := v_taken || key;
    outcome := 'changed';
    RETURN NEXT;
  END LOOP;
  IF cardinality(v_taken) = cardinality(v_keys) THEN
    RETURN;
  END IF;
  RETURN QUERY SELECT d.path, d.version, d.reserved_by, d.reserved_at,
      CASE WHEN d.reserved_by = v_holder THEN 'already'
           WHEN d.reserved_by IS NOT NULL THEN 'held' ELSE 'raced' END, d.reserved_from
    FROM mirrow_documents AS d WHERE d.path = ANY (v_keys) AND d.path <> ALL (v_taken);
END $$)SQL");

// The release of `p_holder`'s reservations, or with no holder of whoever holds them (an
// administrator's, with a reason); under the release policy one that another role made needs a
// lock manager, which is asked about only for such a one.
const QString kRelease =
    QStringLiteral(
        "CREATE OR REPLACE FUNCTION mirrow_release(p_keys text[], p_holder text, p_account text, "
        "p_reason text) RETURNS TABLE (key text, version bigint, reserved_by text, reserved_at "
        "bigint, outcome text, reserved_from text) ") +
    kDefiner + QStringLiteral(R"SQL($$
#variable_conflict use_column
DECLARE
  v_keys text[] := mirrow_document_keys(p_keys);
  v_holder text := CASE WHEN p_holder IS NOT NULL THEN mirrow_holder_name(p_holder) END;
  v_done text[] := '{}';
BEGIN
  PERFORM mirrow_stated_for_history(p_account, p_reason);
  FOR key, version, reserved_by, reserved_at, reserved_from IN
    UPDATE mirrow_documents AS d SET reserved_by = NULL, version = d.version + 1
    WHERE d.path = ANY (v_keys) AND d.reserved_by = COALESCE(v_holder, d.reserved_by)
      AND (d.reserved_role = session_user OR mirrow_releases_any())
    RETURNING d.path, d.version, d.reserved_by, d.reserved_at, d.reserved_from
  LOOP
    v_done := v_done || key;
    outcome := 'changed';
    RETURN NEXT;
  END LOOP;
  IF cardinality(v_done) = cardinality(v_keys) THEN
    RETURN;
  END IF;
  RETURN QUERY SELECT d.path, d.version, d.reserved_by, d.reserved_at,
      CASE WHEN d.reserved_by IS NULL THEN 'already'
           WHEN d.reserved_by <> COALESCE(v_holder, d.reserved_by) THEN 'held'
           WHEN NOT (d.reserved_role IS NOT DISTINCT FROM session_user::text
                     OR mirrow_releases_any()) THEN 'refused'
           ELSE 'raced' END, d.reserved_from
    FROM mirrow_documents AS d WHERE d.path = ANY (v_keys) AND d.path <> ALL (v_done);
END $$)SQL");

// Every row keyed by a path below the folder takes the share root's key. Where that key has a
// row already, the two become one: the higher version, and the reservation of whichever holds
// one (the same holder keeps the earlier time). Two different holders refuse the whole move:
// the function then changes nothing and gives each such key with its two holders.
const QString kMoveKeys =
    QStringLiteral(
        "CREATE OR REPLACE FUNCTION mirrow_move_keys(p_folder text, p_root text, p_account text) "
        "RETURNS TABLE (key text, holder_below text, holder_shared text) ") +
    kDefiner + QStringLiteral(R"SQL($$
#variable_conflict use_column
DECLARE
  v_prefix text;
  v_row mirrow_documents%ROWTYPE;
  v_shared mirrow_documents%ROWTYPE;
  v_key text;
BEGIN
  IF p_root IS NULL OR p_root !~ '^[A-Za-z0-9._-]{1,64}$' THEN
    RAISE EXCEPTION 'a share root''s name is letters, digits, ".", "_" and "-", at most 64 of '
      'them' USING ERRCODE = 'invalid_parameter_value';
  END IF;
  IF NOT mirrow_is_clean_path(p_folder) THEN
    RAISE EXCEPTION 'a share root''s folder is a clean absolute path'
      USING ERRCODE = 'invalid_parameter_value';
  END IF;
  PERFORM mirrow_stated_for_history(p_account, NULL);
  v_prefix := CASE WHEN p_folder = '/' THEN '/' ELSE p_folder || '/' END;
  -- No reservation changes while the keys move.
  LOCK TABLE mirrow_documents IN SHARE ROW EXCLUSIVE MODE;
  RETURN QUERY SELECT d.path, d.reserved_by, s.reserved_by FROM mirrow_documents AS d
      JOIN mirrow_documents AS s ON s.path = p_root || ':' || substr(d.path, length(v_prefix) + 1)
    WHERE left(d.path, length(v_prefix)) = v_prefix AND d.reserved_by <> s.reserved_by
    ORDER BY d.path;
  IF FOUND THEN
    RETURN;
  END IF;
  FOR v_row IN SELECT * FROM mirrow_documents AS d
               WHERE left(d.path, length(v_prefix)) = v_prefix ORDER BY d.path LOOP
    v_key := p_root || ':' || substr(v_row.path, length(v_prefix) + 1);
    SELECT * INTO v_shared FROM mirrow_documents AS d WHERE d.path = v_key;
    IF NOT FOUND THEN
      UPDATE mirrow_documents AS d SET path = v_key WHERE d.path = v_row.path;
      CONTINUE;
    END IF;
    IF v_row.reserved_by IS NULL OR (v_shared.reserved_by IS NOT NULL
                                     AND v_shared.reserved_at <= v_row.reserved_at) THEN
      UPDATE mirrow_documents AS d SET version = GREATEST(v_row.version, v_shared.version)
      WHERE d.path = v_key;
    ELSE
      UPDATE mirrow_documents AS d SET version = GREATEST(v_row.version, v_shared.version),
        reserved_by = v_row.reserved_by, reserved_at = v_row.reserved_at,
        reserved_role = v_row.reserved_role, reserved_from = v_row.reserved_from
      WHERE d.path = v_key;
    END IF;
    IF v_row.reserved_by IS NOT NULL THEN
      UPDATE mirrow_documents AS d SET reserved_by = NULL WHERE d.path = v_row.path;
    END IF;
  END LOOP;
END $$)SQL");

// Triggers cannot be replaced before PostgreSQL 14: the guard is made when it is missing.
const QString kGuardTrigger = QStringLiteral(
    "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = "
    "'mirrow_documents'::regclass AND tgname = 'mirrow_documents_guard') THEN CREATE TRIGGER "
    "mirrow_documents_guard BEFORE INSERT OR UPDATE ON mirrow_documents FOR EACH ROW EXECUTE "
    "FUNCTION mirrow_documents_guard(); END IF; END $$");

// What a member may run.
const QStringList kMemberFunctions = {
    QStringLiteral("mirrow_reserve(text[], text, text, text)"),
    QStringLiteral("mirrow_release(text[], text, text, text)"),
    QStringLiteral("mirrow_move_keys(text, text, text)"),
    QStringLiteral("mirrow_changes_since(text, text)"),
};
// What only the functions run; PostgreSQL lets everyone run a new function until told not to.
const QStringList kInnerFunctions = {
    QStringLiteral("mirrow_trimmed(text)"),
    QStringLiteral("mirrow_has_control(text)"),
    QStringLiteral("mirrow_holder_name(text)"),
    QStringLiteral("mirrow_host_name(text)"),
    QStringLiteral("mirrow_is_clean_path(text)"),
    QStringLiteral("mirrow_document_keys(text[])"),
    QStringLiteral("mirrow_stated_for_history(text, text)"),
    QStringLiteral("mirrow_now()"),
    QStringLiteral("mirrow_releases_any()"),
    QStringLiteral("mirrow_documents_guard()"),
    QStringLiteral("mirrow_prune_changes(interval, interval)"),
};

// A member of a store of an earlier version follows its log as well: whoever may change
// documents through the functions may read the log through its function.
const QString kFollowersOfEarlierMembers = QStringLiteral(R"SQL(
DO $$
DECLARE
  v_role text;
BEGIN
  FOR v_role IN
    SELECT DISTINCT CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE quote_ident(r.rolname) END
    FROM pg_proc AS p CROSS JOIN LATERAL aclexplode(p.proacl) AS a
      LEFT JOIN pg_roles AS r ON r.oid = a.grantee
    WHERE p.oid = 'mirrow_reserve(text[], text, text, text)'::regprocedure
      AND a.privilege_type = 'EXECUTE' AND a.grantee <> p.proowner
  LOOP
    EXECUTE 'GRANT EXECUTE ON FUNCTION mirrow_changes_since(text, text) TO ' || v_role;
  END LOOP;
END $$)SQL");

const QString kStoreTables = QStringLiteral(
    "mirrow_schema, mirrow_documents, mirrow_history, mirrow_policy, mirrow_managers");

}  // namespace

namespace {
// The keys of a batch's [key, holder] pairs, grouped by holder.
const QString kKeysByHolder = QStringLiteral(
    "(SELECT c ->> 1 AS holder, array_agg(c ->> 0) AS keys FROM json_array_elements(CAST(? AS "
    "json)) AS c GROUP BY 1) AS g");
}  // namespace

namespace {
// The columns of a function's rows as the server reads them: the key, the state (DocumentState.h)
// and the outcome; a store's function of before gives no host.
QString RowColumns(const QString& table, bool withFrom) {
    return QStringLiteral("%1.key, %1.version, %1.reserved_by, %1.reserved_at, %2, %1.outcome")
        .arg(table, withFrom ? table + QStringLiteral(".reserved_from") : QStringLiteral("NULL"));
}

// The host argument of a reservation, which the store's functions of before do not take.
QString FromArgument(bool withFrom) {
    return withFrom ? QStringLiteral(", ?") : QString();
}
}  // namespace

QString ReserveEachCall(bool withFrom) {
    return QStringLiteral("SELECT %1 FROM ").arg(RowColumns(QStringLiteral("r"), withFrom)) +
           kKeysByHolder +
           QStringLiteral(" CROSS JOIN LATERAL mirrow_reserve(g.keys, g.holder, ?%1) AS r")
               .arg(FromArgument(withFrom));
}

QString ReleaseEachCall(bool withFrom) {
    return QStringLiteral("SELECT %1 FROM ").arg(RowColumns(QStringLiteral("r"), withFrom)) +
           kKeysByHolder +
           QStringLiteral(
               " CROSS JOIN LATERAL mirrow_release(g.keys, g.holder, ?, NULL) AS r UNION ALL "
               "SELECT d.path, d.version, d.reserved_by, d.reserved_at, %1, CASE WHEN "
               "d.reserved_by IS NULL THEN 'already' ELSE 'held' END FROM mirrow_documents AS d "
               "WHERE d.path = ANY (ARRAY(SELECT json_array_elements_text(CAST(? AS json))))")
               .arg(withFrom ? QStringLiteral("d.reserved_from") : QStringLiteral("NULL"));
}

QString ReserveCall(bool withFrom) {
    return QStringLiteral("SELECT %1 FROM mirrow_reserve(ARRAY[CAST(? AS text)], ?, ?%2) AS r")
        .arg(RowColumns(QStringLiteral("r"), withFrom), FromArgument(withFrom));
}

QString ReleaseCall(bool withFrom) {
    return QStringLiteral("SELECT %1 FROM mirrow_release(ARRAY[CAST(? AS text)], ?, ?, ?) AS r")
        .arg(RowColumns(QStringLiteral("r"), withFrom));
}

QString MoveKeysCall() {
    return QStringLiteral("SELECT * FROM mirrow_move_keys(?, ?, ?)");
}

QStringList PolicyTables() {
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS mirrow_policy (name VARCHAR(64) PRIMARY KEY, "
                       "value TEXT NOT NULL)"),
        QStringLiteral("INSERT INTO mirrow_policy (name, value) VALUES ('release-others', "
                       "'everyone') ON CONFLICT (name) DO NOTHING"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS mirrow_managers (role NAME PRIMARY KEY)"),
    };
}

QStringList StoreFunctionStatements(const QString& schema) {
    QStringList statements;
    for (const QString& definition :
         {kTrimmed, kHasControl, kHolderName, kHostName, kCleanPath, kDocumentKeys,
          kStatedForHistory, kNow, kReleasesAny, kGuard, kReserve, kRelease, kMoveKeys}) {
        statements << QString(definition).replace(QStringLiteral("%1"), schema);
    }
    statements << kGuardTrigger;
    for (const QString& function : kMemberFunctions + kInnerFunctions) {
        statements << QStringLiteral("REVOKE ALL ON FUNCTION %1 FROM PUBLIC").arg(function);
    }
    return statements << kFollowersOfEarlierMembers;
}

QString QuotedRole(const QString& role) {
    return QLatin1Char('"') + QString(role).replace(QLatin1Char('"'), QStringLiteral("\"\"")) +
           QLatin1Char('"');
}

void RevokeTableWrites(const StoreConnection& connection, const QString& role) {
    connection.RunSql(
        QStringLiteral("REVOKE INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, TRIGGER ON %1 FROM %2")
            .arg(kStoreTables, role));
}

void GrantMemberRightsOn(const StoreConnection& connection, const QString& role) {
    RevokeTableWrites(connection, role);
    connection.RunSql(
        QStringLiteral("GRANT USAGE ON SCHEMA %1 TO %2").arg(QuotedSchema(connection), role));
    connection.RunSql(QStringLiteral("GRANT SELECT ON %1 TO %2").arg(kStoreTables, role));
    connection.RunSql(QStringLiteral("GRANT EXECUTE ON FUNCTION %1 TO %2")
                          .arg(kMemberFunctions.join(QStringLiteral(", ")), role));
}

QStringList RolesThatRunStoreFunctions(const StoreConnection& connection) {
    StoreRows query = connection.Query(QStringLiteral(R"SQL(
SELECT DISTINCT quote_ident(r.rolname)
FROM pg_proc AS p CROSS JOIN LATERAL aclexplode(p.proacl) AS a
  JOIN pg_roles AS r ON r.oid = a.grantee
WHERE p.oid = to_regprocedure('mirrow_reserve(text[], text, text)')
  AND a.privilege_type = 'EXECUTE' AND a.grantee <> p.proowner
ORDER BY 1)SQL"));
    QStringList roles;
    while (query.next()) {
        roles << query.value(0).toString();
    }
    return roles;
}

QStringList FormerStoreFunctionsDropped() {
    return {QStringLiteral("DROP FUNCTION IF EXISTS mirrow_reserve(text[], text, text)"),
            QStringLiteral("DROP FUNCTION IF EXISTS mirrow_release(text[], text, text, text)")};
}

QStringList RolesThatWriteTables(const StoreConnection& connection) {
    StoreRows query = connection.Query(QStringLiteral(R"SQL(
SELECT DISTINCT CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE quote_ident(r.rolname) END
FROM pg_class AS c CROSS JOIN LATERAL aclexplode(c.relacl) AS a
  LEFT JOIN pg_roles AS r ON r.oid = a.grantee
WHERE c.oid IN (to_regclass('mirrow_schema'), to_regclass('mirrow_documents'),
                to_regclass('mirrow_history'))
  AND a.privilege_type IN ('INSERT', 'UPDATE', 'DELETE', 'TRUNCATE') AND a.grantee <> c.relowner
ORDER BY 1)SQL"));
    QStringList roles;
    while (query.next()) {
        roles << query.value(0).toString();
    }
    return roles;
}
