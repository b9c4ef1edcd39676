#include "MirrowChanges.h"

#include "MirrowDatabase.h"
#include "MirrowServer.h"
#include "MirrowStore.h"
#include "StoreConnection.h"
#include "StoreDatabases.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QVariant>
#include <utility>

namespace {

// While the PostgreSQL database stays away, its session is tried again at most this often.
constexpr qint64 kRelistenIntervalMs = 5000;
// A look at the log that names more documents says "everything": reading a list again costs
// less than hearing of as many documents one by one.
constexpr qsizetype kMostKeysOfALook = 4096;

// One notice for each statement that changes the documents table, sent when its transaction
// commits, on a channel named by the table's number (so that stores in other schemas of the
// same database are not heard): the session of the member's server that made it, as that
// session states it for each of its transactions ("mirrow.session"), and the keys of the rows it
// changed, old and new, as JSON: {"s": "<session>", "k": ["<key>", ...]}. A notice holds less
// than PostgreSQL's 8,000 bytes, so the keys of a statement may take several; where they would
// take more than 64 KB, one notice without "k" says that any document may have changed, as a
// follower then reads its whole list once rather than hear hundreds of notices. Rows that a
// statement leaves as they were are not named: a reservation refused because another user
// holds the document is no change.
// The same keys go to the log of changes (a key of null for "any document"), which followers
// that cannot listen read; now and then the statement prunes the log. It runs as the owner, who
// alone writes the log.
const QString kNoticeFunction = QStringLiteral(R"SQL(
CREATE OR REPLACE FUNCTION mirrow_documents_changed() RETURNS trigger LANGUAGE plpgsql
  SECURITY DEFINER SET search_path = %1, pg_temp AS $$
DECLARE
  v_channel text := 'mirrow_documents_' || TG_RELID::text;
  v_session text := COALESCE(current_setting('mirrow.session', true), '');
  v_head text := '{"s":' || to_json(v_session)::text;
  v_paths text[];
  v_keys text[];
  v_part text := '';
  v_key text;
BEGIN
  IF TG_OP = 'INSERT' THEN
    SELECT array_agg(n.path) INTO v_paths FROM mirrow_new_rows AS n;
  ELSIF TG_OP = 'UPDATE' THEN
    SELECT array_agg(c.path) INTO v_paths FROM (
      SELECT d.path FROM (SELECT * FROM mirrow_new_rows EXCEPT ALL SELECT * FROM mirrow_old_rows) AS d
      UNION SELECT d.path FROM (SELECT * FROM mirrow_old_rows EXCEPT ALL SELECT * FROM mirrow_new_rows) AS d
    ) AS c;
  ELSIF TG_OP = 'DELETE' THEN
    SELECT array_agg(o.path) INTO v_paths FROM mirrow_old_rows AS o;
  END IF;
  IF TG_OP <> 'TRUNCATE' AND v_paths IS NULL THEN
    RETURN NULL;
  END IF;
  IF (SELECT p.pruned_at FROM mirrow_changes_pruned AS p) < now() - interval '1 minute' THEN
    PERFORM mirrow_prune_changes(interval '10 minutes', interval '1 minute');
  END IF;
  IF TG_OP = 'TRUNCATE' THEN
    INSERT INTO mirrow_changes (session, path) VALUES (v_session, NULL);
  ELSE
    INSERT INTO mirrow_changes (session, path) SELECT v_session, p FROM unnest(v_paths) AS p;
  END IF;
  v_keys := ARRAY(SELECT to_json(p)::text FROM unnest(v_paths) AS p);
  IF TG_OP = 'TRUNCATE' OR octet_length(array_to_string(v_keys, ',')) > 65536 THEN
    PERFORM pg_notify(v_channel, v_head || '}');
    RETURN NULL;
  END IF;
  FOREACH v_key IN ARRAY v_keys LOOP
    IF v_part <> '' AND octet_length(v_head) + octet_length(v_part) + octet_length(v_key) > 7800 THEN
      PERFORM pg_notify(v_channel, v_head || ',"k":[' || v_part || ']}');
      v_part := '';
    END IF;
    v_part := CASE WHEN v_part = '' THEN v_key ELSE v_part || ',' || v_key END;
  END LOOP;
  PERFORM pg_notify(v_channel, v_head || ',"k":[' || v_part || ']}');
  RETURN NULL;
END $$)SQL");

// Removes the entries of the log older than `p_keep` when it was last pruned `p_every` ago or
// longer, unless another transaction prunes it now. An entry of a transaction that may still be
// running is kept whatever its age: a follower's position cannot have passed it yet. The greatest
// transaction removed is kept, so that a follower whose position lies at or below it learns that
// it may have missed a change.
const QString kPruneFunction = QStringLiteral(R"SQL(
CREATE OR REPLACE FUNCTION mirrow_prune_changes(p_keep interval, p_every interval) RETURNS void
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = %1, pg_temp AS $$
BEGIN
  PERFORM 1 FROM mirrow_changes_pruned AS p WHERE p.pruned_at <= now() - p_every
    FOR UPDATE SKIP LOCKED;
  IF NOT FOUND THEN
    RETURN;
  END IF;
  WITH gone AS (
    DELETE FROM mirrow_changes AS c WHERE c.at < now() - p_keep
      AND c.xid < pg_snapshot_xmin(pg_current_snapshot()) RETURNING c.xid)
  UPDATE mirrow_changes_pruned AS p SET pruned_at = now(),
    below = GREATEST(p.below, COALESCE((SELECT g.xid FROM gone AS g ORDER BY g.xid DESC LIMIT 1),
                                       p.below));
END $$)SQL");

// What a follower asks for: the documents that other sessions changed since its position, each
// with its state, and its next position. A position is the snapshot of the database that the
// answer was read in, so a change is named once it has committed, in whatever order the
// transactions that made them commit: the entries of transactions that the former snapshot did
// not see as ended, and that this one sees. Without a position, or with one that the log's
// pruning passed (or of another life of the database, ahead of it), one row answers
// "everything"; so does a row for an entry of any document (a null key). Of more than
// kMostKeysOfALook keys it gives one more, and the follower reads its whole list. Every answer
// has at least one row; one without a key names no document. Runs in the caller's snapshot
// (STABLE), so the states and the position are of one moment. Its statement keeps one plan,
// made without the position (of a range of the index, the states each looked up by its key):
// PostgreSQL would otherwise plan it anew at every look, as a plan for a position that it does
// not know guesses a third of the log, and costs more than the look itself.
const QString kChangesSinceFunction = QStringLiteral(R"SQL(
CREATE OR REPLACE FUNCTION mirrow_changes_since(p_position text, p_session text)
  RETURNS TABLE (mark text, everything boolean, key text, version bigint, reserved_by text,
                 reserved_at bigint, reserved_from text)
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = %1, pg_temp
  SET plan_cache_mode = force_generic_plan AS $$
#variable_conflict use_column
DECLARE
  v_now pg_snapshot := pg_current_snapshot();
  v_from pg_snapshot := CAST(p_position AS pg_snapshot);
BEGIN
  mark := v_now::text;
  everything := true;
  IF v_from IS NOT NULL AND pg_snapshot_xmax(v_from) <= pg_snapshot_xmax(v_now)
     AND pg_snapshot_xmin(v_from) > (SELECT p.below FROM mirrow_changes_pruned AS p) THEN
    RETURN QUERY
      SELECT mark, k.path IS NULL, k.path, d.version, d.reserved_by, d.reserved_at,
        d.reserved_from
      FROM (SELECT DISTINCT ON (c.path) c.path FROM mirrow_changes AS c
            WHERE c.xid >= pg_snapshot_xmin(v_from) AND NOT pg_visible_in_snapshot(c.xid, v_from)
              AND c.session IS DISTINCT FROM p_session
            ORDER BY c.path LIMIT %2 + 1) AS k
      LEFT JOIN LATERAL (SELECT s.version, s.reserved_by, s.reserved_at, s.reserved_from
                         FROM mirrow_documents AS s WHERE s.path = k.path LIMIT 1) AS d ON true;
    IF FOUND THEN
      RETURN;
    END IF;
    everything := false;
  END IF;
  RETURN NEXT;
END $$)SQL");

// A trigger with rows of a statement takes one kind of change. The store of an earlier version
// sent a notice from a trigger for each row, under the name that the trigger of changes takes
// now, which is how a server of that version sees that notices come: that trigger is made anew.
const QString kNoticeTriggers = QStringLiteral(R"SQL(
DO $$ BEGIN
  IF EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = 'mirrow_documents'::regclass
             AND tgname = 'mirrow_documents_changed' AND tgtype & 1 = 1) THEN
    DROP TRIGGER mirrow_documents_changed ON mirrow_documents;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = 'mirrow_documents'::regclass
                 AND tgname = 'mirrow_documents_changed') THEN
    CREATE TRIGGER mirrow_documents_changed AFTER UPDATE ON mirrow_documents
      REFERENCING OLD TABLE AS mirrow_old_rows NEW TABLE AS mirrow_new_rows
      FOR EACH STATEMENT EXECUTE FUNCTION mirrow_documents_changed();
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = 'mirrow_documents'::regclass
                 AND tgname = 'mirrow_documents_inserted') THEN
    CREATE TRIGGER mirrow_documents_inserted AFTER INSERT ON mirrow_documents
      REFERENCING NEW TABLE AS mirrow_new_rows
      FOR EACH STATEMENT EXECUTE FUNCTION mirrow_documents_changed();
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = 'mirrow_documents'::regclass
                 AND tgname = 'mirrow_documents_deleted') THEN
    CREATE TRIGGER mirrow_documents_deleted AFTER DELETE ON mirrow_documents
      REFERENCING OLD TABLE AS mirrow_old_rows
      FOR EACH STATEMENT EXECUTE FUNCTION mirrow_documents_changed();
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = 'mirrow_documents'::regclass
                 AND tgname = 'mirrow_documents_truncated') THEN
    CREATE TRIGGER mirrow_documents_truncated AFTER TRUNCATE ON mirrow_documents
      FOR EACH STATEMENT EXECUTE FUNCTION mirrow_documents_changed();
  END IF;
