#pragma once

// One table from how an update run ended to what the command line says of it: the documented
// `result` name, the exit status, and what the terminal adds (docs/cli.md). Nothing here reads
// a message line.

#include "ExitCodes.h"
#include "UpdateRun.h"

#include <QString>

namespace cli {

struct RunResult {
    QString name; // the `result` field
    int code = Ok; // the exit status
};

RunResult resultOf(const RunOutcome &outcome);

// The `result` of a device whose run ended before an update run started, by its exit status.
QString resultOfCode(int code);

// The terminal's notice after a run that left something for the user to do; empty when none.
// `where` is "port 1-3" or the node; `port` is what --port takes for the device.
QString followUp(const RunOutcome &outcome, const QString &where, const QString &port);

// The overall status of several devices' runs: a failure wins over everything else.
int worstOf(const QList<int> &codes);

} // namespace cli
