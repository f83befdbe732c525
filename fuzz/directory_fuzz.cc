// directory_fuzz.cc -- the directory reader over a file made of the input bytes,
// its entries and its final result compared with a plain walk over the same
// bytes written here.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "directory/directory.h"
#include "directory/records.h"
#include "fuzz/fuzz_names.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string g_path;

struct Entry {
  uint64_t offset;
  uint32_t method;
  uint64_t csize, usize;
  uint32_t stamp;
  std::string name;
};

constexpr uint64_t kNone = UINT64_MAX;

bool At(const uint8_t* d, size_t size, uint64_t p, const char* sig) {
  return p <= size && size - p >= 4 && std::memcmp(d + p, sig, 4) == 0;
}

// The first extra block of tag 1 in [x, x + n): its data and size, or false
// (none, or a block running past the field before it).
bool Zip64Block(const uint8_t* x, size_t n, const uint8_t** data, size_t* len) {
  for (size_t at = 0; n - at >= 4;) {
    size_t bl = Get16(x + at + 2);
    if (bl > n - at - 4) return false;
    if (Get16(x + at) == 1) {
      *data = x + at + 4;
      *len = bl;
      return true;
    }
    at += 4 + bl;
  }
  return false;
}

// The plain walk: the whole file in memory, no windows. The final result
// (1, -1 or -2) and the entries handed out before it in *out.
int ReferenceWalk(const uint8_t* d, size_t size, std::vector<Entry>* out) {
  if (size < 22) return -1;
  int64_t found = -1;
  for (int64_t p = static_cast<int64_t>(size) - 22; p >= 0; p--) {
    if (std::memcmp(d + p, "PK\5\6", 4) == 0) {
      found = p;
      break;
    }
  }
  if (found < 0) return -1;
  const uint64_t end = static_cast<uint64_t>(found);
  const uint8_t* rec = d + end;

  // The directory's extent: the classic record's, or the ZIP64 record's.
  uint64_t statedStart = Get32(rec + 16), dirSize = Get32(rec + 12), follower = end, shift = 0;
  bool sizeKnown = dirSize != 0xFFFFFFFF;
  bool holds = Get16(rec + 10) != 0 || dirSize != 0;
  uint64_t start = statedStart;
  bool marked = Get16(rec + 8) == 0xFFFF || Get16(rec + 10) == 0xFFFF || Get32(rec + 12) == 0xFFFFFFFF ||
                Get32(rec + 16) == 0xFFFFFFFF;
  // Room for a header in front of the record, unless it says there is none.
  if (end < 46 && (holds || marked)) return -2;
  const uint64_t loc = end - 20;
  if (marked && At(d, size, loc, "PK\6\7")) {
    uint64_t stated = Get64(d + loc + 8), actual = stated;
    if (!(stated <= loc && loc - stated >= 56 && At(d, size, stated, "PK\6\6"))) {
      if (loc < 56) return -2;
      actual = loc - 56;
      if (actual < stated || !At(d, size, actual, "PK\6\6")) return -2;
    }
    uint64_t recordSize = Get64(d + actual + 4);
    if (recordSize < 44 || recordSize > loc - actual - 12) return -2;
    uint64_t count = Get64(d + actual + 32);
    dirSize = Get64(d + actual + 40);
    if (dirSize > actual || count > dirSize / 46) return -2;
    sizeKnown = true;
    holds = count != 0 || dirSize != 0;
    follower = actual;
    shift = actual - stated;
    statedStart = Get64(d + actual + 48);
    start = statedStart <= stated ? statedStart + shift : kNone;
  }
  // No entries in no bytes: an empty archive, unless its start lies beyond the record.
  if (!holds) return start != kNone && start <= end + 4 ? 1 : -2;

  // Where the directory is: at its start, or at its own position when a stub moved it.
  uint64_t base = kNone, statedEnd = 0, offsetShift = 0;
  if (start != kNone && start <= end + 4 &&
      (At(d, end + 4, start, "PK\1\2") || !holds || !sizeKnown)) {
    base = start;
    statedEnd = sizeKnown ? start + dirSize : 0;
    offsetShift = shift;
  } else {
    if (!holds || !sizeKnown || dirSize > follower) return -2;
    uint64_t own = follower - dirSize;
    if (own == start || own <= statedStart || !At(d, end + 4, own, "PK\1\2")) return -2;
    base = own;
    statedEnd = follower;
    offsetShift = own - statedStart;
  }

  // The bytes the reader can see: the directory as loaded, or in windowed
  // mode everything from its start on (refills read on past the end record).
  const uint64_t length = end + 4 - base;
  const size_t valid = length >= 64000 ? size - base : length;
  const uint8_t* b = d + base;
  for (size_t pos = 0;;) {
    if (pos + 4 <= valid && std::memcmp(b + pos, "PK\5\6", 4) == 0) return 1;
    const uint8_t* h = b + pos;
    size_t header = pos + 46 <= valid ? 46 + Get16(h + 28) + Get16(h + 30) + Get16(h + 32) : 0;
    if (header == 0 || pos + header > valid || std::memcmp(h, "PK\1\2", 4) != 0) {
      if (base + pos >= statedEnd) return 1;
      if (pos + 4 <= valid && (std::memcmp(h, "PK\6\6", 4) == 0 || std::memcmp(h, "PK\6\7", 4) == 0 ||
                               std::memcmp(h, "PK\5\5", 4) == 0))
        return 1;
      return -2;
    }
    uint64_t values[3] = {Get32(h + 24), Get32(h + 20), Get32(h + 42)};
    bool any = false;
    bool marks[3];
    for (int i = 0; i < 3; i++) any |= marks[i] = values[i] == 0xFFFFFFFF;
    const uint8_t* x = nullptr;
    size_t xl = 0;
    if (any && Zip64Block(h + 46 + Get16(h + 28), Get16(h + 30), &x, &xl)) {
      size_t at = 0;
      for (int i = 0; i < 3; i++) {
        if (!marks[i]) continue;
        if (xl - at < 8) return -2;
        values[i] = Get64(x + at);
        at += 8;
      }
    }
    uint64_t offset = values[2] <= UINT64_MAX - offsetShift ? values[2] + offsetShift : UINT64_MAX;
    Entry e{offset, Get16(h + 10), values[1], values[0], Get32(h + 12), {}};
    for (char ch : FuzzHostName(h)) e.name += ch == '/' ? '\\' : ch;
    out->push_back(e);
    pos += header;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  struct stat st;
  std::string parent = stat("/dev/shm", &st) == 0 && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  char* real = realpath(parent.c_str(), nullptr);  // descriptors name real paths
  if (real == nullptr) FuzzFail("realpath");
  g_path = std::string(real) + "/dezip-directory-fuzz." + std::to_string(getpid()) + ".zip";
  std::free(real);
  std::atexit([] { unlink(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzResetModules();
  int fd = open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)))
    FuzzFail("cannot write the archive");
  close(fd);

  std::vector<Entry> expected;
  int refResult = ReferenceWalk(data, size, &expected);

  std::map<int, std::string> descriptors = FuzzOpenDescriptors();
  DirectoryCursor cursor;
  int r = OpenDirectory(g_path.c_str(), &cursor);
  std::vector<Entry> got;
  while (r == kDirEntry) {
    if (got.size() > size / 46 + 1) FuzzFail("more entries than the bytes can hold");
    // The whole name's first 79 characters, never a part of one.
    const std::string& whole = cursor.EntryWholeName;
    size_t cut = 0;
    wchar_t wc;
    bool valid;
    for (int i = 0; i < 79 && cut < whole.size(); i++)
      cut += FuzzCharAt(whole.data() + cut, whole.size() - cut, &wc, &valid);
    if (whole.compare(0, cut, cursor.EntryName) != 0 || std::strlen(cursor.EntryName) != cut)
      FuzzFail("EntryName is not the whole name's first 79 characters");
    got.push_back(Entry{cursor.EntryOffset, cursor.EntryMethod, cursor.EntryCompressedSize,
                        cursor.EntryUncompressedSize, cursor.EntryDateTime, cursor.EntryWholeName});
    r = NextEntry(&cursor);
  }
  if (r != kDirEnd && r != kDirUnreadable && r != kDirBadStructure) FuzzFail("unknown result");
  if (cursor.Buffer != nullptr) FuzzFail("the walk ended with the directory still loaded");
  CloseDirectory(&cursor);
  FuzzCheckDescriptors(descriptors, FuzzOpenDescriptors(), g_path);

  if (r != refResult) FuzzFail("the walk's result differs from the plain walk");
  if (got.size() != expected.size()) FuzzFail("entry count differs from the plain walk");
  for (size_t i = 0; i < got.size(); i++) {
    const Entry& a = got[i];
    const Entry& b = expected[i];
    if (a.offset != b.offset || a.method != b.method || a.csize != b.csize || a.usize != b.usize ||
        a.stamp != b.stamp || a.name != b.name)
      FuzzFail("an entry differs from the plain walk");
  }
  return 0;
}
