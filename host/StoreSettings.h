#pragma once

#include <QString>
#include <QStringList>
#include <memory>

class StoreDatabases;
struct StoreStatement;

// This member's own state, kept in the home's database (StoreDatabases.h): the user name, the
// active project, the registered projects, the major version, and what a run puts back at its
// end. The user name and the active project belong to the session: they are loaded when it
// opens and written back on every change, so that they persist between runs while a second
// process that changes its own cannot redirect this one's reservations. The rest is read from
// the database at every use.
class StoreSettings {
public:
    // Writes the default project when it is missing, and loads the session's own state.
    explicit StoreSettings(StoreDatabases& databases);
    ~StoreSettings();
    StoreSettings(const StoreSettings&) = delete;
    StoreSettings& operator=(const StoreSettings&) = delete;

    QString DefaultProjectFile() const;
    QString UserName() const;
    // Sets the user name and keeps it for the next session.
    void SetUserName(const QString& name);
    // Sets the user name of this session only.
    void SetSessionUserName(const QString& name);
    QString ActiveProjectFile() const;
    // "" activates the default project; any other path must name an existing file.
    void SetActiveProjectFile(const QString& path);

    // What a check-out or check-in run puts back at its end, kept here while it works: the
    // project to activate again and the temporary copy to remove ("" before the run made one).
    // Both "" once the run ended.
    struct RunToRestore {
        QString project;
        QString temporaryCopy;
    };
    RunToRestore ProjectToRestore();
    void SetProjectToRestore(const RunToRestore& run);

    qint32 MajorVersion();
    void SetMajorVersion(qint32 version);
    QStringList ProjectFiles();
    // Appends an existing file to the registered projects; one already registered stays put.
    void RegisterProjectFile(const QString& path);
    // False when the file was not registered.
    bool UnregisterProjectFile(const QString& path);

private:
    struct Statements;
    void PrepareStatements();
    void LoadSession();
    void EnsureDefaultProject();
    QString ReadSetting(const QString& name, const QString& fallback);
    void WriteSetting(const QString& name, const QString& value);

    StoreDatabases& databases_;
    std::unique_ptr<Statements> statements_;
    QString userName_;
    QString activeProject_;
};
