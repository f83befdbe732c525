// fuzz_support.h -- what the fuzz targets share: a clean module state for each
// input, and the comparison of two decoder runs (DecodeInto, the tests'
// harness, runs one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <dirent.h>
#include <unistd.h>

#include "console/console.h"
#include "engine/extract.h"
#include "engine/streams.h"
#include "platform/platform.h"
#include "support/decode_harness.h"

// Every module back to its start, so no input sees what the last one left.
inline void FuzzResetModules() {
  ConsoleReset();
  EngineReset(TestEngine());
  PlatformReset();
}

// Stops the run with a message libFuzzer reports as a crash, input saved.
[[noreturn]] inline void FuzzFail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// The bytes of two runs agree.
inline bool FuzzSameRun(const DecodeRun& a, const uint8_t* aOut, const DecodeRun& b,
                        const uint8_t* bOut) {
  if (a.result != b.result || a.written != b.written || a.crc != b.crc) return false;
  for (size_t i = 0; i < a.written; i++)
    if (aOut[i] != bOut[i]) return false;
  return true;
}

// Where a decoder left the input streams: a fast loop must hand back exactly
// what the careful loop would have left.
struct FuzzStreamState {
  uint32_t bitBuffer;
  uint64_t compressedRead;
  int16_t inputPos, inputLast;
  uint8_t bitCount;
  bool exhausted;
  bool operator==(const FuzzStreamState&) const = default;
};

inline FuzzStreamState FuzzCaptureStreams() {
  return {TestEngine().BitBuffer, TestEngine().CompressedRead, TestEngine().InputPos, TestEngine().InputLast, TestEngine().BitCount, TestEngine().InputExhausted};
}

// Open descriptors of this process and what each names.
inline std::map<int, std::string> FuzzOpenDescriptors() {
  std::map<int, std::string> out;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) FuzzFail("cannot list /proc/self/fd");
  int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    out[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  }
  closedir(d);
  return out;
}

// Fails unless `after` holds what `before` held and at most one more
// descriptor, on `archive` (absolute path): the platform keeps the last closed
// archive open for its next opening; anything else is a leak.
inline void FuzzCheckDescriptors(const std::map<int, std::string>& before,
                                 const std::map<int, std::string>& after, const std::string& archive) {
  int extra = 0;
  for (const auto& [fd, name] : after) {
    auto it = before.find(fd);
    if (it != before.end() && it->second == name) continue;
    if (name != archive || ++extra > 1) FuzzFail("a descriptor was left open");
  }
  for (const auto& [fd, name] : before) {
    if (after.count(fd) == 0) FuzzFail("a descriptor of the harness was closed");
  }
}
