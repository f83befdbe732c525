// directory_fuzz.cc -- the directory reader over a file made of the input bytes,
// its entries compared with a plain walk over the same bytes written here.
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
  uint32_t offset, method, csize, usize, stamp;
  std::string name;
};

// -1 unreadable, -2 damaged, else 1 with the entries in *out.
int ReferenceWalk(const uint8_t* d, size_t size, std::vector<Entry>* out) {
  if (size == 0) return -1;
  int64_t end = -1;
  for (int64_t p = static_cast<int64_t>(size) - 22; p >= 0; p--) {
    if (std::memcmp(d + p, "PK\5\6", 4) == 0) {
      end = p;
      break;
    }
  }
  if (end < 0) return -1;
  int64_t start = Get32(d + end + 16);
  int64_t length = end - start + 4;
  if (end < 46 || length < 0) return -2;
  bool windowed = length >= 64000;
  // The bytes the reader can see: the directory as loaded, or in windowed
  // mode everything from its start on, one header at most a window long.
  size_t valid = windowed ? size - static_cast<size_t>(start)
                          : static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(size) - start));
  const uint8_t* b = d + start;
  size_t pos = 0;
  for (;;) {
    if (pos + 4 <= valid && std::memcmp(b + pos, "PK\5\6", 4) == 0) break;
    if (pos + 46 > valid) break;
    const uint8_t* h = b + pos;
    size_t header = 46 + Get16(h + 28) + Get16(h + 30) + Get16(h + 32);
    if (pos + header > valid || (windowed && header > 64000)) break;
    if (std::memcmp(h, "PK\1\2", 4) != 0) break;
    Entry e{Get32(h + 42), Get16(h + 10), Get32(h + 20), Get32(h + 24), Get32(h + 12), {}};
    for (char ch : FuzzHostName(h)) e.name += ch == '/' ? '\\' : ch;
    out->push_back(e);
    pos += header;
  }
  return 1;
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

  int result = got.empty() ? r : 1;
  if (result == kDirEnd) result = 1;
  if (result != refResult) FuzzFail("open result differs from the plain walk");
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
