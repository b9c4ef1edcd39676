#include "MirrowChanges.h"

#include "MirrowDatabase.h"
#include "MirrowServer.h"
#include "MirrowStore.h"

#include <QSet>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <utility>

namespace {

// While the PostgreSQL database stays away, its session is tried again at most this often.
constexpr qint64 kRelistenIntervalMs = 5000;

// Each notice names the backend process of the session whose statement made the change; the
// channel carries the table's number, so that stores in other schemas of the same database are
// not heard.
const QString kNoticeFunction = QStringLiteral(
    "CREATE OR REPLACE FUNCTION mirrow_documents_changed() RETURNS trigger LANGUAGE plpgsql AS "
    "$$ BEGIN PERFORM pg_notify('mirrow_documents_' || TG_RELID::text, "
    "pg_backend_pid()::text); RETURN NULL; END $$");
// Rows that a statement leaves as they were send nothing: a reservation refused because
// another user holds the document is no change.
const QString kNoticeTriggers = QStringLiteral(
    "DO $$ BEGIN "
    "IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = 'mirrow_documents'::regclass "
    "AND tgname = 'mirrow_documents_changed') THEN "
    "CREATE TRIGGER mirrow_documents_changed AFTER INSERT OR UPDATE OR DELETE "
    "ON mirrow_documents FOR EACH ROW EXECUTE FUNCTION mirrow_documents_changed(); "
    "END IF; "
    "IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = 'mirrow_documents'::regclass "
    "AND tgname = 'mirrow_documents_truncated') THEN "
    "CREATE TRIGGER mirrow_documents_truncated AFTER TRUNCATE "
    "ON mirrow_documents FOR EACH STATEMENT EXECUTE FUNCTION mirrow_documents_changed(); "
    "END IF; "
    "END $$");
const QString kNoticeChannel = QStringLiteral(
    "SELECT 'mirrow_documents_' || c.oid::text, EXISTS (SELECT 1 FROM pg_trigger t "
    "WHERE t.tgrelid = c.oid AND t.tgname = 'mirrow_documents_changed') "
    "FROM pg_class c WHERE c.oid = to_regclass('mirrow_documents')");

QString NewListenerName() {
    static std::atomic<int> listeners{0};
    return QStringLiteral("korvane-mirrow-changes-%1").arg(++listeners);
}

}  // namespace

QStringList ChangeNoticeStatements() {
    return {kNoticeFunction, kNoticeTriggers};
}

