// One file is one document, whatever path reaches it: a link to its folder, a bind mount, a hard
// link, a save by rename, and a team's share under a different folder on each member's machine
// (share roots). A store made by the first version of the server keeps its reservations.

#include "FileNames.h"
#include "HostFixture.h"
#include "MirrowStore.h"
#include "StoreAdministration.h"
#include "StoreDocuments.h"
#include "StoreShareRoots.h"

#include <sys/mount.h>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <cerrno>
#include <cstring>

namespace {

// A bind mount of `source` on `target` until the end of the scope.
class BindMount {
public:
    // Makes the target folder first, since a mount needs an existing one. A failed mount does not
    // stop the test here: the object then holds the reason, and the caller has to ask Mounted()
    // before it relies on the second path.
    BindMount(const QString& source, const QString& target) : target_(target) {
        QDir().mkpath(target);
        // A bind mount takes neither a file system type nor options, so both are null.
        mounted_ = ::mount(FsEncodeName(source).constData(), FsEncodeName(target).constData(),
                           nullptr, MS_BIND, nullptr) == 0;
        // errno is read right after the failed mount, before another system call can overwrite it.
        if (!mounted_) {
            problem_ = QString::fromLocal8Bit(std::strerror(errno));
        }
    }
    // Takes away only a mount that this object made. The tests declare it after their fixture, and
    // locals are destroyed in reverse order, so the mount goes before the fixture does.
    ~BindMount() {
        if (mounted_) {
            ::umount(FsEncodeName(target_).constData());
        }
    }
    // A copy would unmount the same target a second time.
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool Mounted() const { return mounted_; }
    // Empty as long as the mount succeeded; otherwise the system's own words, which the skip
    // message quotes.
    QString Problem() const { return problem_; }

private:
    QString target_;
    bool mounted_ = false;
    QString problem_;
};

// A macro and not a function, because QSKIP returns from the function it is written in: inside a
// helper it would leave the helper alone and the test would run on without its mount. Root is
// checked first, so that a plain user is told the simpler reason. The do-while makes it one
// statement, usable inside an if.
#define REQUIRE_BIND_MOUNT(mount)                                                        \
    do {                                                                                 \
        if (!RunningAsRoot()) {                                                          \
            QSKIP("a bind mount needs root");                                            \
        }                                                                                \
        if (!(mount).Mounted()) {                                                        \
            QSKIP(qPrintable("a bind mount cannot be made here: " + (mount).Problem())); \
        }                                                                                \
    } while (false)

// Turns the outcome of add-root into one string that a test can compare: empty means the root was
// accepted, otherwise it is the message without the program's name in front and without the line
// end.
QString AddRoot(const QString& home, const QString& name, const QString& folder) {
    const AdminOutcome outcome = RunAdmin(home, {QStringLiteral("add-root"), name, folder});
    return outcome.exitCode == 0 ? QString()
                                 : outcome.error.trimmed().remove(QStringLiteral("mirrow-admin: "));
}

// The folder "designs" reached a second time as "view": through a link to it, or a bind mount of
// it, kept while the result lives; nothing for any other way.
std::unique_ptr<BindMount> DesignsAlsoAsView(const HostFixture& fixture, const QString& way) {
    const QString designs = fixture.Path(QStringLiteral("designs"));
    const QString view = fixture.Path(QStringLiteral("view"));
    // The link is made inside the condition: for another way the first half is false and
    // QFile::link is not called. A link that fails ends the whole run through qFatal, as this
    // helper has no test function to return from.
    if (way == QLatin1String("folder link") && !QFile::link(designs, view)) {
        qFatal("cannot link %s", qPrintable(view));
    }
    // A mount that failed still comes back as an object, so a result that is not null says only
    // that a mount was tried. Callers pass it to REQUIRE_BIND_MOUNT and keep it in a local,
    // because the view disappears with it.
    return way == QLatin1String("bind mount") ? std::make_unique<BindMount>(designs, view)
                                              : nullptr;
}

// Another member's session on the project of `member`'s, under a user name of this session only.
std::unique_ptr<MirrowServer> SessionBeside(const HostFixture& fixture, const MirrowServer& member,
                                            const QString& user) {
    // Opens the fixture's home again, so both sessions work on one store and see each other's
    // reservations. A member with a home of their own has to be set up by hand, as the tests with
    // two machines do.
    auto session = MirrowServer::Create(fixture.Home());
    session->ProjectManager().SetActiveProjectFile(member.ProjectManager().ActiveProjectFile());
    session->SetSessionUserName(user);
    return session;
}

}  // namespace

