#include "MirrowHistory.h"

namespace {

// Starts behind the id column and closes a parenthesis that each database's statement opens,
// because the type of id differs between them.
const QString kHistoryColumns = QStringLiteral(
    "at BIGINT NOT NULL, path TEXT NOT NULL, previous_path TEXT, change TEXT NOT NULL, "
    "holder_before TEXT, holder_after TEXT, version_before INTEGER, version_after INTEGER, "
    "account TEXT, role TEXT)");
const QString kHistoryIndex = QStringLiteral(
    "CREATE INDEX IF NOT EXISTS mirrow_history_path ON mirrow_history (path, version_after)");

// What a change of a row did, in the same words on both databases.
const QString kAddedChange =
    QStringLiteral("CASE WHEN NEW.reserved_by IS NULL THEN 'added' ELSE 'reserved' END");
// The first branch that fits wins: a holder going from A to B while the version goes from 3 to 4
// reads 'holder changed', and the versions still show in their own columns. The IS NULL branches
// are needed because <> yields NULL, not true, when either holder is NULL.
const QString kUpdateChange = QStringLiteral(
    "CASE WHEN OLD.path <> NEW.path THEN 'renamed' "
    "WHEN OLD.reserved_by IS NULL AND NEW.reserved_by IS NOT NULL THEN 'reserved' "
    "WHEN OLD.reserved_by IS NOT NULL AND NEW.reserved_by IS NULL THEN 'released' "
    "WHEN OLD.reserved_by <> NEW.reserved_by THEN 'holder changed' "
    "WHEN OLD.version <> NEW.version THEN 'version changed' ELSE 'changed' END");
const QString kPreviousPath = QStringLiteral("CASE WHEN OLD.path <> NEW.path THEN OLD.path END");

// The record of an inserted row, or else of an updated one, made at `now` by `account` and
// `role`, for `reason` (SQL expressions).
QString RecordStatement(bool inserted, const QString& now, const QString& account,
                        const QString& role, const QString& reason) {
    // A release is recorded with where the reservation it ended was made.
    const QString values =
        inserted ? QStringLiteral(
                       "NEW.path, NULL, %1, NULL, NEW.reserved_by, NULL, NEW.version, "
                       "NEW.reserved_from")
                       .arg(kAddedChange)
                 : QStringLiteral(
                       "NEW.path, %1, %2, OLD.reserved_by, NEW.reserved_by, "
                       "OLD.version, NEW.version, COALESCE(NEW.reserved_from, OLD.reserved_from)")
                       .arg(kPreviousPath, kUpdateChange);
    return QStringLiteral(
               "INSERT INTO mirrow_history (at, path, previous_path, change, "
               "holder_before, holder_after, version_before, version_after, reserved_from, "
               "account, role, reason) VALUES (%1, %2, %3, %4, %5);")
        .arg(now, values, account, role, reason);
}

// Doubles each quote, so o'b becomes 'o''b'. The account is written into the statement this way
// because a SQLite trigger body takes no bound parameters.
QString SqlText(const QString& text) {
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QStringLiteral("''")) +
           QLatin1Char('\'');
}

}  // namespace

// No index by document on SQLite: it would make every reservation write one more page, for the
// sake of an administrator's look at a few documents' history.
QStringList SqliteHistoryTables() {
    return {QStringLiteral("CREATE TABLE IF NOT EXISTS mirrow_history (id INTEGER PRIMARY KEY, ") +
            kHistoryColumns};
}

// The index serves the trigger that starts a key again where its history ended.
QStringList PostgresHistoryTables() {
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS mirrow_history (id BIGSERIAL PRIMARY KEY, ") +
            kHistoryColumns,
        kHistoryIndex};
}

// TEMP triggers may watch a table of the main database; the unqualified history table of their
// body is the main one, as the session has no temporary table of that name.
QStringList SqliteHistoryTriggers(const QString& account) {
    const QString now =
        QStringLiteral("CAST(ROUND((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER)");
    const QString who = SqlText(account);
    const QString none = QStringLiteral("NULL");
    return {
        QStringLiteral("CREATE TEMP TRIGGER IF NOT EXISTS mirrow_history_added AFTER INSERT ON "
                       "main.mirrow_documents BEGIN %1 END")
            .arg(RecordStatement(true, now, who, none, none)),
        QStringLiteral("CREATE TEMP TRIGGER IF NOT EXISTS mirrow_history_changed AFTER UPDATE ON "
                       "main.mirrow_documents WHEN OLD.path IS NOT NEW.path OR OLD.version IS "
                       "NOT NEW.version OR OLD.reserved_by IS NOT NEW.reserved_by OR "
                       "OLD.reserved_at IS NOT NEW.reserved_at BEGIN %1 END")
            .arg(RecordStatement(false, now, who, none, none)),
    };
}

