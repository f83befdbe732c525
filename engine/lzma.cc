// lzma.cc -- methods 14 (LZMA) and 95 (xz), decoded by liblzma.
//
// Method 14: a 4-byte header (the LZMA SDK's version, two bytes, then the
// size of the properties, 16-bit, which is 5), the 5 property bytes (lc, lp
// and pb in one byte, the dictionary size in four), then a raw LZMA stream.
// Flag bit 1 set: the stream ends with an end marker, which must be there.
// Clear: it ends after the declared size (LZMA_FILTER_LZMA1EXT with that
// size), where an end marker may stand as well (LZMA_LZMA1EXT_ALLOW_EOPM).
// Method 95: a whole .xz stream.
#include <lzma.h>

#include <cstring>

#include "engine/library.h"

static_assert(LZMA_VERSION >= 50040002u, "LZMA_FILTER_LZMA1EXT needs liblzma 5.4");

// The library's stream record, a block the Engine owns. liblzma takes a
// stream's memory again for the next entry's decoder where it fits, so the
// stream is kept while it holds at most kLibraryKeptMemory.
struct LzmaStream {
  lzma_stream stream;
  bool live;  // initialised and not yet ended
};

namespace {

constexpr uint16_t kFlagEndMarker = 0x0002;
constexpr int kZipHeaderBytes = 4;
constexpr int kPropertyBytes = 5;
// The dictionary liblzma takes at the least.
constexpr uint32_t kSmallestDictionary = 4096;
// What an xz decoder takes beside its dictionary (the LZMA2 decoder's
// probabilities, the block and index decoders), well under 1 MiB: the most
// lzma_memusage may give for a dictionary of kLibraryDictionaryCap.
constexpr uint64_t kXzOverhead = uint64_t{1} << 20;

lzma_stream& StreamOf(Engine& e) {
  if (e.Lzma == nullptr) {
    e.Lzma = new (AllocBlock(sizeof(LzmaStream))) LzmaStream{};
    e.Lzma->stream = LZMA_STREAM_INIT;
    e.Lzma->live = false;
  }
  e.Lzma->live = true;
  return e.Lzma->stream;
}

void EndStream(Engine& e) {
  if (e.Lzma != nullptr && e.Lzma->live) lzma_end(&e.Lzma->stream);
  if (e.Lzma != nullptr) e.Lzma->live = false;
}

// At an entry's end: a stream that took much memory gives it back now.
int Finish(Engine& e, int result, uint64_t end) {
  if (e.LibraryHeld > kLibraryKeptMemory) EndStream(e);
  GiveLibraryMemory(e);
  if (result == kExtractOk) EndLibraryInput(e, end);
  return result;
}

LibraryStep StepOf(lzma_ret r, const char* where) {
  if (r == LZMA_MEM_ERROR) RuntimeError(kIoOutOfMemory, where);
  if (r == LZMA_STREAM_END) return LibraryStep::kEnded;
  // A call that could make no progress: PumpLibrary sees it take and give nothing.
  if (r == LZMA_OK || r == LZMA_BUF_ERROR) return LibraryStep::kGoing;
  return LibraryStep::kBadData;  // data, format, options or check errors
}

// Reads `n` bytes of the entry's data into `out`; false when they end first
// (or the refill found the abort key).
bool ReadBytes(Engine& e, uint64_t end, uint8_t* out, size_t n) {
  while (n > 0) {
    const uint8_t* next;
    size_t got = TakeInput(e, end, &next);
    if (got == 0) return false;
    if (got > n) got = n;
    std::memcpy(out, next, got);
    DropInput(e, got);
    out += got;
    n -= got;
  }
  return true;
}

// One lzma_code call on what PumpLibrary hands over.
LibraryCall Code(lzma_stream& s, const uint8_t* next, size_t avail, bool inputDone, uint8_t* out, size_t room,
                 lzma_ret* r) {
  s.next_in = next;
  s.avail_in = avail;
  s.next_out = out;
  s.avail_out = room;
  *r = lzma_code(&s, inputDone ? LZMA_FINISH : LZMA_RUN);
  return LibraryCall{avail - s.avail_in, room - s.avail_out, LibraryStep::kGoing};
}

}  // namespace