// Checks that a reservation follows the document and not the spelling of its path. The tests share
// no state: each makes its own HostFixture, reserves as anna by one path, then asks as another
// member, by a second path or after the file, its mounts or the share roots have changed. Two
// kinds of key appear: a canonical path, or, below a share root, the root's name with the path
// inside it, such as designs:Parts/Gear.kpt. Slots ending in _data supply the rows for the test of
// the same name.
class IdentityTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void secondPathToTheFileRefusesASecondHolder_data();
    void secondPathToTheFileRefusesASecondHolder();
    void aReservationSurvivesASaveByRename();
    void aMountMadeLaterGivesNoSecondKey();
    void documentsOpenedTogetherAreTheDocumentsOpenedAlone_data();
    void documentsOpenedTogetherAreTheDocumentsOpenedAlone();
    void membersWithTheShareUnderOtherFoldersShareItsDocuments();
    void aFolderThatIsARootAlreadyCannotBeOneAgain_data();
    void aFolderThatIsARootAlreadyCannotBeOneAgain();
    void addingARootMovesWhatTheStoreHeldUnderThePaths();
    void twoHoldersOfOneDocumentStopARoot();
    void aStoreOfTheFirstVersionKeepsItsReservations();
};

// Qt Test runs this before the other slots, and a failure or a skip here keeps them from running.
void IdentityTest::initTestCase() {
    REQUIRE_TEST_STORE();
}

void IdentityTest::secondPathToTheFileRefusesASecondHolder_data() {
    QTest::addColumn<QString>("way");
    QTest::addColumn<bool>("sameKey");  // false: the file is refused by its count of names
    // The words in the second column are compared literally, here and in DesignsAlsoAsView. A
    // misspelt way would make no second path at all.
    QTest::newRow("a link to its folder") << "folder link" << true;
    QTest::newRow("a bind mount of its folder") << "bind mount" << true;
    QTest::newRow("a hard link made after the reservation") << "hard link" << false;
}

// Anna reserves the file by its own path; Ben, by the second path, sees her reservation (or,
// for a hard link, is told why the file cannot be reserved) and cannot take it.
void IdentityTest::secondPathToTheFileRefusesASecondHolder() {
    QFETCH(QString, way);
    QFETCH(bool, sameKey);
    HostFixture fixture;
    const QString path =
        fixture.WriteDocument(QStringLiteral("designs/Gear.kpt"), QStringLiteral("Gear"));
    const auto anna = fixture.SharedServer(QStringLiteral("anna"));
    // The reservation comes before the second path exists. For the hard link the order matters:
    // the file still has one name now and can be reserved, while with two names it would be
    // refused.
    anna->Open(path)->ReserveForWrite(true);

    QString second = fixture.Path(QStringLiteral("view/Gear.kpt"));
    // Held until the end of the test, since a bind mount lasts as long as this object. It is null
    // for the two ways that use a link.
    const auto mount = DesignsAlsoAsView(fixture, way);
    if (mount) {
        REQUIRE_BIND_MOUNT(*mount);
    }
    if (way == QLatin1String("hard link")) {
        // The second name lies in the same folder, because a hard link cannot cross file systems.
        second = fixture.Path(QStringLiteral("designs/Gear copy.kpt"));
        QCOMPARE(::link(FsEncodeName(path).constData(), FsEncodeName(second).constData()), 0);
    }
    // Checks both directions: the folder link and the bind mount have to give the same key, and
    // the hard link a different one. Resolving a path cannot reveal a hard link, as both names are
    // equally real.
    QCOMPARE(CanonicalPath(second) == CanonicalPath(path), sameKey);

    const auto ben = SessionBeside(fixture, *anna, QStringLiteral("ben"));
    const auto seen = ben->Open(second);
    // Under the hard link's own key the store holds nothing, so ben sees no holder there. What
    // stops him is the count of names, checked when he reserves.
    QCOMPARE(seen->ReservedBy(), sameKey ? QStringLiteral("anna") : QString());
    // Both messages quote the path as ben gave it and not the canonical one, so that he recognises
    // his file.
    QCOMPARE(ErrorOf([&] { seen->ReserveForWrite(true); }),
             sameKey ? QStringLiteral("\"%1\" is reserved by anna.").arg(second)
                     : QStringLiteral("\"%1\" cannot be reserved: the file has 2 names (hard "
                                      "links), and a reservation under one of them would not "
                                      "hold under the others.")
                           .arg(second));
    // Read from the store itself: ben's refused attempt left no second reservation beside anna's.
    const auto reservations = MirrowStore::Open(fixture.Home())->Documents().Reservations();
    QCOMPARE(reservations.size(), 1);
    QCOMPARE(reservations.first().stored.state.reservedBy, QStringLiteral("anna"));
    // Her own release by the second path ends the reservation where the paths are one key.
    if (sameKey) {
        anna->Open(second)->ReleaseReservation();
        QVERIFY(!ben->Open(path)->IsReserved());
    }
}

