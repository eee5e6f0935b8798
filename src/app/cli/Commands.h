#pragma once

// The commands, one file each. Each returns the exit status (ExitCodes.h) and writes its own
// output, with --json exactly one document.

#include "CommandContext.h"

class DeviceSession;

namespace cli {

int listCommand(CommandContext &context);
int checkCommand(CommandContext &context);
int updateCommand(CommandContext &context);
int historyCommand(CommandContext &context);
// --dev: asks the developer password and turns developer mode on.
int devModeCommand(CommandContext &context);

// check and update: the one device the options point at, or the exit status that ends the command.
struct Chosen {
    QList<FoundDevice> devices;
    int code = Ok;
};
Chosen chooseDevices(CommandContext &context);

// check and update: waits for the session's device and its first check (or, with `listing`
// false, only its identity). Ok, or the exit status that ends this device's run.
int awaitDevice(CommandContext &context, DeviceSession &session, const FoundDevice &device, bool listing);

// The device as its session last saw it (serial and version read anew).
FoundDevice refreshed(const FoundDevice &device, const DeviceSession &session, bool accessDenied);

} // namespace cli
