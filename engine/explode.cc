// explode.cc -- placeholder until the implode decoder lands.
#include "engine/explode.h"
int ExplodeDistanceWidth = 7;
int Explode() { return 6; }