// CAD programs save by writing a new file and renaming it over the old one: a new file under
// the same name is the same document.
void IdentityTest::aReservationSurvivesASaveByRename() {
    HostFixture fixture;
    const QString path =
        fixture.WriteDocument(QStringLiteral("designs/Gear.kpt"), QStringLiteral("Gear"));
    const auto anna = fixture.SharedServer(QStringLiteral("anna"));
    anna->Open(path)->ReserveForWrite(true);
    // Written beside the original, so that the rename stays within one file system, where it
    // replaces the old file in one step. The different title lets the test tell the new file from
    // the old.
    const QString saved =
        fixture.WriteDocument(QStringLiteral("designs/.Gear.kpt.saving"), QStringLiteral("Gear 2"));
    QVERIFY(::rename(FsEncodeName(saved).constData(), FsEncodeName(path).constData()) == 0);

    const auto ben = fixture.SharedServer(QStringLiteral("ben"));
    const auto seen = ben->Open(path);
    // The title comes from the new file and the holder from the store, which shows that the
    // reservation hangs on the path and not on the file that was there when it was made.
    QCOMPARE(seen->DisplayName(), QStringLiteral("Gear 2"));
    QCOMPARE(seen->ReservedBy(), QStringLiteral("anna"));
    QCOMPARE(ErrorOf([&] { seen->ReserveForWrite(true); }),
             QStringLiteral("\"%1\" is reserved by anna.").arg(path));
    // Her session states its name again before the release, so that the release is made as anna
    // although a server for ben has been set up since.
    anna->SetSessionUserName(QStringLiteral("anna"));
    anna->Open(path)->ReleaseReservation();
    // Reserving a new document gives version 1 and releasing it version 2, so the replaced file
    // neither started the count again nor added to it.
    QCOMPARE(ben->Open(path)->ReservedVersion(), 2);
}

// The share's file system is mounted at a long path, and anna reserves a file through it; then
// the same file system is mounted again at a shorter path, which also sorts first. The file keeps
// its key: ben is refused by either path, and anna's document still names her, also once the second
// mount is gone.
void IdentityTest::aMountMadeLaterGivesNoSecondKey() {
    HostFixture fixture;
    if (!RunningAsRoot()) {
        QSKIP("a mount needs root");
    }
    const QString share = fixture.Path(QStringLiteral("zone/office/designs/share"));
    QVERIFY(QDir().mkpath(share));
    // A small file system in memory stands for the share. Even root may be refused a mount, in a
    // container for instance, so a failure skips the test instead of failing it.
    if (::mount("tmpfs", FsEncodeName(share).constData(), "tmpfs", 0, "size=1m") != 0) {
        QSKIP(qPrintable(QStringLiteral("a tmpfs cannot be mounted here: ") +
                         QString::fromLocal8Bit(std::strerror(errno))));
    }
    // Runs also when a failed comparison returns early. It is declared after the fixture and so
    // unmounts before the fixture is destroyed.
    const auto unmount = qScopeGuard([&] { ::umount(FsEncodeName(share).constData()); });
    // Written after the mount, so that the file lies on the share's file system and not in the
    // folder hidden beneath it.
    const QString path = fixture.WriteDocument(
        QStringLiteral("zone/office/designs/share/Parts/Gear.kpt"), QStringLiteral("Gear"));
    const auto anna = fixture.SharedServer(QStringLiteral("anna"));
    anna->Open(path)->ReserveForWrite(true);
    // The key while the file system has one mount; the comparisons below hold it against the key
    // with two mounts and again with one.
    const QString key = CanonicalPath(path);
    {
        // Lives until the end of this block, so the comparisons after it run with the second mount
        // gone. "a" is both shorter than "zone/office/designs/share" and before it in order, so a
        // choice of the shortest or the first mount would change the key here.
        const BindMount shorter(share, fixture.Path(QStringLiteral("a")));
        REQUIRE_BIND_MOUNT(shorter);
        const QString second = fixture.Path(QStringLiteral("a/Parts/Gear.kpt"));
        QCOMPARE(CanonicalPath(second), key);
        QCOMPARE(CanonicalPath(path), key);
        const auto ben = SessionBeside(fixture, *anna, QStringLiteral("ben"));
        // Tries the old path as well as the new: if the later mount had changed the key, the old
        // path would look free too.
        for (const QString& way : {path, second}) {
            QCOMPARE(ErrorOf([&] { ben->Open(way)->ReserveForWrite(true); }),
                     QStringLiteral("\"%1\" is reserved by anna.").arg(way));
        }
        QCOMPARE(anna->Open(path)->ReservedBy(), QStringLiteral("anna"));
        // Asks through mirrow-admin as well, which has to find the reservation from the path while
        // both mounts exist.
        QCOMPARE(AdminRecord(RunAdmin(fixture.Home(), {QStringLiteral("show"), path}).lines,
                             QStringLiteral("reserved-by")),
                 QStringLiteral("anna"));
    }
    QCOMPARE(CanonicalPath(path), key);
    // Ben's two refused attempts and the passing mount left the one reservation, which anna can
    // still release below.
    QCOMPARE(MirrowStore::Open(fixture.Home())->Documents().Reservations().size(), 1);
    anna->Open(path)->ReleaseReservation();
    QVERIFY(!anna->Open(path)->IsReserved());
}

