// update.exe: the Korvex updater.
#include "cmd/updater/updater.h"
#include "platform/env.h"

int main(int argc, char** argv) { return updater::Run(platform::CommandLineArgs(argc, argv)); }
