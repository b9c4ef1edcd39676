// The demo data set: projects of all five modes, two assemblies with parts, sub-assembly and
// drawings, documents reserved by other members of the team, a reference to a missing part and
// a file that cannot be opened.

#include "MirrowDemo.h"

#include "AdminOutput.h"
#include "FileSystem.h"
#include "MirrowDocumentFile.h"
#include "MirrowServer.h"
#include "MirrowStore.h"
#include "StoreDocuments.h"
#include "StoreSettings.h"
#include "StoreShareRoots.h"

#include <QDir>
#include <QFileInfo>

namespace {

// CheckDemoFolder accepts a folder that already has content only if this file is in it. LayOutDemo
// writes it before anything else, so a run that stops halfway can be repeated in the same folder.
const QString kMarkerFile = QStringLiteral(".korvane-demo");

// One row of Documents(). LayOutDemo joins the path to the demo folder but hands the references to
// WriteDocument exactly as they stand here.
struct DemoDocument {
    const char* path;  // relative to the demo folder
    const char* name;
    QStringList references;  // relative to the document's folder
};

// One project file for WriteProject, which puts the mode into the MultiUser entry and appends the
// extra sections after it.
struct DemoProject {
    const char* path;
    const char* mode;
    QByteArray extra;  // more sections; "@" stands for the demo folder
};

const QList<DemoDocument>& Documents() {
    // References climb from the document's own folder: "../../Library/Parts" is right for
    // Designs/Gearbox, while Designs/Pump/Motor lies one level deeper and needs three "../". "Seal
    // Ring.kpt" must stay without a row, because LayOutDemo reports it as the missing reference.
    static const QList<DemoDocument> documents = {
        {"Designs/Gearbox/Housing.kpt", "Gearbox Housing", {}},
        {"Designs/Gearbox/Input Shaft.kpt", "Input Shaft", {}},
        {"Designs/Gearbox/Output Shaft.kpt", "Output Shaft", {}},
        {"Designs/Gearbox/Gear 32T.kpt", "Spur Gear 32 Teeth", {}},
        {"Designs/Gearbox/Gear 64T.kpt", "Spur Gear 64 Teeth", {}},
        {"Designs/Gearbox/Gearbox.kam",
         "Gearbox Assembly",
         {"Housing.kpt", "Input Shaft.kpt", "Output Shaft.kpt", "Gear 32T.kpt", "Gear 64T.kpt",
          "../../Library/Parts/Bearing 6204.kpt", "../../Library/Parts/Bolt M8x25.kpt",
          "Seal Ring.kpt"}},
        {"Designs/Gearbox/Gearbox.kdw", "Gearbox Drawing", {"Gearbox.kam"}},
        {"Designs/Gearbox/Housing.kdw", "Housing Drawing", {"Housing.kpt"}},
        {"Designs/Pump/Casing.kpt", "Pump Casing", {}},
        {"Designs/Pump/Impeller.kpt", "Impeller", {}},
        {"Designs/Pump/Motor/Rotor.kpt", "Rotor", {}},
        {"Designs/Pump/Motor/Stator.kpt", "Stator", {}},
        {"Designs/Pump/Motor/Motor.kam",
         "Motor Assembly",
         {"Rotor.kpt", "Stator.kpt", "../../../Library/Parts/Bearing 6204.kpt"}},
        {"Designs/Pump/Pump.kam",
         "Pump Assembly",
         {"Casing.kpt", "Impeller.kpt", "Motor/Motor.kam", "Damaged Flange.kpt"}},
        {"Designs/Pump/Pump.kdw", "Pump Drawing", {"Pump.kam"}},
        {"Library/Parts/Bearing 6204.kpt", "Ball Bearing 6204", {}},
        {"Library/Parts/Bolt M8x25.kpt", "Hex Bolt M8x25", {}},
    };
    return documents;
}

// Not in the server's format: opening it fails, and Pump.kam lists it as a null reference.
const char* const kDamagedDocument = "Designs/Pump/Damaged Flange.kpt";

const QList<DemoProject>& Projects() {
    // The "Included Pathfile" entries repeat the path of kIncludedProject, so moving that file
    // means changing them too.
    static const QList<DemoProject> projects = {
        {"Projects/Single User/Workbench.kpj", "Single User", "[Workspace]\nWorkspace=@/Designs\n"},
        {"Projects/Shared/Team Shared.kpj", "Shared",
         "[Workgroup Search Paths]\nDesigns=@/Designs\nLibrary=@/Library\n"},
        {"Projects/Semi-Isolated/Semi Isolated.kpj", "Semi-Isolated",
         "[Workspace]\nWorkspace=@/Designs\n[Included Path File]\n"
         "Included Pathfile=@/Library/Library.kpj\n"},
        {"Projects/No Checkout/No Checkout.kpj", "Semi-Isolated no checkout",
         "[Workspace]\nWorkspace=@/Designs\n[Included Path File]\n"
         "Included Pathfile=@/Library/Library.kpj\n"},
        {"Projects/Cendra/Cendra Vault.kpj", "Cendra", "[Workspace]\nWorkspace=@/Designs\n"},
    };
    return projects;
}

// The shared project file that the semi-isolated projects include, kept in another folder.
const DemoProject kIncludedProject = {"Library/Library.kpj", "Shared",
                                      "[Workgroup Search Paths]\nLibrary=@/Library\n"};

struct DemoReservation {
    const char* path;
    const char* user;
};

const QList<DemoReservation>& Reservations() {
    // Housing.kpt is also in Versions(), which LayOutDemo therefore works through first.
    static const QList<DemoReservation> reservations = {
        {"Designs/Gearbox/Housing.kpt", "anna"},
        {"Designs/Gearbox/Gear 64T.kpt", "ben"},
        {"Designs/Pump/Impeller.kpt", "carla"},
        {"Designs/Pump/Motor/Motor.kam", "ben"},
    };
    return reservations;
}

// Earlier check-ins by the team give these documents a version above 1.
const QList<QPair<const char*, int>>& Versions() {
    static const QList<QPair<const char*, int>> versions = {
        {"Designs/Gearbox/Gearbox.kam", 4},
        {"Designs/Pump/Casing.kpt", 3},
        {"Designs/Gearbox/Housing.kpt", 2},
    };
    return versions;
}

// Only an empty folder, or one an earlier demo made, is laid out, so no other files are touched.
void CheckDemoFolder(const QString& folder) {
    const QDir dir(folder);
    // A plain file needs its own test, as QDir::exists() is false for it and the next check would
    // let it pass. A path that does not exist passes both checks, and WriteFile creates the folder
    // later.
    if (QFileInfo(folder).exists() && !QFileInfo(folder).isDir()) {
        throw MirrowError(QStringLiteral("\"%1\" is not a folder.").arg(folder));
    }
    // The Hidden flag makes a folder that holds nothing but hidden files count as not empty.
    if (dir.exists() && !dir.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden) &&
        !FsFileExists(FsJoin(folder, kMarkerFile))) {
        throw MirrowError(QStringLiteral("\"%1\" is not empty and holds no earlier demo; choose a "
                                         "new or empty folder.")
                              .arg(folder));
    }
}

