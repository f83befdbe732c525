// inflate.cc -- placeholder until the deflate decoder lands.
#include "engine/inflate.h"
int Inflate() { return 6; }