// An empty way adds nothing to the folders and links that the test makes for all rows. "share
// root" is handled in the test itself, since DesignsAlsoAsView does not know it.
void IdentityTest::documentsOpenedTogetherAreTheDocumentsOpenedAlone_data() {
    QTest::addColumn<QString>("way");
    QTest::addColumn<QString>("path");  // below the fixture
    QTest::addColumn<bool>("opens");    // false: it raises the error that Open raises
    QTest::newRow("its own path") << ""
                                  << "designs/Gear.kpt" << true;
    QTest::newRow("a link to its folder") << "folder link"
                                          << "view/Gear.kpt" << true;
    QTest::newRow("its name a link") << ""
                                     << "links/Gear.kpt" << true;
    // Takes two steps to resolve: links/Again.kpt leads to links/Gear.kpt, and that to
    // designs/Gear.kpt.
    QTest::newRow("its name a link to a link") << ""
                                               << "links/Again.kpt" << true;
    QTest::newRow("a bind mount of its folder") << "bind mount"
                                                << "view/Gear.kpt" << true;
    QTest::newRow("below a share root") << "share root"
                                        << "designs/Gear.kpt" << true;
    QTest::newRow("a link to nothing") << ""
                                       << "links/Gone.kpt" << false;
    QTest::newRow("no such file") << ""
                                  << "designs/Missing.kpt" << false;
    QTest::newRow("not a document") << ""
                                    << "designs/Notes.kpt" << false;
    // The folder bears a document's extension, so its name alone does not give it away.
    QTest::newRow("a folder") << ""
                              << "designs/Folder.kpt" << false;
}

// A search opens the documents of a folder together, naming the folder once: each is the
// document that Open gives for its path, held by anna through her own path, in the order added,
// also when the folders change between them.
void IdentityTest::documentsOpenedTogetherAreTheDocumentsOpenedAlone() {
    QFETCH(QString, way);
    QFETCH(QString, path);
    QFETCH(bool, opens);
    HostFixture fixture;
    const QString gear =
        fixture.WriteDocument(QStringLiteral("designs/Gear.kpt"), QStringLiteral("Gear"));
    const QString other =
        fixture.WriteDocument(QStringLiteral("others/Shaft.kpt"), QStringLiteral("Shaft"));
    // The name is a document's and the content is not, so the error has to come from reading the
    // file.
    fixture.WriteFile(QStringLiteral("designs/Notes.kpt"), "not a document\n");
    QVERIFY(QDir().mkpath(fixture.Path(QStringLiteral("designs/Folder.kpt"))));
    QVERIFY(QDir().mkpath(fixture.Path(QStringLiteral("links"))));
    // A relative link is resolved from the folder that holds it: from links, ../designs/Gear.kpt
    // is the designs folder of the fixture.
    QVERIFY(QFile::link(QStringLiteral("../designs/Gear.kpt"),
                        fixture.Path(QStringLiteral("links/Gear.kpt"))));
    QVERIFY(
        QFile::link(QStringLiteral("Gear.kpt"), fixture.Path(QStringLiteral("links/Again.kpt"))));
    // Gone.kpt is not created, so this link leads nowhere.
    QVERIFY(QFile::link(QStringLiteral("../designs/Gone.kpt"),
                        fixture.Path(QStringLiteral("links/Gone.kpt"))));
    const auto mount = DesignsAlsoAsView(fixture, way);
    if (mount) {
        REQUIRE_BIND_MOUNT(*mount);
    }
    // Added before anna reserves, so her reservation is made under the root's name from the start
    // and nothing has to be moved.
    if (way == QLatin1String("share root")) {
        QCOMPARE(AddRoot(fixture.Home(), QStringLiteral("designs"), fixture.Path("designs")),
                 QString());
    }
    const auto anna = fixture.SharedServer(QStringLiteral("anna"));
    anna->Open(gear)->ReserveForWrite(true);

    const auto ben = SessionBeside(fixture, *anna, QStringLiteral("ben"));
    const QString reached = fixture.Path(path);
    // The order goes from one folder to another and back, then names the same path twice running.
    // Anything the batch kept from the previous folder would show up as a wrong document at index
    // 1 or 2, and a repeated path has to give its own entry.
    const QStringList paths = {reached, other, reached, reached};
    const auto batch = ben->OpenTogether();
    for (const QString& added : paths) {
        batch->Add(added);
    }
    QCOMPARE(batch->Size(), paths.size());
    // Take hands the results over and leaves the batch empty, which the next line checks.
    const std::vector<MirrowDocumentBatch::Opened> opened = batch->Take();
    QCOMPARE(batch->Size(), 0);
    QCOMPARE(opened.size(), size_t(paths.size()));
    for (qsizetype index = 0; index < paths.size(); ++index) {
        const MirrowDocumentBatch::Opened& together = opened[index];
        QCOMPARE(together.path, paths[index]);
        // A path that cannot be opened keeps its place in the result, with no document and the
        // error that Open raises. The entry for Shaft.kpt at index 1 is still compared in these
        // rows, so one bad path must not spoil the others.
        if (paths[index] == reached && !opens) {
            QVERIFY(!together.document);
            QCOMPARE(together.error, ErrorOf([&] { ben->Open(reached); }));
            continue;
        }
        QVERIFY2(together.document, qPrintable(together.error));
        const auto alone = ben->Open(paths[index]);
        QCOMPARE(together.document->FullFileName(), alone->FullFileName());
        QCOMPARE(together.document->DisplayName(), alone->DisplayName());
        QCOMPARE(together.document->ReservedBy(), alone->ReservedBy());
        QCOMPARE(together.document->ReservedTime(), alone->ReservedTime());
        QCOMPARE(together.document->ReservedVersion(), alone->ReservedVersion());
        // Only Gear.kpt is reserved, and in the rows that get this far each reached path leads to
        // it; Shaft.kpt has to come back free.
        QCOMPARE(together.document->IsReserved(), paths[index] == reached);
    }
    if (opens) {
        // The loop shows only that the two ways of opening agree. This pins the holder itself, and
        // shows that a document from a batch refuses a reservation as one from Open does.
        QCOMPARE(opened[0].document->ReservedBy(), QStringLiteral("anna"));
        QCOMPARE(ErrorOf([&] { opened[0].document->ReserveForWrite(true); }),
                 QStringLiteral("\"%1\" is reserved by anna.").arg(reached));
    }
}