void WriteFile(const QString& path, const QByteArray& content) {
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent)) {
        throw MirrowError(QStringLiteral("The folder \"%1\" cannot be created.").arg(parent));
    }
    if (const FsResult<> written = FsWriteFileAtomically(path, content); !written) {
        throw MirrowError(
            QStringLiteral("\"%1\" cannot be written: %2.").arg(path, written.Reason()));
    }
}

QString WriteProject(const QString& folder, const DemoProject& project, const QString& kind) {
    const QString path = FsJoin(folder, QString::fromUtf8(project.path));
    QByteArray text =
        "[Project Defaults]\nMultiUser=" + QByteArray(project.mode) + "\n" + project.extra;
    // The replacement runs over the finished text, so a mode containing "@" would be changed as
    // well. With the folder /tmp/demo, "Workspace=@/Designs" becomes
    // "Workspace=/tmp/demo/Designs". An "@" within the folder's own path is not replaced again.
    text.replace('@', ToLocal8Bit(folder));
    WriteFile(path, text);
    PrintRecord({kind, path, QString::fromUtf8(project.mode)});
    return path;
}

void ReserveAs(MirrowStore& store, const QString& path, const QString& user) {
    store.Documents().Reserve(store.Roots().DocumentKey(CanonicalPath(path)), user, path);
}

// Releases that raise the document's version up to `version`.
void RaiseVersion(MirrowStore& store, const QString& path, int version) {
    StoreDocuments& documents = store.Documents();
    const QString key = store.Roots().DocumentKey(CanonicalPath(path));
    const QString user = QStringLiteral("dana");
    while (documents.ReadDocument(key).version < version) {
        documents.Reserve(key, user, path);
        documents.Release(key, user, path);
    }
}

}  // namespace

void LayOutDemo(MirrowStore& store, const QString& folder) {
    CheckDemoFolder(folder);
    WriteFile(FsJoin(folder, kMarkerFile), "Laid out by mirrow-admin demo.\n");
    for (const DemoDocument& document : Documents()) {
        const QString path = FsJoin(folder, QString::fromUtf8(document.path));
        WriteDocument(path, QString::fromUtf8(document.name), document.references);
        PrintRecord({QStringLiteral("document"), path, QString::fromUtf8(document.name)});
    }
    const QString damaged = FsJoin(folder, QString::fromUtf8(kDamagedDocument));
    WriteFile(damaged, "This part was damaged in a failed copy.\n");
    PrintRecord({QStringLiteral("unreadable-document"), damaged});
    PrintRecord({QStringLiteral("missing-reference"),
                 FsJoin(folder, QStringLiteral("Designs/Gearbox/Seal Ring.kpt"))});

    WriteProject(folder, kIncludedProject, QStringLiteral("included-project"));
    for (const DemoProject& project : Projects()) {
        store.Settings().RegisterProjectFile(
            WriteProject(folder, project, QStringLiteral("project")));
    }
    for (const auto& [path, version] : Versions()) {
        RaiseVersion(store, FsJoin(folder, QString::fromUtf8(path)), version);
    }
    for (const DemoReservation& reservation : Reservations()) {
        const QString path = FsJoin(folder, QString::fromUtf8(reservation.path));
        ReserveAs(store, path, QString::fromUtf8(reservation.user));
        PrintRecord({QStringLiteral("reserved"), path, QString::fromUtf8(reservation.user)});
    }
}
