// launcher.exe: what the user starts.
#include "cmd/launcher/launcher.h"

int main() { return launcher::Run(); }
