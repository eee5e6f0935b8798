#pragma once

// The one symbol the window's module exports, and how the program finds it.

#define CORVELLIAN_WINDOW_EXPORT __attribute__((visibility("default")))

// The module's file name, beside the program in a build tree, in the resources directory's
// modules/ once installed.
inline constexpr const char *kWindowModule = "corvellian-updater-window.so";
inline constexpr const char *kWindowEntry = "corvellian_window_main";

// Runs the window until it is closed: argc/argv as main got them, the program's version.
using WindowMain = int (*)(int argc, char **argv, const char *version);