// SECURITY DEFINER functions run as the owner of the tables, with a search path that a member
// cannot put a table of their own into (pg_temp last, where it would otherwise come first).
QStringList PostgresHistoryStatements(const QString& schema) {
    const QString definer =
        QStringLiteral("LANGUAGE plpgsql SECURITY DEFINER SET search_path = %1, pg_temp AS ")
            .arg(schema);
    const QString refusal =
        QStringLiteral("CREATE OR REPLACE FUNCTION mirrow_refuse() RETURNS trigger ") + definer +
        QStringLiteral(
            "$$ BEGIN RAISE EXCEPTION '%', TG_ARGV[0] USING ERRCODE = "
            "'insufficient_privilege'; END $$");
    const QString now = QStringLiteral("(extract(epoch FROM clock_timestamp()) * 1000)::bigint");
    // The caller's word, which the store's functions state for their transaction alone.
    const QString account = QStringLiteral("NULLIF(current_setting('mirrow.account', true), '')");
    const QString reason = QStringLiteral("NULLIF(current_setting('mirrow.reason', true), '')");
    const QString role = QStringLiteral("session_user");
    const QString record =
        QStringLiteral("CREATE OR REPLACE FUNCTION mirrow_documents_history() RETURNS trigger ") +
        definer +
        QStringLiteral("$$ BEGIN IF TG_OP = 'INSERT' THEN %1 ELSE %2 END IF; RETURN NULL; END $$")
            .arg(RecordStatement(true, now, account, role, reason),
                 RecordStatement(false, now, account, role, reason));
    // Triggers cannot be replaced before PostgreSQL 14: each is made when it is missing.
    const auto trigger = [](const QString& name, const QString& table, const QString& rest) {
        return QStringLiteral(
                   "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid "
                   "= '%2'::regclass AND tgname = '%1') THEN CREATE TRIGGER %1 %3; END "
                   "IF; END $$")
            .arg(name, table, rest);
    };
    return {
        refusal,
        record,
        trigger(QStringLiteral("mirrow_documents_kept"), QStringLiteral("mirrow_documents"),
                QStringLiteral("BEFORE DELETE ON mirrow_documents FOR EACH ROW EXECUTE FUNCTION "
                               "mirrow_refuse('the documents of the store are never deleted')")),
        trigger(QStringLiteral("mirrow_documents_not_emptied"), QStringLiteral("mirrow_documents"),
                QStringLiteral("BEFORE TRUNCATE ON mirrow_documents FOR EACH STATEMENT EXECUTE "
                               "FUNCTION mirrow_refuse('the documents of the store are never "
                               "deleted')")),
        trigger(QStringLiteral("mirrow_documents_added"), QStringLiteral("mirrow_documents"),
                QStringLiteral("AFTER INSERT ON mirrow_documents FOR EACH ROW EXECUTE FUNCTION "
                               "mirrow_documents_history()")),
        trigger(QStringLiteral("mirrow_documents_recorded"), QStringLiteral("mirrow_documents"),
                QStringLiteral("AFTER UPDATE ON mirrow_documents FOR EACH ROW WHEN (OLD.* IS "
                               "DISTINCT FROM NEW.*) EXECUTE FUNCTION mirrow_documents_history()")),
        trigger(QStringLiteral("mirrow_history_kept"), QStringLiteral("mirrow_history"),
                QStringLiteral("BEFORE UPDATE OR DELETE ON mirrow_history FOR EACH ROW EXECUTE "
                               "FUNCTION mirrow_refuse('the history of the store is never "
                               "changed')")),
        trigger(QStringLiteral("mirrow_history_not_emptied"), QStringLiteral("mirrow_history"),
                QStringLiteral("BEFORE TRUNCATE ON mirrow_history FOR EACH STATEMENT EXECUTE "
                               "FUNCTION mirrow_refuse('the history of the store is never "
                               "changed')")),
    };
}

QString HistoryReasonColumn() {
    return QStringLiteral("ALTER TABLE mirrow_history ADD COLUMN reason TEXT");
}

QString HistoryQuery(qsizetype keyCount, bool fromTime, bool withReason, bool withFrom) {
    QStringList conditions;
    if (keyCount > 0) {
        QStringList marks(keyCount, QStringLiteral("?"));
        const QString list = marks.join(QStringLiteral(", "));
        conditions << QStringLiteral("(path IN (%1) OR previous_path IN (%1))").arg(list);
    }
    if (fromTime) {
        conditions << QStringLiteral("at >= ?");
    }
    QString sql = QStringLiteral(
                      "SELECT at, path, previous_path, change, holder_before, holder_after, "
                      "version_before, version_after, account, role, %1, %2 FROM mirrow_history")
                      .arg(withReason ? QStringLiteral("reason") : QStringLiteral("NULL"),
                           withFrom ? QStringLiteral("reserved_from") : QStringLiteral("NULL"));
    if (!conditions.isEmpty()) {
        sql += QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
    }
    return sql + QStringLiteral(" ORDER BY id");
}