// A session of its own on the PostgreSQL database that listens to the store's change notices.
class MirrowChangeWatch::Listener {
public:
    explicit Listener(const DatabaseSetting& setting) : name_(NewListenerName()) {
        try {
            Listen(setting);
        } catch (...) {
            Remove();
            throw;
        }
    }
    ~Listener() { Remove(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // False once the session is gone; libpq notices that when the database closes it.
    bool Alive() const { return driver_ != nullptr && driver_->isOpen(); }

    // The backend processes whose changes were noticed since the last call.
    QSet<qint64> TakeSenders() { return std::exchange(senders_, {}); }

private:
    void Listen(const DatabaseSetting& setting) {
        QSqlDatabase db = AddDatabaseConnection(setting, name_);
        if (!db.open()) {
            Refuse(setting, Sentence(DatabaseReason(db.lastError(), setting)));
        }
        QSqlQuery channel(db);
        if (!channel.exec(kNoticeChannel)) {
            Refuse(setting, Sentence(DatabaseReason(channel.lastError(), setting)));
        }
        if (!channel.next()) {
            Refuse(setting, QStringLiteral("it holds no store of the Korvane Mirrow Server."));
        }
        if (!channel.value(1).toBool()) {
            Refuse(setting, QStringLiteral("it sends no change notices yet; an administrator adds "
                                           "them with \"mirrow-admin init-database\"."));
        }
        driver_ = db.driver();
        if (!driver_->subscribeToNotification(channel.value(0).toString())) {
            Refuse(setting, Sentence(DatabaseReason(driver_->lastError(), setting)));
        }
        QObject::connect(
            driver_,
            qOverload<const QString&, QSqlDriver::NotificationSource, const QVariant&>(
                &QSqlDriver::notification),
            &context_,
            [this](const QString&, QSqlDriver::NotificationSource, const QVariant& payload) {
                senders_.insert(payload.toLongLong());
            });
    }

    [[noreturn]] static void Refuse(const DatabaseSetting& setting, const QString& reason) {
        throw MirrowError(
            QStringLiteral("The changes of the shared store \"%1\" cannot be followed: %2")
                .arg(setting.Description(), reason));
    }

    static QString Sentence(const QString& text) {
        return text.endsWith(QLatin1Char('.')) ? text : text + QLatin1Char('.');
    }

    void Remove() {
        driver_ = nullptr;
        if (QSqlDatabase::contains(name_)) {
            QSqlDatabase::database(name_, false).close();
            QSqlDatabase::removeDatabase(name_);
        }
    }

    QString name_;
    QSqlDriver* driver_ = nullptr;  // owned by the connection
    QObject context_;               // ends the notices' connection before the set goes
    QSet<qint64> senders_;
};

MirrowChangeWatch::MirrowChangeWatch(std::shared_ptr<MirrowStore> store)
    : store_(std::move(store)) {
    if (const DatabaseSetting* setting = store_->SharedDatabaseSetting()) {
        listener_ = std::make_unique<Listener>(*setting);
        return;
    }
    dataVersion_ = QSqlQuery(QSqlDatabase::database(store_->SharedConnectionName(), false));
    dataVersion_.setForwardOnly(true);
    if (!dataVersion_.prepare(QStringLiteral("PRAGMA data_version"))) {
        throw MirrowError(QStringLiteral("The changes of the store \"%1\" cannot be followed: %2.")
                              .arg(store_->SharedStoreName(), dataVersion_.lastError().text()));
    }
    TakeSqliteChange();
}

MirrowChangeWatch::~MirrowChangeWatch() = default;

bool MirrowChangeWatch::TakeChange() {
    const bool changed =
        store_->SharedDatabaseSetting() ? TakePostgresChange() : TakeSqliteChange();
    return std::exchange(first_, false) || changed;
}

// A failed read is no change: the store's own operations say what is wrong with it.
bool MirrowChangeWatch::TakeSqliteChange() {
    if (!dataVersion_.exec() || !dataVersion_.next()) {
        return false;
    }
    const qint64 version = dataVersion_.value(0).toLongLong();
    dataVersion_.finish();
    return std::exchange(lastDataVersion_, version) != version;
}

bool MirrowChangeWatch::TakePostgresChange() {
    if (listener_ && !listener_->Alive()) {
        listener_.reset();
    }
    if (!listener_) {
        return ListenAgain();
    }
    const QSet<qint64> senders = listener_->TakeSenders();
    if (senders.isEmpty()) {
        return false;
    }
    const qint64 own = OwnSessionProcess();
    return std::any_of(senders.cbegin(), senders.cend(),
                       [own](qint64 sender) { return sender != own; });
}

// A lost session is opened again at once; while the database stays away, now and then.
bool MirrowChangeWatch::ListenAgain() {
    if (sinceListenFailed_.isValid() && !sinceListenFailed_.hasExpired(kRelistenIntervalMs)) {
        return false;
    }
    try {
        listener_ = std::make_unique<Listener>(*store_->SharedDatabaseSetting());
    } catch (const MirrowError&) {
        sinceListenFailed_.start();
        return false;
    }
    sinceListenFailed_.invalidate();
    return true;  // what changed while nobody listened is not known
}

// -1 when the store's session cannot say: then every notice counts.
qint64 MirrowChangeWatch::OwnSessionProcess() const {
    QSqlQuery query(QSqlDatabase::database(store_->SharedConnectionName(), false));
    if (!query.exec(QStringLiteral("SELECT pg_backend_pid()")) || !query.next()) {
        return -1;
    }
    return query.value(0).toLongLong();
}