END $$)SQL");

// The channel of the store on the connection's search path, whether its notices come, and the
// database, which a connection of its own for listening must be too.
const QString kNoticeChannel = QStringLiteral(
    "SELECT 'mirrow_documents_' || c.oid::text, EXISTS (SELECT 1 FROM pg_trigger t "
    "WHERE t.tgrelid = c.oid AND t.tgname = 'mirrow_documents_changed'), c.oid::bigint, "
    "current_database() FROM pg_class c WHERE c.oid = to_regclass('mirrow_documents')");

QString QuotedChannel(const QString& channel) {
    return QLatin1Char('"') + channel + QLatin1Char('"');
}

// A notice's text: the session that made the changes and the keys they changed, or none for
// every document ("everything").
struct ChangeNotice {
    QString session;
    bool everything = true;
    QStringList keys;
};

ChangeNotice ReadChangeNotice(const QString& payload) {
    ChangeNotice notice;
    const QJsonObject object = QJsonDocument::fromJson(payload.toUtf8()).object();
    notice.session = object.value(QStringLiteral("s")).toString();
    const QJsonValue keys = object.value(QStringLiteral("k"));
    if (!keys.isArray()) {
        return notice;  // too many to name, or a notice of an earlier version: everything
    }
    notice.everything = false;
    for (const QJsonValue& key : keys.toArray()) {
        notice.keys << key.toString();
    }
    return notice;
}

