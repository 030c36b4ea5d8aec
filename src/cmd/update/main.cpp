// update.exe: the Korvex updater.
#include "cmd/update/update.h"
#include "platform/env.h"

int main(int argc, char** argv) { return update::Run(platform::CommandLineArgs(argc, argv)); }
