// files.cc -- file slots: host files, and in-memory files for tests and fuzzers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/platform_internal.h"

FileSlot g_slots[kMaxSlots];
int g_lastIoError = 0;

int LastIoError() {
  int code = g_lastIoError;
  g_lastIoError = 0;
  return code;
}

void SetIoError(int code) { g_lastIoError = code; }

FileSlot* SlotOf(FileHandle file) {
  if (file < 0 || file >= kMaxSlots || g_slots[file].kind == SlotKind::Free) return nullptr;
  return &g_slots[file];
}

FileHandle TakeSlot(SlotKind kind) {
  for (int i = 0; i < kMaxSlots; i++) {
    if (g_slots[i].kind == SlotKind::Free) {
      g_slots[i] = FileSlot{};
      g_slots[i].kind = kind;
      return i;
    }
  }
  SetIoError(kIoTooManyOpen);
  return kNoFile;
}

void ReleaseSlot(FileHandle file) {
  if (file >= 0 && file < kMaxSlots) g_slots[file] = FileSlot{};
}

FileHandle OpenMemoryInput(const uint8_t* data, size_t size) {
  FileHandle h = TakeSlot(SlotKind::MemoryIn);
  if (h == kNoFile) return h;
  g_slots[h].memIn = data;
  g_slots[h].memSize = size;
  return h;
}

FileHandle OpenMemoryOutput(uint8_t* buffer, size_t capacity, size_t* written) {
  FileHandle h = TakeSlot(SlotKind::MemoryOut);
  if (h == kNoFile) return h;
  g_slots[h].memOut = buffer;
  g_slots[h].memSize = capacity;
  g_slots[h].memWritten = written;
  *written = 0;
  return h;
}

size_t ReadBlock(FileHandle file, void* buffer, size_t n) {
  FileSlot* s = SlotOf(file);
  if (s == nullptr) {
    SetIoError(kIoReadFault);
    return 0;
  }
  if (s->kind == SlotKind::MemoryIn) {
    size_t left = s->memPos < s->memSize ? s->memSize - s->memPos : 0;
    size_t count = n < left ? n : left;
    // An empty input may have no bytes at all (a null pointer): copy nothing then.
    if (count > 0) std::memcpy(buffer, s->memIn + s->memPos, count);
    s->memPos += count;
    return count;
  }
  return HostRead(s, buffer, n);
}

size_t WriteBlock(FileHandle file, const void* buffer, size_t n) {
  FileSlot* s = SlotOf(file);
  if (s == nullptr) {
    SetIoError(kIoWriteFault);
    return 0;
  }
  if (s->kind == SlotKind::MemoryOut) {
    size_t room = s->memSize - *s->memWritten;
    size_t count = n < room ? n : room;
    if (count > 0) std::memcpy(s->memOut + *s->memWritten, buffer, count);
    *s->memWritten += count;
    if (count < n) SetIoError(kIoWriteFault);
    return count;
  }
  return HostWrite(s, buffer, n);
}

void SeekAbsolute(FileHandle file, uint64_t offset) {
  FileSlot* s = SlotOf(file);
  if (s == nullptr) {
    SetIoError(kIoReadFault);
    return;
  }
  if (s->kind == SlotKind::MemoryIn || s->kind == SlotKind::MemoryOut) {
    s->memPos = offset;
    return;
  }
  HostSeek(s, offset);
}

uint64_t FileLength(FileHandle file) {
  FileSlot* s = SlotOf(file);
  if (s == nullptr) {
    SetIoError(kIoReadFault);
    return 0;
  }
  if (s->kind == SlotKind::MemoryIn) return s->memSize;
  if (s->kind == SlotKind::MemoryOut) return *s->memWritten;
  return HostLength(s);
}
