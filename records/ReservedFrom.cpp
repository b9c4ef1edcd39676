#include "ReservedFrom.h"

#include <QHash>
#include <QMutex>
#include <QStringList>
#include <limits>

namespace {
struct HostTexts {
    QMutex mutex;
    QStringList texts{QString()};  // 0 is the unknown host
    QHash<QString, quint16> ids;
};

HostTexts& Hosts() {
    static HostTexts hosts;
    return hosts;
}
}  // namespace

ReservedFrom::ReservedFrom(const QString& host) {
    if (host.isEmpty()) {
        return;
    }
    HostTexts& hosts = Hosts();
    const QMutexLocker locked(&hosts.mutex);
    if (const auto known = hosts.ids.constFind(host); known != hosts.ids.cend()) {
        id_ = known.value();
    } else if (hosts.texts.size() <= std::numeric_limits<quint16>::max()) {
        id_ = static_cast<quint16>(hosts.texts.size());
        hosts.texts.append(QString(host.constData(), host.size()));
        hosts.ids.insert(hosts.texts.back(), id_);
    }
}

QString ReservedFrom::Text() const {
    HostTexts& hosts = Hosts();
    const QMutexLocker locked(&hosts.mutex);
    return hosts.texts.at(id_);
}