QString LowerFirst(QString text) {
    if (!text.isEmpty()) {
        text[0] = text[0].toLower();
    }
    return text;
}

[[noreturn]] void Refuse(const StoreConnection& shared, const QString& reason) {
    throw MirrowError(
        QStringLiteral("The changes of the shared store \"%1\" cannot be followed: %2")
            .arg(shared.shownName, reason));
}

// A database that cannot be reached or does not answer.
[[noreturn]] void Refuse(const QString& store, const MirrowError& error) {
    throw MirrowError(
        QStringLiteral("The changes of the shared store \"%1\" cannot be followed: %2")
            .arg(store, LowerFirst(error.Description())));
}

// Whether the member follows by asking the log rather than listening.
bool FollowsByPolling() {
    const QString setting = qEnvironmentVariable(kFollowVariable).trimmed().toLower();
    if (setting.isEmpty() || setting == QLatin1String("listen")) {
        return false;
    }
    if (setting == QLatin1String("poll")) {
        return true;
    }
    throw MirrowError(
        QStringLiteral("The setting %1 is \"listen\" or \"poll\", not \"%2\".")
            .arg(QLatin1String(kFollowVariable), qEnvironmentVariable(kFollowVariable).trimmed()));
}

// Whether the store keeps a log (its function, and the trigger that writes it), whether the
// connection's role may follow it, and the schema of its function.
const QString kChangeLogFollowable = QStringLiteral(
    "SELECT to_regprocedure('mirrow_changes_since(text, text)') IS NOT NULL AND EXISTS (SELECT 1 "
    "FROM pg_trigger WHERE tgrelid = to_regclass('mirrow_documents') AND tgname = "
    "'mirrow_documents_changed'), "
    "COALESCE(has_function_privilege(to_regprocedure('mirrow_changes_since(text, text)'), "
    "'EXECUTE'), false), (SELECT quote_ident(n.nspname) FROM pg_proc AS p JOIN pg_namespace AS n "
    "ON n.oid = p.pronamespace WHERE p.oid = to_regprocedure('mirrow_changes_since(text, text)'))");

}  // namespace

