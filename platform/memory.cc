// memory.cc -- the engine's blocks of memory; running out is fatal.
#include <cstdlib>

#include "platform/platform.h"
#include "platform/platform_internal.h"

void* AllocBlock(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) RuntimeError(kIoOutOfMemory, "AllocBlock");
  return p;
}

void FreeBlock(void* block, size_t) { std::free(block); }
