// console.cc -- the dialogue, the walk and every message. (First cut.)
#include "console/console.h"

int RunConsole() { return 0; }
void ConsoleReset() {}