// Two machines, each with its own home and its own copy of the share's folder (the same share
// as each machine sees it): with the share named alike on both, each member sees the other's
// reservations under their own folder.
void IdentityTest::membersWithTheShareUnderOtherFoldersShareItsDocuments() {
    HostFixture fixture;
    if (!fixture.UsesPostgres()) {
        QSKIP("two machines share documents only through a team's database");
    }
    // Two separate files in unrelated folders, so no link or mount joins them. The root's name is
    // all that they have in common.
    const QString annas = fixture.Path(QStringLiteral("anna/mnt/designs"));
    const QString bens = fixture.Path(QStringLiteral("ben/home/ben/designs"));
    for (const QString& folder : {annas, bens}) {
        WriteBytes(folder + QStringLiteral("/Parts/Gear.kpt"), FormatDocumentFile("Gear", {}));
    }
    const QString bensHome = fixture.Path(QStringLiteral("ben-home"));
    QCOMPARE(AddRoot(fixture.Home(), QStringLiteral("designs"), annas), QString());
    // The same name for another folder is accepted because this is another home. Within one home
    // it would be refused, as the rows of the next test show.
    QCOMPARE(AddRoot(bensHome, QStringLiteral("designs"), bens), QString());

    const auto anna = fixture.SharedServer(QStringLiteral("anna"));
    // Kept as designs:Parts/Gear.kpt, the key that ben's machine also works out from its own
    // folder.
    anna->Open(annas + QStringLiteral("/Parts/Gear.kpt"))->ReserveForWrite(true);
    const auto ben = MirrowServer::Create(bensHome);
    ben->ProjectManager().SetActiveProjectFile(anna->ProjectManager().ActiveProjectFile());
    ben->SetSessionUserName(QStringLiteral("ben"));
    const QString bensGear = bens + QStringLiteral("/Parts/Gear.kpt");
    QCOMPARE(ben->Open(bensGear)->ReservedBy(), QStringLiteral("anna"));
    QCOMPARE(ErrorOf([&] { ben->Open(bensGear)->ReserveForWrite(true); }),
             QStringLiteral("\"%1\" is reserved by anna.").arg(bensGear));

    const AdminOutcome listed = RunAdmin(bensHome, {QStringLiteral("reservations")});
    QCOMPARE(listed.lines.size(), 1);
    // The first two fields are the path and the holder. The path is shown under ben's folder
    // although anna reserved it under hers.
    QCOMPARE(listed.lines.first().section(QLatin1Char('\t'), 0, 1),
             CanonicalPath(bensGear) + QStringLiteral("\tanna"));
    QCOMPARE(RunAdmin(bensHome, {QStringLiteral("roots")}).lines,
             QStringList{QStringLiteral("designs\t") + CanonicalPath(bens)});
}