QStringList ChangeLogTables() {
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS mirrow_changes (xid xid8 NOT NULL DEFAULT "
                       "pg_current_xact_id(), at timestamptz NOT NULL DEFAULT now(), session "
                       "text NOT NULL, path text)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS mirrow_changes_xid ON mirrow_changes (xid)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS mirrow_changes_pruned (one boolean PRIMARY "
                       "KEY DEFAULT true CHECK (one), pruned_at timestamptz NOT NULL, below xid8 "
                       "NOT NULL)"),
        QStringLiteral("INSERT INTO mirrow_changes_pruned (pruned_at, below) VALUES (now(), "
                       "'0') ON CONFLICT (one) DO NOTHING"),
    };
}

QStringList ChangeNoticeStatements(const QString& schema) {
    QStringList statements;
    for (const QString& definition : {kPruneFunction, kChangesSinceFunction, kNoticeFunction}) {
        statements << QString(definition)
                          .replace(QStringLiteral("%1"), schema)
                          .replace(QStringLiteral("%2"), QString::number(kMostKeysOfALook));
    }
    return statements << kNoticeTriggers;
}

QString ChangesSinceCall(const QString& schema) {
    return QStringLiteral("SELECT * FROM %1.mirrow_changes_since(?, ?)").arg(schema);
}

