#include "RunningInstance.h"

#include "FileNames.h"
#include "MirrowServer.h"
#include "PrivateFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <QFile>
#include <QRegularExpression>
#include <cerrno>

namespace {

// $XDG_RUNTIME_DIR/korvane when the session has one, else the server's home folder.
QString RegistrationFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        return runtime + QStringLiteral("/korvane");
    }
    return MirrowServer::DefaultHomeFolder();
}

// The automation name becomes a plain file name: anything but letters, digits, '.', '-' and
// '_' is replaced, so no name can point outside the folder.
QString LockFile(const QString& automationName) {
    QString name = automationName;
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
    return RegistrationFolder() + QLatin1Char('/') + name + QStringLiteral(".instance-lock");
}

}  // namespace

// Only the lock counts, never the file: a file left by a process that died is free again.
bool IsInstanceRunning(const QString& automationName) {
    const int fd = ::open(FsEncodeName(LockFile(automationName)).constData(),
                          O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

InstanceRegistration::InstanceRegistration(const QString& automationName) {
    const QString folder = RegistrationFolder();
    const QString file = LockFile(automationName);
    // Without a runtime folder this is the server's home, which may not exist yet.
    CreatePrivateFolder(
        folder, QStringLiteral("\"%1\" cannot be registered: the folder").arg(automationName));
    fd_ = ::open(FsEncodeName(file).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd_ < 0) {
        throw MirrowError(QStringLiteral("\"%1\" cannot be registered: %2: %3.")
                              .arg(automationName, file, SystemReason(errno)));
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw MirrowError(
            error == EWOULDBLOCK
                ? QStringLiteral("\"%1\" is already registered by another running program.")
                      .arg(automationName)
                : QStringLiteral("\"%1\" cannot be registered: %2.")
                      .arg(automationName, SystemReason(error)));
    }
    // The holder's process id, for a person looking at the file; the lookup ignores it.
    const QByteArray pid = QByteArray::number(::getpid()) + '\n';
    [[maybe_unused]] const bool written =
        ::ftruncate(fd_, 0) == 0 && ::write(fd_, pid.constData(), pid.size()) == pid.size();
}

// The file stays: removing it could let a process that has it open take a lock on a file
// nobody else can find.
InstanceRegistration::~InstanceRegistration() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}
