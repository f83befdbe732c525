// console.h -- the dialogue with the user and the walk over the archive.
#pragma once

// The whole run: methods, the two questions, the walk, the closing line.
// Gives the exit status the lines call for, the highest that applies: 0 every
// entry Ok (or none), 1 entries skipped, 2 an entry failed or the directory is
// damaged, 3 the archive or its directory could not be read, 4 the user
// stopped the walk.
int RunConsole();
// Clears the console's module state (tests, fuzzers).
void ConsoleReset();
