#pragma once

#include "CliOptions.h"

namespace cli {

class Console;

// `publish`: checks the image's signature as every updater will, then puts the image (metadata,
// SHA-256 checksum) and its signature into the store. Returns the exit status.
int publishCommand(const Options &options, Console &console);

} // namespace cli
