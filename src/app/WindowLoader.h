#pragma once

// Opens the window: loads its module (and with it the window system's libraries) only now.
namespace windowloader {

// The window's exit status, or 1 with a line on standard error when the module cannot be loaded.
int run(int argc, char **argv, const char *version);

} // namespace windowloader
