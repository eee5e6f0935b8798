#pragma once

// The command line's exit statuses; the man page and --help list the same numbers.
namespace cli {

enum ExitCode : int {
    Ok = 0, // done, or already up to date
    UpdateFailed = 1, // the update failed or its result could not be verified
    Usage = 2, // bad command line, refused confirmation, wrong password
    NoDevice = 3, // no device of ours (or not the one asked for)
    StoreProblem = 4, // the store could not be reached or refused us
    ToolMissing = 5, // the flashing tool is missing or does not run
    NotListed = 6, // the firmware asked for (or any release) is not listed for the device
    StoppedInUpdateMode = 7, // stopped (Ctrl+C) after the device entered update mode: it is still there
    Interrupted = 130, // stopped with Ctrl+C before the device was changed
};

} // namespace cli
