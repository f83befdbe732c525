// overlaps.cc -- the taken ranges of the archive, and an entry's range from its local header.
#include "console/overlaps.h"

#include <cstddef>
#include <iterator>
#include <map>

#include "directory/records.h"
#include "platform/platform.h"

namespace {

constexpr size_t kLocalHeaderSize = 30;
constexpr uint8_t kLocalSignature[4] = {0x50, 0x4B, 0x03, 0x04};

// Disjoint ranges, start to end. Ranges that touch are kept as one: the
// union answers every later question as the parts would, and an archive
// whose entries follow one another without a gap needs a single node.
std::map<uint64_t, uint64_t> g_taken;

// a + b, or the largest offset when the sum does not fit.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

bool EntryRangeEnd(const char* archiveName, uint64_t localHeaderOffset, uint64_t compressedSize,
                   uint64_t* end) {
  FileHandle archive = OpenExisting(archiveName, kOpenReadDenyNone);
  if (LastIoError() != 0 || archive == kNoFile) return false;
  uint8_t header[kLocalHeaderSize];
  SeekAbsolute(archive, localHeaderOffset);
  size_t got = LastIoError() == 0 ? ReadBlock(archive, header, kLocalHeaderSize) : 0;
  bool read = LastIoError() == 0 && got == kLocalHeaderSize;
  CloseFile(archive);
  LastIoError();  // a failed close of a read-only file changes nothing
  for (size_t i = 0; read && i < 4; i++) read = header[i] == kLocalSignature[i];
  if (!read) return false;
  const uint64_t dataStart =
      SaturatingAdd(localHeaderOffset, kLocalHeaderSize + Get16(header + 26) + Get16(header + 28));
  *end = SaturatingAdd(dataStart, compressedSize);
  return true;
}

bool TakeRange(uint64_t start, uint64_t end) {
  auto next = g_taken.upper_bound(start);  // the first range starting after `start`
  if (next != g_taken.end() && next->first < end) return false;
  auto prev = next == g_taken.begin() ? g_taken.end() : std::prev(next);
  // prev starts at or before `start`; a shared start is a shared byte, as
  // every range holds its local header at least.
  if (prev != g_taken.end() && (prev->second > start || prev->first == start)) return false;
  const bool joinsPrev = prev != g_taken.end() && prev->second == start;
  const bool joinsNext = next != g_taken.end() && next->first == end;
  if (joinsPrev && joinsNext) {
    prev->second = next->second;
    g_taken.erase(next);
  } else if (joinsPrev) {
    prev->second = end;
  } else if (joinsNext) {
    const uint64_t nextEnd = next->second;
    next = g_taken.erase(next);
    g_taken.emplace_hint(next, start, nextEnd);
  } else {
    g_taken.emplace_hint(next, start, end);
  }
  return true;
}

void ForgetRanges() { g_taken.clear(); }
