/*
 * Puts a notice on the desktop through a chain of asynchronous D-Bus calls. Show asks the service
 * for its capabilities, that reply leads to Notify, and the reply to Notify settles whether the
 * notice went or falls back to the tray icon. A notice whose replies arrive ends in one Shown
 * signal that names the way taken. The replies come through the event loop, so the caller has to
 * return to it.
 */
#include "DesktopNotices.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QVariantMap>

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
// The service's own default of how long a notice shows.
constexpr int kServiceTimeout = -1;

// A service that runs, or that the bus starts when it is called.
bool ServiceThere(const QDBusConnection& bus) {
    // A session bus that is not connected has no interface to ask and counts as having no service.
    const QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
    if (!names) {
        return false;
    }
    // A failed query gives false here, so it goes on to the second question. Both queries wait for
    // the bus itself, not for the notification service.
    if (names->isServiceRegistered(kService).value()) {
        return true;
    }
    const QDBusReply<QStringList> activatable = names->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(kService);
}
}  // namespace

DesktopNotices::DesktopNotices(QObject* parent) : QObject(parent) {}

DesktopNotices::~DesktopNotices() = default;

void DesktopNotices::Show(const QString& title, const QString& text) {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!ServiceThere(bus)) {
        ShowInTray(title, text);
        return;
    }
    // A service that takes markup in the body is given the text escaped, so that a name such
    // as "<b>x</b>.kpt" shows as it is.
    const QDBusMessage capabilities = QDBusMessage::createMethodCall(
        kService, kPath, kService, QStringLiteral("GetCapabilities"));
    // Show has returned by the time the reply comes, so the lambda holds its own copies of both
    // strings.
    Answered(bus.asyncCall(capabilities), [this, title, text](const QDBusMessage& reply) {
        // An error reply, or one without arguments, leaves this false, and the text then goes out
        // unescaped.
        const bool markup =
            reply.type() == QDBusMessage::ReplyMessage &&
            reply.arguments().value(0).toStringList().contains(QStringLiteral("body-markup"));
        // The plain text travels along with the body, because the tray and the Shown signal take
        // it without escapes.
        Notify(title, markup ? text.toHtmlEscaped() : text, text);
    });
}

void DesktopNotices::Notify(const QString& title, const QString& body, const QString& text) {
    QDBusMessage notify =
        QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    // The order and exact types of the arguments make up the call's signature, so the 0 has to be
    // a uint; it means that no earlier notice is replaced. The empty list and map stand for no
    // actions and no hints.
    notify << QApplication::applicationDisplayName() << uint(0)
           << QStringLiteral("dialog-information") << title << body << QStringList()
           << QVariantMap() << kServiceTimeout;
    Answered(QDBusConnection::sessionBus().asyncCall(notify),
             [this, title, text](const QDBusMessage& reply) {
                 if (reply.type() == QDBusMessage::ReplyMessage) {
                     emit Shown(Way::NotificationService, title, text);
                 } else {
                     ShowInTray(title, text);
                 }
             });
}

void DesktopNotices::Answered(const QDBusPendingCall& call,
                              const std::function<void(const QDBusMessage&)>& then) {
    // As a child of this object the watcher goes when the object does, so a late answer cannot run
    // `then` on a destroyed object.
    auto* watcher = new QDBusPendingCallWatcher(call, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [then](QDBusPendingCallWatcher* answered) {
                // The watcher is still sending its signal here, so it is deleted later and its
                // reply can be read on the next line.
                answered->deleteLater();
                then(answered->reply());
            });
}

void DesktopNotices::ShowInTray(const QString& title, const QString& text) {
    // Made at the first notice that needs it and used again for later ones.
    if (!tray_) {
        tray_ = new QSystemTrayIcon(
            QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation), this);
    }
    tray_->show();
    tray_->showMessage(title, text, QSystemTrayIcon::Information);
    emit Shown(Way::TrayIcon, title, text);
}
