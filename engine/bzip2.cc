// bzip2.cc -- method 12: the entry's data is one bzip2 stream ("BZh" and
// the block size digit, blocks, the combined CRC), decoded by libbz2.
#include <bzlib.h>

#include <climits>
#include <cstring>

#include "engine/library.h"

// The library's stream record, a block the Engine owns. libbz2 has no reset:
// each entry starts a stream and ends it, so nothing is kept between entries.
struct Bzip2Stream {
  bz_stream stream;
};

namespace {

// What a stream of block size digit n takes: its block arrays (n * 100000
// 32-bit entries) and the decoder's own record, well under 64 KiB.
constexpr uint64_t kBzip2StateBytes = 64 << 10;
uint64_t Bzip2Memory(int digit) { return static_cast<uint64_t>(digit) * 400000 + kBzip2StateBytes; }

}  // namespace

int DecodeBzip2(Engine& e) {
  if (e.Bzip2 == nullptr) e.Bzip2 = new (AllocBlock(sizeof(Bzip2Stream))) Bzip2Stream{};
  bz_stream& bz = e.Bzip2->stream;
  std::memset(&bz, 0, sizeof bz);
  const uint64_t end = LibraryDataEnd(e);

  // The block size digit stands in the stream's fourth byte, which the first
  // refill holds; a stream without one is the library's to refuse.
  const uint8_t* head = nullptr;
  const size_t have = TakeInput(e, end, &head);
  if (e.AbortRequested) return kExtractAborted;
  const int digit = have >= 4 && head[3] >= '1' && head[3] <= '9' ? head[3] - '0' : 9;
  if (!TakeLibraryMemory(e, Bzip2Memory(digit))) {
    GiveLibraryMemory(e);
    return kExtractWriteError;
  }
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) RuntimeError(kIoOutOfMemory, "BZ2_bzDecompressInit");

  uint64_t written = 0;
  int result = PumpLibrary(e, end, written, [&](const uint8_t* next, size_t avail, bool, uint8_t* out, size_t room) {
    bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(next));
    bz.avail_in = static_cast<unsigned>(avail < UINT_MAX ? avail : UINT_MAX);
    bz.next_out = reinterpret_cast<char*>(out);
    bz.avail_out = static_cast<unsigned>(room);
    const unsigned inBefore = bz.avail_in;
    const int r = BZ2_bzDecompress(&bz);
    if (r == BZ_MEM_ERROR) RuntimeError(kIoOutOfMemory, "BZ2_bzDecompress");
    const LibraryStep step = r == BZ_STREAM_END ? LibraryStep::kEnded
                             : r == BZ_OK       ? LibraryStep::kGoing
                                                : LibraryStep::kBadData;
    return LibraryCall{inBefore - bz.avail_in, room - bz.avail_out, step};
  });
  BZ2_bzDecompressEnd(&bz);
  GiveLibraryMemory(e);
  if (result == kExtractOk) EndLibraryInput(e, end);
  return result;
}

void Bzip2Reset(Engine& e) {
  if (e.Bzip2 != nullptr) FreeBlock(e.Bzip2, sizeof(Bzip2Stream));
  e.Bzip2 = nullptr;
}