// LISTEN on the store's own connection, or on a connection of its own to the database of
// KORVANE_MIRROW_LISTEN_DATABASE.
class MirrowChangeWatch::Listener {
public:
    explicit Listener(StoreDatabases& store) {
        StoreConnection* shared = nullptr;
        try {
            shared = &store.SharedConnection();
            shared->Watched([&] { FindChannel(*shared); });
            const QString listenSetting = qEnvironmentVariable(kListenDatabaseVariable);
            if (listenSetting.trimmed().isEmpty()) {
                connection_ = shared;
            } else {
                OpenOwnConnection(*shared, listenSetting);
            }
            opened_ = connection_->connectionsOpened;
            connection_->Watched(
                [&] { connection_->RunSql(QStringLiteral("LISTEN ") + Channel()); });
        } catch (const StoreUnreachable& error) {  // before a statement, or by its connection
            Refuse(store.SharedStoreName(), error);
        } catch (const StoreTimedOut& error) {
            Refuse(store.SharedStoreName(), error);
        } catch (const MirrowNotReached& error) {
            Refuse(store.SharedStoreName(), error);
        }
    }
    ~Listener() {
        if (!own_ && Alive()) {
            try {  // the store's connection goes on without the notices
                connection_->Watched(
                    [&] { connection_->RunSql(QStringLiteral("UNLISTEN ") + Channel()); });
            } catch (const MirrowError&) {
                // A connection that fails now is opened anew, without them.
            }
        }
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // False once its session is gone: libpq notices that when the database closes it, or the
    // keep-alives find its peer gone; the store's connection may also have been opened anew.
    bool Alive() const {
        return connection_->Postgres() != nullptr && connection_->Postgres()->IsOpen() &&
               connection_->connectionsOpened == opened_;
    }

    // The notices that arrived since the last call.
    std::vector<ChangeNotice> TakeNotices() {
        std::vector<ChangeNotice> notices;
        if (PostgresConnection* postgres = connection_->Postgres()) {
            for (const PostgresConnection::Notification& notification :
                 postgres->TakeNotifications()) {
                if (notification.channel == channel_) {
                    notices.push_back(ReadChangeNotice(notification.payload));
                }
            }
        }
        return notices;
    }

private:
    QString Channel() const { return QuotedChannel(channel_); }

    void FindChannel(const StoreConnection& shared) {
        StoreRows channel = shared.Query(kNoticeChannel);
        if (!channel.next()) {
            Refuse(shared, QStringLiteral("it holds no store of the Korvane Mirrow Server."));
        }
        if (!channel.value(1).toBool()) {
            Refuse(shared, QStringLiteral("it sends no change notices yet; an administrator adds "
                                          "them with \"mirrow-admin init-database\"."));
        }
        channel_ = channel.value(0).toString();
        table_ = channel.value(2).toLongLong();
        database_ = channel.value(3).toString();
    }

    // The listening connection must reach the store's own table, not a namesake elsewhere.
    void OpenOwnConnection(const StoreConnection& shared, const QString& setting) {
        own_ = std::make_unique<StoreConnection>(NewConnectionName(), QString(),
                                                 shared.busyTimeoutMs, shared.timeLimitMs);
        bool same = false;
        try {
            own_->UsePostgres(setting, kListenDatabaseVariable);
            own_->OpenPostgres();
            own_->Watched([&] {
                StoreRows found = own_->Query(
                    QStringLiteral("SELECT current_database() = ? AND EXISTS (SELECT 1 FROM "
                                   "pg_class WHERE oid = CAST(? AS bigint)::oid AND relname = "
                                   "'mirrow_documents')"),
                    {database_, table_});
                same = found.next() && found.value(0).toBool();
            });
        } catch (const MirrowError& error) {
            Refuse(shared, QStringLiteral("its notices are listened to through %1, and %2")
                               .arg(QLatin1String(kListenDatabaseVariable),
                                    LowerFirst(error.Description())));
        }
        if (!same) {
            Refuse(shared, QStringLiteral("%1 names another database than the store's (\"%2\").")
                               .arg(QLatin1String(kListenDatabaseVariable), own_->shownName));
        }
        connection_ = own_.get();
    }

    std::unique_ptr<StoreConnection> own_;  // with KORVANE_MIRROW_LISTEN_DATABASE
    StoreConnection* connection_ = nullptr;
    int opened_ = 0;  // of the connection when it began to listen
    QString channel_;
    qint64 table_ = 0;
    QString database_;
};

// Asks the log of changes on the store's own connection, from the position of its last answer.
class MirrowChangeWatch::Poller {
public:
    explicit Poller(StoreDatabases& store) {
        try {
            StoreConnection& shared = store.SharedConnection();
            shared.Watched([&] {
                StoreRows found = shared.Query(kChangeLogFollowable);
                if (!found.next() || !found.value(0).toBool()) {
                    Refuse(shared, QStringLiteral("it keeps no log of changes yet; an "
                                                  "administrator adds it with \"mirrow-admin "
                                                  "init-database\"."));
                }
                if (!found.value(1).toBool()) {
                    Refuse(shared, QStringLiteral("this member may not read its log of changes; "
                                                  "an administrator gives it a member's rights "
                                                  "with \"mirrow-admin init-database --member\"."));
                }
                call_ = ChangesSinceCall(found.value(2).toString());
            });
            Poll(shared);
        } catch (const StoreUnreachable& error) {
            Refuse(store.SharedStoreName(), error);
        } catch (const StoreTimedOut& error) {
            Refuse(store.SharedStoreName(), error);
        } catch (const MirrowNotReached& error) {
            Refuse(store.SharedStoreName(), error);
        }
    }

