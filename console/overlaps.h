// overlaps.h -- the archive bytes taken by the entries of a walk, so that no
// byte of the archive is extracted for two entries. TakeRange is the
// engine's range check while the console walks the directory.
#pragma once

#include <cstdint>

// Takes the half-open range [start, end) and gives true, or gives false and
// takes nothing when it shares a byte with a range taken before; *shared is
// then the first such byte (when `shared` is not null). Ranges that only
// touch do not overlap. O(log n) in the ranges taken.
bool TakeRange(uint64_t start, uint64_t end, uint64_t* shared = nullptr);

// Forgets every range taken (a new run; tests, fuzzers).
void ForgetRanges();
