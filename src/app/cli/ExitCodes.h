#pragma once

#include <QString>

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
    SignatureRefused = 8, // the image is not signed by a trusted key for what it claims to be; not flashed
    Interrupted = 130, // stopped with Ctrl+C before the device was changed
};

// The statuses as --help lists them, the top-level help and each command's alike.
inline QString exitStatusHelp()
{
    return QStringLiteral("\nExit status:\n"
                          "  0    done, or already up to date\n"
                          "  1    the update failed or could not be verified\n"
                          "  2    bad command line, confirmation refused, or wrong developer password\n"
                          "  3    no device connected (or not the one given with --port)\n"
                          "  4    the firmware store could not be reached or refused access\n"
                          "  5    the flashing tool (nrfutil) is missing or does not run\n"
                          "  6    the firmware asked for (or any release) is not listed for the device\n"
                          "  7    stopped with Ctrl+C after the device entered update mode: run the\n"
                          "       update again to finish it\n"
                          "  8    the image's signature was refused (not made with a trusted key, or not\n"
                          "       for this image); the device was not changed\n"
                          "  130  stopped with Ctrl+C before the device was changed\n");
}

} // namespace cli