    // What other sessions changed since the last answer; raises MirrowError when the database
    // does not answer, and the position stays. The call names the function's schema and the
    // session, so a look states no settings first: one statement for the database.
    StoreChanges Poll(StoreConnection& shared) {
        StoreChanges changes;
        shared.Watched([&] {
            StoreRows rows = shared.QueryWithoutSettings(
                call_, {position_.isEmpty() ? QVariant(QMetaType::fromType<QString>())
                                            : QVariant(position_),
                        shared.noticeSession});
            while (rows.next()) {
                position_ = rows.value(0).toString();
                changes.everything = changes.everything || rows.value(1).toBool();
                if (rows.value(2).isNull()) {
                    continue;
                }
                const QString key = rows.value(2).toString();
                changes.keys.insert(key);
                // A key the table no longer holds reads as a document the store has not seen.
                changes.states.insert(
                    key, rows.value(3).isNull() ? DocumentState() : StateOfRow(rows, 3));
            }
        });
        changes.everything = changes.everything || changes.keys.size() > kMostKeysOfALook;
        changes.any = changes.everything || !changes.keys.isEmpty();
        return changes;
    }

private:
    QString call_;      // of the log's function, in its schema
    QString position_;  // the snapshot of the last answer, "" before the first
};

MirrowChangeWatch::MirrowChangeWatch(std::shared_ptr<MirrowStore> store)
    : store_(std::move(store)) {
    if (store_->Databases().SharedDatabaseSetting()) {
        if (FollowsByPolling()) {
            poller_ = std::make_unique<Poller>(store_->Databases());
            sincePolled_.start();
        } else {
            listener_ = std::make_unique<Listener>(store_->Databases());
        }
        return;
    }
    dataVersion_ =
        QSqlQuery(QSqlDatabase::database(store_->Databases().SharedConnection().name, false));
    dataVersion_.setForwardOnly(true);
    if (!dataVersion_.prepare(QStringLiteral("PRAGMA data_version"))) {
        throw MirrowError(
            QStringLiteral("The changes of the store \"%1\" cannot be followed: %2.")
                .arg(store_->Databases().SharedStoreName(), dataVersion_.lastError().text()));
    }
    TakeSqliteChanges();
}

MirrowChangeWatch::~MirrowChangeWatch() = default;

StoreChanges MirrowChangeWatch::TakeChanges() {
    StoreChanges changes =
        store_->Databases().SharedDatabaseSetting() ? TakePostgresChanges() : TakeSqliteChanges();
    if (std::exchange(first_, false)) {
        changes.any = true;
        changes.everything = true;
    }
    if (changes.everything) {
        changes.keys.clear();
        changes.states.clear();
    }
    return changes;
}

bool MirrowChangeWatch::Listening() const {
    if (poller_) {
        return failedLooks_ == 0;
    }
    return !store_->Databases().SharedDatabaseSetting() || (listener_ && listener_->Alive());
}

// A failed read is no change: the store's own operations say what is wrong with it.
StoreChanges MirrowChangeWatch::TakeSqliteChanges() {
    StoreChanges changes;
    if (!dataVersion_.exec() || !dataVersion_.next()) {
        return changes;
    }
    const qint64 version = dataVersion_.value(0).toLongLong();
    dataVersion_.finish();
    changes.any = std::exchange(lastDataVersion_, version) != version;
    changes.everything = changes.any;
    return changes;
}

StoreChanges MirrowChangeWatch::TakePostgresChanges() {
    if (poller_) {
        return TakePolledChanges();
    }
    StoreChanges changes;
    if (listener_ && !listener_->Alive()) {
        listener_.reset();
    }
    if (!listener_) {
        // What changed while nobody listened is not known.
        changes.any = changes.everything = ListenAgain();
        return changes;
    }
    const QString own = store_->Databases().SharedConnection().noticeSession;
    for (const ChangeNotice& notice : listener_->TakeNotices()) {
        if (notice.session == own) {
            continue;
        }
        changes.any = true;
        changes.everything = changes.everything || notice.everything;
        for (const QString& key : notice.keys) {
            changes.keys.insert(key);
        }
    }
    return changes;
}

// A failed look is tried again at the usual interval (a lost connection is opened anew), and
// while the database stays away, now and then; the look that succeeds gives what changed since
// the last answer.
StoreChanges MirrowChangeWatch::TakePolledChanges() {
    const qint64 waitMs = failedLooks_ > 1 ? kRelistenIntervalMs : kPollIntervalMs;
    if (!sincePolled_.hasExpired(waitMs)) {
        return {};
    }
    sincePolled_.start();
    try {
        StoreChanges changes = poller_->Poll(store_->Databases().SharedConnection());
        failedLooks_ = 0;
        return changes;
    } catch (const MirrowError&) {
        ++failedLooks_;
        return {};
    }
}

// A lost session is opened again at once; while the database stays away, now and then.
bool MirrowChangeWatch::ListenAgain() {
    if (sinceListenFailed_.isValid() && !sinceListenFailed_.hasExpired(kRelistenIntervalMs)) {
        return false;
    }
    try {
        listener_ = std::make_unique<Listener>(store_->Databases());
    } catch (const MirrowError&) {
        sinceListenFailed_.start();
        return false;
    }
    sinceListenFailed_.invalidate();
    return true;
}
