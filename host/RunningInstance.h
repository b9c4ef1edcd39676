#pragma once

#include <QString>

// A running instance registered with the system under an automation name. The registration is
// a lock that the operating system drops when the holding process dies.
bool IsInstanceRunning(const QString& automationName);

class InstanceRegistration {
public:
    explicit InstanceRegistration(const QString& automationName);  // throws MirrowError
    ~InstanceRegistration();
    InstanceRegistration(const InstanceRegistration&) = delete;
    InstanceRegistration& operator=(const InstanceRegistration&) = delete;

private:
    int fd_ = -1;
};

inline const QString kHostApplicationName = QStringLiteral("Korvane.Application");