void IdentityTest::aFolderThatIsARootAlreadyCannotBeOneAgain_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("folder");   // below the fixture; "bind" is a bind mount of designs
    QTest::addColumn<QString>("refusal");  // @ stands for the fixture's folder, canonical
    // %1 is the new root's name and %2 its folder below the fixture; the @ signs stay until the
    // test knows the fixture's folder. For "parts" and "designs/Parts" the text begins: The share
    // root "parts" cannot be added: "@/designs/Parts" meets the share root "designs".
    const QString meets = QStringLiteral(
        "The share root \"%1\" cannot be added: \"@/%2\" meets the share root "
        "\"designs\" (\"@/designs\"), and a document below both would have two "
        "names.");
    QTest::newRow("the same folder")
        << "other"
        << "designs" << meets.arg(QStringLiteral("other"), QStringLiteral("designs"));
    // The message names designs and not bind, because the mounted folder is resolved to the one it
    // shows before the roots are compared.
    QTest::newRow("a bind mount of it")
        << "other"
        << "bind" << meets.arg(QStringLiteral("other"), QStringLiteral("designs"));
    QTest::newRow("a folder inside it")
        << "parts"
        << "designs/Parts" << meets.arg(QStringLiteral("parts"), QStringLiteral("designs/Parts"));
    // Written out in full because the folder is the fixture's own: the text has a bare @, where
    // the pattern above would put a slash and a name after it.
    QTest::newRow("a folder around it")
        << "all"
        << "."
        << QStringLiteral(
               "The share root \"all\" cannot be added: \"@\" meets the "
               "share root \"designs\" (\"@/designs\"), and a document below both "
               "would have two names.");
    QTest::newRow("its name for another folder")
        << "designs"
        << "elsewhere"
        << "The share root \"designs\" cannot be added: it is the folder \"@/designs\" already; "
           "remove-root takes it away first.";
    // A key sets the root's name before a colon, as in designs:Parts/Gear.kpt, so a colon within
    // the name would leave unclear where it ends.
    QTest::newRow("a name with a colon")
        << "de:signs"
        << "elsewhere"
        << "The share root \"de:signs\" cannot be added: a root's name is letters, digits, \".\", "
           "\"_\" and \"-\", at most 64 of them.";
    QTest::newRow("a file")
        << "file"
        << "designs/Parts/Gear.kpt"
        << "The share root \"file\" cannot be added: \"@/designs/Parts/Gear.kpt\" "
           "is not a folder.";
    // An empty refusal means success: adding the same name for the same folder again changes
    // nothing, and the list still has one root.
    QTest::newRow("the same root again") << "designs"
                                         << "designs"
                                         << "";
}

void IdentityTest::aFolderThatIsARootAlreadyCannotBeOneAgain() {
    QFETCH(QString, name);
    QFETCH(QString, folder);
    QFETCH(QString, refusal);
    HostFixture fixture;
    fixture.WriteDocument(QStringLiteral("designs/Parts/Gear.kpt"), QStringLiteral("Gear"));
    // Exists so that the rows naming it are refused for the root's name and not for a missing
    // folder.
    QDir().mkpath(fixture.Path(QStringLiteral("elsewhere")));
    QCOMPARE(AddRoot(fixture.Home(), QStringLiteral("designs"), fixture.Path("designs")),
             QString());
    // Declared outside the if, so that the mount still stands when AddRoot looks at the folder.
    std::unique_ptr<BindMount> mount;
    if (folder == QLatin1String("bind")) {
        mount = std::make_unique<BindMount>(fixture.Path(QStringLiteral("designs")),
                                            fixture.Path(QStringLiteral("bind")));
        REQUIRE_BIND_MOUNT(*mount);
    }
    // The messages quote canonical paths, and the fixture's folder may itself be reached through a
    // link.
    refusal.replace(QLatin1Char('@'), CanonicalPath(fixture.dir.path()));
    QCOMPARE(AddRoot(fixture.Home(), name, fixture.Path(folder)), refusal);
    // Holds for the refused rows and the repeated one alike: neither leaves a second root behind.
    QCOMPARE(MirrowStore::Open(fixture.Home())->Roots().List().size(), 1);
}

