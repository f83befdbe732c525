// files.cc -- file slots: host files, and in-memory files for tests and fuzzers.
#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/platform_internal.h"

FileSlot g_slots[kMaxSlots];
// The last failure's code and the errno behind it; each thread reads its own.
thread_local IoStatus g_lastIo;

namespace {

// The read slots' read-ahead blocks: a few, since the engine and the
// directory read the archive at once.
constexpr int kAheadBlocks = 4;
uint8_t g_aheadBlock[kAheadBlocks][kReadAheadSize];
bool g_aheadTaken[kAheadBlocks];

int TakeAheadBlock() {
  for (int i = 0; i < kAheadBlocks; i++) {
    if (!g_aheadTaken[i]) {
      g_aheadTaken[i] = true;
      return i;
    }
  }
  return -1;
}

size_t PositionedRead(FileSlot* s, uint8_t* out, size_t n) {
  if (s->ahead < 0) {
    s->ahead = TakeAheadBlock();
    s->readAhead = ReadAhead{};
    if (s->ahead >= 0) s->readAhead.block = g_aheadBlock[s->ahead];
  }
  return ReadThrough(s->readAhead, s->fd, &s->pos, out, n);
}

struct ParkedRead {
  int fd = -1;
  bool blockValid = false;  // the block may be read again (see ParkRead)
  std::string path;
  struct stat identity {};
  int ahead = -1;
  ReadAhead readAhead;
};
ParkedRead g_parked;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

void ReleaseReadAhead(FileSlot* s) {
  if (s->ahead >= 0) g_aheadTaken[s->ahead] = false;
  s->ahead = -1;
}

void DropParkedRead() {
  if (g_parked.fd >= 0) close(g_parked.fd);
  if (g_parked.ahead >= 0) g_aheadTaken[g_parked.ahead] = false;
  g_parked = ParkedRead{};
}

void ParkRead(FileSlot* s) {
  DropParkedRead();
  g_parked.fd = s->fd;
  g_parked.path = s->readPath;
  g_parked.identity = s->identity;
  g_parked.ahead = s->ahead;
  g_parked.readAhead = s->readAhead;
  // The block stays valid for a file unchanged since, which its time stamps
  // show only once they are older than the clock's granularity: a write in
  // the same tick would leave them as they are.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const struct stat& id = s->identity;
  const time_t newest = id.st_mtim.tv_sec > id.st_ctim.tv_sec ? id.st_mtim.tv_sec : id.st_ctim.tv_sec;
  g_parked.blockValid = now.tv_sec - newest >= 2;
  s->fd = -1;
  s->ahead = -1;
}

int TakeParkedRead(const std::string& path, struct stat* st, FileSlot* s) {
  if (g_parked.fd < 0) return -1;
  struct stat now;
  if (g_parked.path != path || stat(path.c_str(), &now) != 0 || now.st_dev != g_parked.identity.st_dev ||
      now.st_ino != g_parked.identity.st_ino) {
    DropParkedRead();
    return -1;
  }
  // The same file: its descriptor reads what a new one would.
  const int fd = g_parked.fd;
  *st = now;
  s->ahead = g_parked.ahead;
  s->readAhead = ReadAhead{g_parked.readAhead.block, 0, 0, 0};
  if (g_parked.blockValid && SameFile(now, g_parked.identity)) s->readAhead = g_parked.readAhead;
  g_parked = ParkedRead{};
  return fd;
}

int LastIoError() { return TakeIoStatus().Code; }

IoStatus TakeIoStatus() {
  const IoStatus status = g_lastIo;
  g_lastIo = IoStatus{};
  return status;
}

void SetIoError(int code, int sysErrno) { g_lastIo = IoStatus{code, code == kIoOk ? 0 : sysErrno}; }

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
  if (file < 0 || file >= kMaxSlots) return;
  if (g_slots[file].ahead >= 0) g_aheadTaken[g_slots[file].ahead] = false;
  g_slots[file] = FileSlot{};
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
  if (s->positioned) return PositionedRead(s, static_cast<uint8_t*>(buffer), n);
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
  if (s->positioned) {
    // As lseek: any offset the host can hold; reads past the end give 0 bytes.
    if (offset > static_cast<uint64_t>(INT64_MAX)) SetIoError(kIoReadFault);
    else s->pos = offset;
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
