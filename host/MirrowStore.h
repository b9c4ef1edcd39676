#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QSqlQuery;
struct DatabaseSetting;

// What the store holds about one document. A document the store has never seen is not reserved
// and has version 1.
struct DocumentState {
    bool reserved = false;
    QString reservedBy;
    QDateTime reservedTime;
    qint32 version = 1;
};

struct ReservationRecord {
    QString document;
    QString user;
    QDateTime time;
    qint32 version = 1;
};

// One session of the server with its store. Its own state (user name, active project,
// registered projects, major version) lives in the SQLite database "mirrow.db" in the home
// folder; the shared state (documents, their versions and reservations) lives there too, or,
// with the server's setting KORVANE_MIRROW_DATABASE, in the PostgreSQL database that every
// member's server of a team uses. The same statements and rules run on both.
// Everything but the user name and the active project is read from its database at every use,
// so what another process committed shows at once. The user name and the active project belong
// to the session: they are loaded when the session opens and written back on every change, so
// that they persist between runs while a second process that changes its own cannot redirect
// this one's reservations. Every change is one committed statement or transaction; a store
// locked longer than the busy timeout raises MirrowError and changes nothing. Documents are
// keyed by their canonical path.
class MirrowStore {
public:
    // Creates the home folder and the store when missing; raises MirrowError naming the cause
    // when the folder cannot be written, the database cannot be read or reached or is not a
    // store of this server. The shared state goes where KORVANE_MIRROW_DATABASE says.
    static std::shared_ptr<MirrowStore> Open(const QString& homeFolder);
    // `database`: a PostgreSQL connection string for the shared state; "" keeps it in the home.
    static std::shared_ptr<MirrowStore> Open(const QString& homeFolder, const QString& database);
    // The server's setting KORVANE_MIRROW_DATABASE; "" when it is not set.
    static QString ConfiguredDatabase();
    // Creates the shared tables in the PostgreSQL database, with the change notices that
    // MirrowChangeWatch hears (added to tables made before them); false when the tables were
    // there already.
    static bool CreateDatabaseSchema(const QString& database);
    ~MirrowStore();
    MirrowStore(const MirrowStore&) = delete;
    MirrowStore& operator=(const MirrowStore&) = delete;

    QString HomeFolder() const;
    QString DatabaseFile() const;
    QString DefaultProjectFile() const;
    int BusyTimeoutMs() const;
    // True when the shared state is in a PostgreSQL database.
    bool UsesSharedDatabase() const;
    // Where the shared state is: the home's database file, or the PostgreSQL database shown
    // without its password.
    QString SharedStoreName() const;

    QString UserName() const;
    // Sets the user name and keeps it for the next session.
    void SetUserName(const QString& name);
    // Sets the user name of this session only.
    void SetSessionUserName(const QString& name);
    QString ActiveProjectFile() const;
    // "" activates the default project; any other path must name an existing file.
    void SetActiveProjectFile(const QString& path);

    qint32 MajorVersion();
    void SetMajorVersion(qint32 version);
    QStringList ProjectFiles();
    // Appends an existing file to the registered projects; one already registered stays put.
    void RegisterProjectFile(const QString& path);
    // False when the file was not registered.
    bool UnregisterProjectFile(const QString& path);

    DocumentState ReadDocument(const QString& key);
    // Reserves for `user`; holding it already changes nothing. Another holder raises MirrowError
    // "... is reserved by <holder>", with `shownName` naming the document.
    void Reserve(const QString& key, const QString& user, const QString& shownName);
    // Ends `user`'s reservation and raises the version by one; an unreserved document stays as
    // it is; another holder raises MirrowError naming the holder.
    void Release(const QString& key, const QString& user, const QString& shownName);
    // Ends whatever reservation the document has (the administrator's override); false when
    // there was none.
    bool ReleaseAnyHolder(const QString& key);
    QList<ReservationRecord> Reservations();

    // What MirrowChangeWatch looks at: the Qt SQL connection of the shared state, and the
    // setting of its PostgreSQL database (null when the shared state is in the home).
    QString SharedConnectionName() const;
    const DatabaseSetting* SharedDatabaseSetting() const;

private:
    struct Connection;
    struct LocalStatements;
    struct SharedStatements;
    explicit MirrowStore(const QString& homeFolder);
    void OpenLocalStore();
    void OpenSharedDatabase(const QString& database);
    void SetUpSchema();
    void CheckOrCreateSchema();
    void UseWriteAheadLog();
    void PrepareStatements();
    void PrepareSharedStatements();
    void ReopenSharedDatabase();
    void ReopenWithinTimeLimit();
    void DropSharedConnection();
    void LoadSession();
    void EnsureDefaultProject();
    void OnSharedStore(const std::function<void()>& step);
    DocumentState ReadState(const QString& key);
    void TryReserve(const QString& key, const QString& user, const QString& shownName);
    void TryRelease(const QString& key, const QString& user, const QString& shownName);
    QString ReadSetting(const QString& name, const QString& fallback);
    void WriteSetting(const QString& name, const QString& value);

    QString home_;
    int busyTimeoutMs_ = 5000;
    int timeLimitMs_ = 15000;
    QString userName_;
    QString activeProject_;
    std::unique_ptr<Connection> local_;
    std::unique_ptr<Connection> database_;  // the PostgreSQL database, when one is set
    Connection* shared_ = nullptr;          // database_, else local_
    std::unique_ptr<LocalStatements> localStatements_;
    std::unique_ptr<SharedStatements> sharedStatements_;
};
