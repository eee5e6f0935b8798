/*
 * Maps the typed end and cause of an update run to a result name, an exit status and, for a run
 * stopped in update mode, a follow-up text. All three come from the same table row, so they agree
 * with each other. Devices that never got as far as a run are named from their exit status
 * instead, and several statuses are folded into one by rank.
 */
#include "RunResults.h"

#include <optional>

namespace cli {

namespace {

// A row with a cause must stand before the row of the same end without one, which would take it
// first: InBootloader with Stopped is found ahead of plain InBootloader.
struct EndRow {
    RunEnd end;
    std::optional<RunCause> cause; // none: any cause not matched by an earlier row
    const char *result;
    ExitCode code;
    const char *followUp; // %1: where the device is, %2: its --port value
};

// First match wins.
constexpr EndRow kEnds[] = {
    { RunEnd::Verified, std::nullopt, "verified", Ok, nullptr },
    { RunEnd::OtherVersion, std::nullopt, "not-verified", UpdateFailed, nullptr },
    { RunEnd::NotBack, std::nullopt, "not-verified", UpdateFailed, nullptr },
    { RunEnd::Unverified, std::nullopt, "unverified", UpdateFailed, nullptr },
    { RunEnd::Stopped, std::nullopt, "stopped", Interrupted, nullptr },
    { RunEnd::InBootloader, RunCause::Stopped, "stopped-in-update-mode", StoppedInUpdateMode,
        "The device at %1 is in update mode. Run \"corvellian-updater update --port %2\" to finish the "
        "update." },
    { RunEnd::InBootloader, std::nullopt, "failed", UpdateFailed, nullptr },
    { RunEnd::Failed, RunCause::ToolMissing, "tool-missing", ToolMissing, nullptr },
    { RunEnd::Failed, RunCause::ImageRefused, "image-refused", UpdateFailed, nullptr },
    { RunEnd::Failed, RunCause::Download, "store-problem", StoreProblem, nullptr },
    { RunEnd::Failed, RunCause::NoDevice, "no-device", NoDevice, nullptr },
    { RunEnd::Failed, RunCause::NotListed, "not-listed", NotListed, nullptr },
    { RunEnd::Failed, RunCause::NoRelease, "not-listed", NotListed, nullptr },
    { RunEnd::Failed, RunCause::Busy, "busy", UpdateFailed, nullptr },
    { RunEnd::Failed, std::nullopt, "failed", UpdateFailed, nullptr },
    { RunEnd::None, std::nullopt, "failed", UpdateFailed, nullptr },
};

const EndRow &rowOf(const RunOutcome &o)
{
    for (const EndRow &row : kEnds) {
        if (row.end == o.end && (!row.cause || *row.cause == o.cause))
            return row;
    }
    // Reached when no row has this end, so the table's last row has to remain a general failure.
    return kEnds[std::size(kEnds) - 1];
}

} // namespace

RunResult resultOf(const RunOutcome &outcome)
{
    const EndRow &row = rowOf(outcome);
    return { QString::fromLatin1(row.result), row.code };
}

QString followUp(const RunOutcome &outcome, const QString &where, const QString &port)
{
    const EndRow &row = rowOf(outcome);
    return row.followUp ? QString::fromLatin1(row.followUp).arg(where, port) : QString();
}

// Meant for codes other than Ok, which would read as "failed" through the default.
QString resultOfCode(int code)
{
    switch (code) {
    case NoDevice:
        return QStringLiteral("no-device");
    case StoreProblem:
        return QStringLiteral("store-problem");
    case ToolMissing:
        return QStringLiteral("tool-missing");
    case Interrupted:
        return QStringLiteral("stopped");
    case NotListed:
        return QStringLiteral("not-listed");
    case Usage:
        return QStringLiteral("skipped");
    default:
        return QStringLiteral("failed");
    }
}

// Goes by rank, not by numeric value: NoDevice together with Interrupted gives Interrupted, and an
// empty list gives Ok.
int worstOf(const QList<int> &codes)
{
    for (int c : { int(UpdateFailed), int(StoppedInUpdateMode), int(Interrupted), int(ToolMissing),
             int(StoreProblem), int(NotListed), int(NoDevice), int(Usage) }) {
        if (codes.contains(c))
            return c;
    }
    return Ok;
}

} // namespace cli
