// unshrink.cc -- placeholder until the shrink decoder lands.
#include "engine/unshrink.h"
int Unshrink() { return 6; }
