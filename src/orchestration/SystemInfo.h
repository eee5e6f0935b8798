#pragma once

#include <QString>
#include <functional>

// The machine field of the system identification (uname -m), e.g. "x86_64" or "arm64".
QString unameMachine();

// Paths of the Rosetta tools and the source of the machine name; injectable so the Apple-silicon
// branch can be exercised on any machine.
struct SystemTools {
    std::function<QString()> machineName = unameMachine;
    QString arch = QStringLiteral("/usr/bin/arch");
    QString uname = QStringLiteral("/usr/bin/uname");
    QString softwareupdate = QStringLiteral("/usr/sbin/softwareupdate");
};
