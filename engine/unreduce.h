// unreduce.h -- decoder for methods 2 to 5 (reduce with compression factors
// 1 to 4): follower sets, then a DLE-escaped expansion of copies over a window
// of up to 4 KiB. One loop, checked at every step; no fast loop.
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "engine/results.h"

// The escape byte of the expansion stage.
constexpr uint8_t kReduceDle = 144;
// A follower set holds at most this many bytes (its count is a 6-bit field).
constexpr int kReduceMaxFollowers = 32;
// The farthest distance of factor f is 2^f * 256: 4096 for f = 4.
constexpr uint32_t kReduceMaxDistance = 4096;

// The follower sets of the entry in hand (a block the Engine owns, taken at
// the first reduced entry and kept until EngineReset).
struct UnreduceTables {
  uint8_t Count[256];                           // n(j), 0..32
  uint8_t IndexBits[256];                       // B(n(j)): bits of an index into S(j)
  uint8_t Followers[256][kReduceMaxFollowers];  // S(j)[0 .. n(j) - 1]
};

// kFactor 1..4 (methods 2..5). Stops exactly at UncompressedSize, also in
// the middle of a copy. kExtractOk, kExtractWriteError (a flush failed),
// kExtractReadError (the input ran out first), kExtractBadData (a follower
// set of more than 32 bytes, an index past its set), kExtractAborted,
// kExtractUnsupported (the size is unknown: a data descriptor).
template <int kFactor>
int Unreduce(Engine& e);
// Gives back the follower sets' block (EngineReset calls it).
void UnreduceReset(Engine& e);
