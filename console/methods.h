// methods.h -- the ZIP methods the console names: each method's name (the
// banner, "Format NAME not supported!") and the verb of its entry line.
#pragma once

#include <cstdint>

struct MethodWords {
  uint16_t Number;   // the method number of the local and central headers
  const char* Name;
  const char* Verb;
};

// The methods numbered 0 to 8 are always named, decoded or not; a method
// above 8 is named only where this build decodes it, and is otherwise an
// unknown method ("unpacking", "Unknown pack method N!"). Ascending.
inline constexpr MethodWords kMethodWords[] = {
    {0, "stored", "copying"},
    {1, "shrunk", "unshrinking"},
    {2, "reduced 1", "unreducing 1"},
    {3, "reduced 2", "unreducing 2"},
    {4, "reduced 3", "unreducing 3"},
    {5, "reduced 4", "unreducing 4"},
    {6, "imploded", "exploding"},
    {7, "tokenized", "un-tokenizing"},
    {8, "deflated", "inflating"},
    {9, "deflate64", "inflating"},
    {12, "bzip2", "decoding"},
    {14, "lzma", "decoding"},
    {93, "zstd", "decoding"},
    {95, "xz", "decoding"},
};
inline constexpr uint16_t kLastAlwaysNamed = 8;
inline constexpr const char* kUnknownMethodVerb = "unpacking";
