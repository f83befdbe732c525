// platform_internal.h -- the slot table shared by the platform's own files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

enum class SlotKind { Free, HostRead, HostCreated, MemoryIn, MemoryOut };

struct FileSlot {
  SlotKind kind = SlotKind::Free;
  int fd = -1;                 // host descriptor; -1 once closed
  uint8_t mode = 0;            // open-mode byte of a read slot
  dev_t dev = 0;               // identity of a read slot's file (sharing)
  ino_t ino = 0;
  std::string target;          // created slot: the name it will take
  std::string temp;            // created slot: the temporary file written
  // In-memory files.
  const uint8_t* memIn = nullptr;
  uint8_t* memOut = nullptr;
  size_t memSize = 0;
  size_t memPos = 0;
  size_t* memWritten = nullptr;
};

constexpr int kMaxSlots = 16;
extern FileSlot g_slots[kMaxSlots];

void SetIoError(int code);
FileSlot* SlotOf(FileHandle file);
FileHandle TakeSlot(SlotKind kind);
void ReleaseSlot(FileHandle file);

// Host side of the slot operations (hostfiles.cc).
size_t HostRead(FileSlot* s, void* buffer, size_t n);
size_t HostWrite(FileSlot* s, const void* buffer, size_t n);
void HostSeek(FileSlot* s, uint64_t offset);
uint64_t HostLength(FileSlot* s);