int DecodeLzma(Engine& e) {
  const uint64_t end = LibraryDataEnd(e);
  uint8_t header[kZipHeaderBytes + kPropertyBytes];
  if (!ReadBytes(e, end, header, sizeof header)) return LibraryInputEnded(e, end);
  const uint32_t propertySize = header[2] | header[3] << 8;
  const uint8_t* const properties = header + kZipHeaderBytes;
  const uint32_t dictionary = properties[1] | properties[2] << 8 | properties[3] << 16 |
                              static_cast<uint32_t>(properties[4]) << 24;
  // lc, lp and pb: (pb * 5 + lp) * 9 + lc.
  if (propertySize != kPropertyBytes || properties[0] >= 9 * 5 * 5 || dictionary > kLibraryDictionaryCap)
    return kExtractBadData;

  lzma_options_lzma options;
  std::memset(&options, 0, sizeof options);
  options.dict_size = dictionary < kSmallestDictionary ? kSmallestDictionary : dictionary;
  options.lc = properties[0] % 9;
  options.lp = properties[0] / 9 % 5;
  options.pb = properties[0] / 45;
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  // With the end marker announced, or no size known, only the marker ends the stream.
  const bool markerRequired = (e.EntryFlags & kFlagEndMarker) != 0;
  const uint64_t declared = LibraryDeclaredSize(e);
  lzma_set_ext_size(options, markerRequired || declared == kUnknownSize ? UINT64_MAX : declared);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

  if (!TakeLibraryMemory(e, options.dict_size)) return Finish(e, kExtractWriteError, end);
  lzma_stream& s = StreamOf(e);
  const lzma_ret init = lzma_raw_decoder(&s, filters);
  if (init == LZMA_MEM_ERROR) RuntimeError(kIoOutOfMemory, "lzma_raw_decoder");
  if (init != LZMA_OK) return Finish(e, kExtractBadData, end);

  uint64_t written = 0;
  int result = PumpLibrary(e, end, written, [&](const uint8_t* next, size_t avail, bool done, uint8_t* out,
                                                size_t room) {
    lzma_ret r;
    LibraryCall call = Code(s, next, avail, done, out, room, &r);
    call.step = StepOf(r, "lzma_code");
    return call;
  });
  // Data that end once the declared size is out, with no whole end marker,
  // lack the marker flag bit 1 announced: bad data, not short data.
  if (result == kExtractReadError && markerRequired && declared != kUnknownSize && written >= declared)
    result = kExtractBadData;
  return Finish(e, result, end);
}

int DecodeXz(Engine& e) {
  const uint64_t end = LibraryDataEnd(e);
  lzma_stream& s = StreamOf(e);
  // The limit starts at nothing and is raised, through the memory check, each
  // time a block needs more (LZMA_MEMLIMIT_ERROR, after which decoding goes
  // on in the same call); a need past the cap is bad data.
  const lzma_ret init = lzma_stream_decoder(&s, 1, 0);
  if (init == LZMA_MEM_ERROR) RuntimeError(kIoOutOfMemory, "lzma_stream_decoder");
  if (init != LZMA_OK) return Finish(e, kExtractBadData, end);

  uint64_t written = 0;
  const int result = PumpLibrary(e, end, written, [&](const uint8_t* next, size_t avail, bool done,
                                                      uint8_t* out, size_t room) {
    lzma_ret r;
    LibraryCall call = Code(s, next, avail, done, out, room, &r);
    while (r == LZMA_MEMLIMIT_ERROR) {
      const uint64_t need = lzma_memusage(&s);
      if (need > kLibraryDictionaryCap + kXzOverhead) return LibraryCall{call.used, call.produced, LibraryStep::kBadData};
      if (!TakeLibraryMemory(e, need)) return LibraryCall{call.used, call.produced, LibraryStep::kRefused};
      lzma_memlimit_set(&s, need);
      const LibraryCall more = Code(s, next + call.used, avail - call.used, done, out + call.produced,
                                    room - call.produced, &r);
      call.used += more.used;
      call.produced += more.produced;
    }
    call.step = StepOf(r, "lzma_code");
    return call;
  });
  return Finish(e, result, end);
}

void LzmaReset(Engine& e) {
  EndStream(e);
  if (e.Lzma != nullptr) FreeBlock(e.Lzma, sizeof(LzmaStream));
  e.Lzma = nullptr;
}
