#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QDBusMessage;
class QDBusPendingCall;
class QSystemTrayIcon;

// Notices on the desktop: through the freedesktop notification service on the session bus
// (org.freedesktop.Notifications), or, where no such service runs or it refuses the notice, as
// the message of a tray icon.
class DesktopNotices : public QObject {
    Q_OBJECT
public:
    enum class Way { NotificationService, TrayIcon };
    Q_ENUM(Way)

    explicit DesktopNotices(QObject* parent = nullptr);
    ~DesktopNotices() override;

    // Sent on its way without waiting for the service's answer.
    void Show(const QString& title, const QString& text);

signals:
    // The notice went, the way it went.
    void Shown(DesktopNotices::Way way, const QString& title, const QString& text);

private:
    // `body` is `text` as the service takes it.
    void Notify(const QString& title, const QString& body, const QString& text);
    // Runs `then` with the answer once it is there.
    void Answered(const QDBusPendingCall& call,
                  const std::function<void(const QDBusMessage&)>& then);
    void ShowInTray(const QString& title, const QString& text);

    QSystemTrayIcon* tray_ = nullptr;
};