// Reservations and versions that the store kept under the paths below a new root are kept
// under the root's name; the history says that they moved.
void IdentityTest::addingARootMovesWhatTheStoreHeldUnderThePaths() {
    HostFixture fixture;
    const QString gear =
        fixture.WriteDocument(QStringLiteral("designs/Parts/Gear.kpt"), QStringLiteral("Gear"));
    const QString bolt =
        fixture.WriteDocument(QStringLiteral("designs/Bolt.kpt"), QStringLiteral("Bolt"));
    // This folder's name begins with the root's but lies beside it, so a move that compared only
    // the beginning of the text would wrongly take this document along.
    const QString outside =
        fixture.WriteDocument(QStringLiteral("designs-old/Nut.kpt"), QStringLiteral("Nut"));
    const auto anna = fixture.SharedServer(QStringLiteral("anna"));
    // Bolt ends with a version and no holder, so the test sees whether the move takes along
    // documents that nobody holds.
    anna->Open(bolt)->ReserveForWrite(true);
    anna->Open(bolt)->ReleaseReservation();  // version 2
    for (const QString& path : {gear, outside}) {
        anna->Open(path)->ReserveForWrite(true);
    }

    QCOMPARE(AddRoot(fixture.Home(), QStringLiteral("designs"), fixture.Path("designs")),
             QString());
    const auto store = MirrowStore::Open(fixture.Home());
    QCOMPARE(store->Roots().DocumentKey(CanonicalPath(gear)),
             QStringLiteral("designs:Parts/Gear.kpt"));
    QStringList keys;
    // Each entry is key, path shown and holder. The two differ for Gear, which has moved under the
    // root, and are the same canonical path for Nut, which has not.
    for (const ReservationRecord& record : store->Documents().Reservations()) {
        keys << record.stored.key + QLatin1Char(' ') + record.document + QLatin1Char(' ') +
                    record.stored.state.reservedBy;
    }
    // The test does not depend on the order in which the store lists them. Sorted, the absolute
    // path comes first, as "/" is before "d".
    keys.sort();
    QCOMPARE(
        keys,
        QStringList({QStringLiteral("%1 %1 anna").arg(CanonicalPath(outside)),
                     QStringLiteral("designs:Parts/Gear.kpt %1 anna").arg(CanonicalPath(gear))}));
    const auto seen = fixture.SharedServer(QStringLiteral("ben"));
    QCOMPARE(seen->Open(gear)->ReservedBy(), QStringLiteral("anna"));
    // Had its record stayed under the old path, the document would look new here and its version
    // would be lost.
    QCOMPARE(seen->Open(bolt)->ReservedVersion(), 2);

    // Asks for both keys, the new and the old, because the reservation was made under the path and
    // the move came later. Those are the two records expected.
    const QList<HistoryRecord> moves = store->Documents().History(
        {QStringLiteral("designs:Parts/Gear.kpt"), CanonicalPath(gear)}, QDateTime());
    QCOMPARE(moves.size(), 2);
    QCOMPARE(moves.last().change, QStringLiteral("renamed"));
    // The previous key is what ties the record to the history under the path; the holder passes
    // through the move unchanged.
    QCOMPARE(moves.last().previousKey, CanonicalPath(gear));
    QCOMPARE(moves.last().holderAfter, QStringLiteral("anna"));
}

// Anna holds the document under its path, Ben under the share's name that another member's
// machine gives it: adding the root would leave one of them out, so it is refused until one
// of the two reservations is released.
void IdentityTest::twoHoldersOfOneDocumentStopARoot() {
    HostFixture fixture;
    if (!fixture.UsesPostgres()) {
        QSKIP("the share's name and its path meet only where two homes share a database");
    }
    const QString gear =
        fixture.WriteDocument(QStringLiteral("designs/Gear.kpt"), QStringLiteral("Gear"));
    const QString elsewhere = fixture.Path(QStringLiteral("machine-2/designs"));
    WriteBytes(elsewhere + QStringLiteral("/Gear.kpt"), FormatDocumentFile("Gear", {}));
    const auto anna = fixture.SharedServer(QStringLiteral("anna"));
    // This home has no root yet, so her reservation is kept under the canonical path.
    anna->Open(gear)->ReserveForWrite(true);
    // Ben's machine knows the share under the other folder.
    const QString bensHome = fixture.Path(QStringLiteral("ben-home"));
    // Only ben's home gets the root. His reservation below is kept as designs:Gear.kpt, which does
    // not meet anna's in the database, and so both succeed.
    QCOMPARE(AddRoot(bensHome, QStringLiteral("designs"), elsewhere), QString());
    const auto ben = MirrowServer::Create(bensHome);
    ben->ProjectManager().SetActiveProjectFile(anna->ProjectManager().ActiveProjectFile());
    ben->SetSessionUserName(QStringLiteral("ben"));
    ben->Open(elsewhere + QStringLiteral("/Gear.kpt"))->ReserveForWrite(true);
    QCOMPARE(AddRoot(fixture.Home(), QStringLiteral("designs"), fixture.Path("designs")),
             QStringLiteral("The share root \"designs\" cannot be added: \"%1\" is reserved by "
                            "anna under its path and by ben under the share's name. Release one "
                            "of each first (mirrow-admin release PATH --any).")
                 .arg(CanonicalPath(gear)));
    // The refusal leaves nothing half done: the root is not in the list, and both reservations are
    // still there to choose from.
    QCOMPARE(MirrowStore::Open(fixture.Home())->Roots().List().size(), 0);
    // Without the root, this path still means the key that anna holds, so the command ends her
    // reservation and leaves ben's.
    QVERIFY(RunAdmin(fixture.Home(), {QStringLiteral("release"), gear, QStringLiteral("--any")})
                .exitCode == 0);
    QCOMPARE(AddRoot(fixture.Home(), QStringLiteral("designs"), fixture.Path("designs")),
             QString());
    // The same path now leads to designs:Gear.kpt and so to ben, although anna's home has not seen
    // his reservation under it before.
    QCOMPARE(fixture.Server()->Open(gear)->ReservedBy(), QStringLiteral("ben"));
}

