#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

class QSqlQuery;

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

// One session of the server with its store, the SQLite database "mirrow.db" in the home folder.
// Shared state (major version, registered projects, documents and reservations) is read from
// the database at every use, so what another process committed shows at once. The user name and
// the active project belong to the session: they are loaded when the session opens and written
// back on every change, so that they persist between runs while a second process that changes
// its own cannot redirect this one's reservations. Every change is one committed statement or
// transaction; a store locked longer than the busy timeout raises MirrowError and changes
// nothing. Documents are keyed by their canonical path.
class MirrowStore {
public:
    // Creates the home folder and the store when missing; raises MirrowError naming the cause
    // when the folder cannot be written or the database cannot be read or is not a store of
    // this server.
    static std::shared_ptr<MirrowStore> Open(const QString& homeFolder);
    ~MirrowStore();
    MirrowStore(const MirrowStore&) = delete;
    MirrowStore& operator=(const MirrowStore&) = delete;

    QString HomeFolder() const;
    QString DatabaseFile() const;
    QString DefaultProjectFile() const;
    int BusyTimeoutMs() const;

    QString UserName() const;
    void SetUserName(const QString& name);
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

private:
    struct Statements;
    explicit MirrowStore(const QString& homeFolder);
    void Connect();
    void SetUpSchema();
    void CheckOrCreateSchema();
    void UseWriteAheadLog();
    void CreateSchema();
    void PrepareStatements();
    void LoadSession();
    void EnsureDefaultProject();
    QString ReadSetting(const QString& name, const QString& fallback);
    void WriteSetting(const QString& name, const QString& value);
    void Prepare(QSqlQuery& query, const QString& sql) const;
    void Run(QSqlQuery& query) const;
    void RunSql(const QString& sql) const;
    [[noreturn]] void Fail(const QSqlQuery& query) const;

    QString home_;
    QString connectionName_;
    int busyTimeoutMs_ = 5000;
    QString userName_;
    QString activeProject_;
    std::unique_ptr<Statements> statements_;
};
