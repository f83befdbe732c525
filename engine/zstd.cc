// zstd.cc -- method 93: the entry's data is one or more Zstandard frames
// (skippable frames among them), decoded by libzstd.
//
// Each frame's header is read here first, so that its window is known before
// the library takes memory for it: a window over kLibraryDictionaryCap is bad
// data, as ZSTD_d_windowLogMax makes it inside the library too.
#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>

#include "engine/library.h"

// The library's stream record, a block the Engine owns: its decoding context,
// kept between entries while its buffers hold at most kLibraryKeptMemory.
struct ZstdStream {
  ZSTD_DCtx* context;
};

namespace {

constexpr int kWindowLogMax = 28;
static_assert(uint64_t{1} << kWindowLogMax == kLibraryDictionaryCap);

// A frame header (RFC 8878, 3.1.1): the magic number, the descriptor byte,
// the window byte unless the frame is one segment, the dictionary ID and the
// content size; a skippable frame: its magic number and its size.
constexpr uint32_t kFrameMagic = 0xFD2FB528u;
constexpr uint32_t kSkippableMagic = 0x184D2A50u;  // the low 4 bits are free
constexpr size_t kHeaderMax = 18;

uint32_t Get32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// How many bytes the header of the frame starting with head[0..have) takes,
// as far as those bytes tell: at least `have` + 1 while more are needed to
// know it. A start that is no frame takes `have`.
size_t HeaderBytes(const uint8_t* head, size_t have) {
  if (have < 4) return 4;
  const uint32_t magic = Get32(head);
  if ((magic & 0xFFFFFFF0u) == kSkippableMagic) return 8;
  if (magic != kFrameMagic) return have;
  if (have < 5) return 5;
  const uint8_t d = head[4];
  const bool single = (d & 0x20) != 0;
  static constexpr size_t kDictionaryBytes[4] = {0, 1, 2, 4};
  const size_t fcs = d >> 6 == 0 ? (single ? 1 : 0) : size_t{1} << (d >> 6);
  return 5 + (single ? 0 : 1) + kDictionaryBytes[d & 3] + fcs;
}

constexpr uint64_t kNoContentSize = UINT64_MAX;

// The content size a whole frame header states; kNoContentSize when it
// states none (or is no frame).
uint64_t ContentSizeOf(const uint8_t* head, size_t have) {
  if (have < 5 || Get32(head) != kFrameMagic || have < HeaderBytes(head, have)) return kNoContentSize;
  const uint8_t d = head[4];
  const bool single = (d & 0x20) != 0;
  if (d >> 6 == 0 && !single) return kNoContentSize;
  static constexpr size_t kDictionaryBytes[4] = {0, 1, 2, 4};
  const uint8_t* p = head + 5 + (single ? 0 : 1) + kDictionaryBytes[d & 3];
  switch (d >> 6) {
    case 0: return p[0];
    case 1: return (p[0] | p[1] << 8) + 256u;
    case 2: return Get32(p);
    default: return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32;
  }
}

// The window of a whole frame header: 0 for a skippable frame or no frame.
// A frame of one segment has no window byte: its window is its content.
uint64_t WindowOf(const uint8_t* head, size_t have) {
  if (have < 5 || Get32(head) != kFrameMagic || have < HeaderBytes(head, have)) return 0;
  if ((head[4] & 0x20) != 0) return ContentSizeOf(head, have);
  const uint8_t w = head[5];
  const uint64_t base = uint64_t{1} << (10 + (w >> 3));
  return base + base / 8 * (w & 7);
}

ZSTD_DCtx* ContextOf(Engine& e) {
  if (e.Zstd == nullptr) e.Zstd = new (AllocBlock(sizeof(ZstdStream))) ZstdStream{nullptr};
  if (e.Zstd->context == nullptr) {
    e.Zstd->context = ZSTD_createDCtx();
    if (e.Zstd->context == nullptr) RuntimeError(kIoOutOfMemory, "ZSTD_createDCtx");
    ZSTD_DCtx_setParameter(e.Zstd->context, ZSTD_d_windowLogMax, kWindowLogMax);
  }
  return e.Zstd->context;
}

void FreeContext(Engine& e) {
  if (e.Zstd != nullptr) ZSTD_freeDCtx(e.Zstd->context);
  if (e.Zstd != nullptr) e.Zstd->context = nullptr;
}

// The frames of one entry, one PumpLibrary call at a time.
struct Frames {
  Engine& e;
  ZSTD_DCtx* context;
  bool endKnown;           // the data's end is known: frames may follow frames
  bool atStart = true;     // the next bytes begin a frame
  bool headerFed = false;  // this frame's header went to the library
  uint8_t head[kHeaderMax] = {};
  size_t have = 0;
  uint64_t framesDone = 0;
  uint64_t stated = kNoContentSize;  // the frame's content size, as its header states it
  uint64_t made = 0;                 // the frame's bytes so far

