// directory.cc -- end-record search, directory load and entry parsing. (First cut.)
#include "directory/directory.h"

int OpenDirectory(const char*, DirectoryCursor*) { return kDirUnreadable; }
int NextEntry(DirectoryCursor*) { return kDirEnd; }
void CloseDirectory(DirectoryCursor*) {}
int ParseCentralEntry(DirectoryCursor*) { return kDirEnd; }