// The tables and rows that the first version of the server made, as it made them: the server
// of today opens the store, its reservations keep their holders and versions, and its history
// begins.
void IdentityTest::aStoreOfTheFirstVersionKeepsItsReservations() {
    HostFixture fixture;
    const QString gear =
        fixture.WriteDocument(QStringLiteral("designs/Gear.kpt"), QStringLiteral("Gear"));
    const QString bolt =
        fixture.WriteDocument(QStringLiteral("designs/Bolt.kpt"), QStringLiteral("Bolt"));
    // Run on both kinds of database. The rows use canonical paths, since the server looks a
    // document up by that key and would not find a row under another spelling.
    const QStringList firstVersion = {
        "CREATE TABLE mirrow_schema (product VARCHAR(64) PRIMARY KEY, version INTEGER NOT NULL)",
        "CREATE TABLE mirrow_documents (path TEXT PRIMARY KEY, version INTEGER NOT NULL, "
        "reserved_by TEXT, reserved_at BIGINT)",
        "INSERT INTO mirrow_schema VALUES ('Korvane Mirrow Server', 1)",
        QStringLiteral("INSERT INTO mirrow_documents VALUES ('%1', 3, 'carla', 1700000000000)")
            .arg(CanonicalPath(gear)),
        QStringLiteral("INSERT INTO mirrow_documents VALUES ('%1', 5, NULL, NULL)")
            .arg(CanonicalPath(bolt)),
    };
    // These go into the home's SQLite file alone, also when the documents are in PostgreSQL.
    const QStringList ownTables = {
        "CREATE TABLE mirrow_settings (name VARCHAR(64) PRIMARY KEY, value TEXT NOT NULL)",
        "CREATE TABLE mirrow_projects (position INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE)",
        "INSERT INTO mirrow_settings VALUES ('user_name', 'carla')",
    };
    // Stays null on SQLite, and the rest of the test uses it to tell the two cases apart.
    std::unique_ptr<TestSchema> old;
    if (fixture.UsesPostgres()) {
        old = std::make_unique<TestSchema>(true);
        const TestDatabase database(old->Setting());
        for (const QString& statement : firstVersion) {
            QCOMPARE(database.Exec(statement), QString());
        }
    }
    // Set before the first server or store is opened. On PostgreSQL they then open the old tables
    // and not the schema that the fixture made.
    const ScopedVariable oldStore(kDatabaseVariable, old ? old->Setting() : QStringLiteral(""));
    {
        // The block ends the lives of the connection and the query before removeDatabase, which Qt
        // requires: a connection must not be removed while objects still use it. The folder is
        // made by hand because SQLite creates a file but not the folders above it.
        QDir().mkpath(fixture.Home());
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "first");
        db.setDatabaseName(fixture.Home() + QStringLiteral("/mirrow.db"));
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY(query.exec(QStringLiteral("PRAGMA journal_mode=WAL")));
        for (const QString& statement : ownTables + firstVersion) {
            QVERIFY2(query.exec(statement), qPrintable(statement));
        }
    }
    QSqlDatabase::removeDatabase("first");

    // The first opening of the old store by today's server; the comparisons that follow see what
    // it made of the old rows.
    const auto server = fixture.SharedServer(QStringLiteral("anna"));
    QCOMPARE(server->Open(gear)->ReservedBy(), QStringLiteral("carla"));
    QCOMPARE(server->Open(gear)->ReservedVersion(), 3);
    QCOMPARE(server->Open(bolt)->ReservedVersion(), 5);
    QCOMPARE(ErrorOf([&] { server->Open(gear)->ReserveForWrite(true); }),
             QStringLiteral("\"%1\" is reserved by carla.").arg(gear));
    // Works on PostgreSQL before the upgrade too: the old tables still serve reservations, only
    // without history.
    server->Open(bolt)->ReserveForWrite(true);
    const auto store = MirrowStore::Open(fixture.Home());
    // A team's database keeps no history until its administrator upgrades it.
    QCOMPARE(store->Documents().KeepsHistory(), !old);
    if (old) {
        // Upgraded, and not created anew, is the outcome expected where tables of the first
        // version exist. The server opened before the upgrade stays in use and makes the release
        // below.
        QCOMPARE(StoreAdministration(old->Setting()).CreateSchema().outcome,
                 StoreAdministration::SchemaOutcome::Upgraded);
        QVERIFY(MirrowStore::Open(fixture.Home())->Documents().KeepsHistory());
    }
    server->Open(bolt)->ReleaseReservation();
    const auto history = MirrowStore::Open(fixture.Home())->Documents().History({}, QDateTime());
    // An empty history fails this comparison and returns, so the next line does not call last() on
    // an empty list.
    QCOMPARE(history.isEmpty() ? QString() : history.last().change, QStringLiteral("released"));
    // Reserving a document that has a version keeps it and releasing adds one: Bolt goes from 5,
    // reserved at 5, to 6.
    QCOMPARE(history.last().versionAfter, std::optional<qint64>(6));
    // Read once more at the end, as the upgrade must leave the old holder in place too.
    QCOMPARE(server->Open(gear)->ReservedBy(), QStringLiteral("carla"));
}

// Runs with a core application and no GUI, so the tests need no display.
QTEST_GUILESS_MAIN(IdentityTest)
#include "tst_identity.moc"