  LibraryCall operator()(const uint8_t* next, size_t avail, bool done, uint8_t* out, size_t room) {
    if (atStart) {
      if (avail == 0 && done && have == 0 && framesDone > 0) return {0, 0, LibraryStep::kEnded};
      // Gather the header; bytes taken into it are progress.
      const size_t want = HeaderBytes(head, have);
      if (have < want && avail > 0) {
        size_t n = want - have;
        if (n > avail) n = avail;
        if (n > kHeaderMax - have) n = kHeaderMax - have;
        std::memcpy(head + have, next, n);
        have += n;
        return {n, 0, LibraryStep::kGoing};
      }
      // The whole header, or all the data have (the library then finds them
      // short). Only frames of the format's present form are read: libzstd
      // would take the magic numbers of its early versions too.
      if (have >= 4 && Get32(head) != kFrameMagic && (Get32(head) & 0xFFFFFFF0u) != kSkippableMagic)
        return {0, 0, LibraryStep::kBadData};
      const uint64_t window = WindowOf(head, have);
      if (window > kLibraryDictionaryCap) return {0, 0, LibraryStep::kBadData};
      if (!TakeLibraryMemory(e, window)) return {0, 0, LibraryStep::kRefused};
      atStart = false;
      headerFed = false;
      stated = ContentSizeOf(head, have);
      made = 0;
    }
    ZSTD_outBuffer o = {out, room, 0};
    size_t used = 0;
    size_t r;
    if (!headerFed) {
      // The header bytes held here go first; the library keeps them.
      ZSTD_inBuffer h = {head, have, 0};
      r = ZSTD_decompressStream(context, &o, &h);
      if (ZSTD_isError(r)) return Failed(r);
      if (h.pos < h.size) return {0, o.pos, LibraryStep::kBadData};  // a header stage takes every byte given
      headerFed = true;
      have = 0;
    } else {
      ZSTD_inBuffer i = {next, avail, 0};
      r = ZSTD_decompressStream(context, &o, &i);
      if (ZSTD_isError(r)) return Failed(r);
      used = i.pos;
    }
    made += o.pos;
    if (r != 0) return {used, o.pos, LibraryStep::kGoing};
    // The frame is whole and flushed: it holds what its header says (the
    // library checks that only where it had the frame whole in one call),
    // and another may follow where the data go on.
    if (stated != kNoContentSize && made != stated) return {used, o.pos, LibraryStep::kBadData};
    framesDone++;
    atStart = true;
    if (!endKnown || (done && avail == used)) return {used, o.pos, LibraryStep::kEnded};
    return {used, o.pos, LibraryStep::kGoing};
  }

  static LibraryCall Failed(size_t r) {
    if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) RuntimeError(kIoOutOfMemory, "ZSTD_decompressStream");
    return {0, 0, LibraryStep::kBadData};
  }
};

}  // namespace

int DecodeZstd(Engine& e) {
  const uint64_t end = LibraryDataEnd(e);
  ZSTD_DCtx* const context = ContextOf(e);
  ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
  uint64_t written = 0;
  const int result = PumpLibrary(e, end, written, Frames{e, context, end != kUnknownSize});
  if (e.LibraryHeld > kLibraryKeptMemory) FreeContext(e);
  GiveLibraryMemory(e);
  if (result == kExtractOk) EndLibraryInput(e, end);
  return result;
}

void ZstdReset(Engine& e) {
  FreeContext(e);
  if (e.Zstd != nullptr) FreeBlock(e.Zstd, sizeof(ZstdStream));
  e.Zstd = nullptr;
}
