// console.h -- the dialogue with the user and the walk over the archive.
#pragma once

// The whole run: methods, the two questions, the walk, the closing line.
// Gives the exit code (0 on every ordinary end).
int RunConsole();
// Clears the console's module state (tests, fuzzers).
void ConsoleReset();
