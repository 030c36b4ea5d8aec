// The launcher: applies a pending updater swap, then starts the installed application,
// or the updater with --bootstrap when no application can be started.
#pragma once

namespace launcher {

// Runs the launcher; returns the exit status. Arguments are ignored.
int Run();

}  // namespace launcher
