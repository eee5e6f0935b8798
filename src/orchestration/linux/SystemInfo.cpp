/*
 * Asks uname for the machine's hardware name, empty on failure.
 */
#include "SystemInfo.h"

#include <sys/utsname.h>

QString unameMachine()
{
    utsname info {};
    if (uname(&info) != 0)
        return {};
    return QString::fromLocal8Bit(info.machine);
}
