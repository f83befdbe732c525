// streams.cc -- input refill, output flush, CRC-32 and the abort-key poll.
#include "engine/streams.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

const uint16_t MaskBits[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F,
                               0x003F, 0x007F, 0x00FF, 0x01FF, 0x03FF, 0x07FF,
                               0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

namespace {

constexpr uint32_t kCrcPolynomial = 0xEDB88320u;

// The reflected CRC-32 tables of polynomial 0xEDB88320, built at compile
// time. entry[0] is the byte-at-a-time table; entry[k][n] is the register
// contribution of byte n followed by k zero bytes (slicing by 8).
struct CrcTables {
  uint32_t entry[8][256];
  constexpr CrcTables() : entry() {
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int k = 0; k < 8; k++) c = (c & 1) ? kCrcPolynomial ^ (c >> 1) : c >> 1;
      entry[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; n++)
      for (int k = 1; k < 8; k++) entry[k][n] = entry[0][entry[k - 1][n] & 0xFF] ^ (entry[k - 1][n] >> 8);
  }
};
constexpr CrcTables kCrc;
static_assert(kCrc.entry[0][1] == 0x77073096u);

uint32_t CrcBytewise(uint32_t crc, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; i++) crc = kCrc.entry[0][(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Eight bytes per step: the register folds into the first four, and every
// byte is looked up in the table that shifts it past the bytes after it.
uint32_t CrcSliced(uint32_t crc, const uint8_t* data, size_t count) {
  while (count >= 8) {
    const uint32_t low = Load32(data) ^ crc;
    const uint32_t high = Load32(data + 4);
    crc = kCrc.entry[7][low & 0xFF] ^ kCrc.entry[6][(low >> 8) & 0xFF] ^
          kCrc.entry[5][(low >> 16) & 0xFF] ^ kCrc.entry[4][low >> 24] ^
          kCrc.entry[3][high & 0xFF] ^ kCrc.entry[2][(high >> 8) & 0xFF] ^
          kCrc.entry[1][(high >> 16) & 0xFF] ^ kCrc.entry[0][high >> 24];
    data += 8;
    count -= 8;
  }
  return CrcBytewise(crc, data, count);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DEZIP_CRC_CLMUL 1
// Carry-less multiply folding of 64-byte blocks (four 128-bit lanes), then
// down to one lane, then to 64 bits and a Barrett reduction to 32. The
// constants are powers of x modulo the reflected polynomial at the fold
// distances, and the polynomial with its Barrett quotient.
#define DEZIP_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

DEZIP_CLMUL_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)),
                       next);
}

DEZIP_CLMUL_TARGET inline __m128i LoadVec(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Needs count >= 64 and a multiple of 16.
DEZIP_CLMUL_TARGET uint32_t CrcFoldBlocks(uint32_t crc, const uint8_t* data, size_t count) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596LL, 0x0154442bd4LL);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009eLL, 0x01751997d0LL);
  const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124LL);
  const __m128i poly = _mm_set_epi64x(0x01f7011641LL, 0x01db710641LL);
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);

  __m128i x1 = _mm_xor_si128(LoadVec(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = LoadVec(data + 16), x3 = LoadVec(data + 32), x4 = LoadVec(data + 48);
  data += 64;
  count -= 64;
  while (count >= 64) {
    x1 = Fold(x1, k1k2, LoadVec(data));
    x2 = Fold(x2, k1k2, LoadVec(data + 16));
    x3 = Fold(x3, k1k2, LoadVec(data + 32));
    x4 = Fold(x4, k1k2, LoadVec(data + 48));
    data += 64;
    count -= 64;
  }
  x1 = Fold(x1, k3k4, x2);
  x1 = Fold(x1, k3k4, x3);
  x1 = Fold(x1, k3k4, x4);
  while (count >= 16) {
    x1 = Fold(x1, k3k4, LoadVec(data));
    data += 16;
    count -= 16;
  }
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5k0, 0x00), _mm_srli_si128(x1, 4));
  __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10), mask32);
  x1 = _mm_xor_si128(x1, _mm_clmulepi64_si128(t, poly, 0x00));
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// Asked at every call: a remembered answer would be state of the engine's
// own, and the check is a load and a test.
bool CpuHasClMul() { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"); }
#endif

}  // namespace

uint32_t Crc32Careful(uint32_t crc, const uint8_t* data, size_t count) { return CrcBytewise(crc, data, count); }

uint32_t Crc32Fast(uint32_t crc, const uint8_t* data, size_t count) {
#ifdef DEZIP_CRC_CLMUL
  if (count >= 64 && CpuHasClMul()) {
    const size_t folded = count & ~static_cast<size_t>(15);
    crc = CrcFoldBlocks(crc, data, folded);
    data += folded;
    count -= folded;
  }
#endif
  return CrcSliced(crc, data, count);
}

void Crc32Update(Engine& e, const uint8_t* data, uint32_t count) {
  e.RunningCrc = e.FastDecoding ? Crc32Fast(e.RunningCrc, data, count) : Crc32Careful(e.RunningCrc, data, count);
}

void PollAbortKey(Engine& e) {
  // Ctrl-C, where the host gives one, is the abort key as well.
  Host& host = *e.Host;
  if (e.AbortKey >= 0 && host.Interrupted()) {
    e.AbortRequested = true;
    return;
  }
  if (!host.KeyAvailable()) return;
  int code = host.ReadKeyCode();
  if (code == 0) code = 256 + host.ReadKeyCode();
  if (e.AbortKey >= 0 && code == e.AbortKey) e.AbortRequested = true;
}

// The refills keep the 2048-byte blocks from the data start that reading
// whole blocks gave: the block that holds the bound ends with zeros instead
// of the archive's next bytes, and one block of zeros more is given while a
// refill starts within kLookAheadBytes of the bound. So a decoder that only
// looks ahead at bits it does not use meets its stream's end where it did,
// and polls the keyboard as often; whether it used any of those zeros is
// known once it ends (InputOverran).
void FillInput(Engine& e) {
  const uint64_t at = e.CompressedRead;
  e.InputPos = 0;
  if (at > e.InputBound && at - e.InputBound > kLookAheadBytes) {
    // Nothing read, nothing polled: the stale bytes count as a full buffer.
    e.InputLast = kInputSize - 1;
    e.InputDataLast = -1;
    e.InputExhausted = true;
    e.InputRefused = true;
    return;
  }
  if (at >= e.InputReached) {
    PollAbortKey(e);
    e.Host->Progress(at, e.InputBound);
  }
  const uint64_t blockEnd = at - at % kInputSize + kInputSize;
  size_t data = 0;  // the archive's bytes given
  bool ended = e.InputFileEnded && at >= e.InputBound;
  if (at < e.InputBound) {
    const size_t want = static_cast<size_t>((blockEnd < e.InputBound ? blockEnd : e.InputBound) - at);
    IoStatus status;
    data = e.Host->Read(e.ArchiveFile, e.InputBuffer, want, &status);
    ended = !status.Ok() || data == 0;
    if (!status.Ok()) {
      e.Failure.Kind = FailureKind::kReadArchive;
      e.Failure.Status = status;
    }
    if (!ended && data < want) {
      // The archive ends here: exactly these bytes; the next refill finds the end.
      e.InputLast = e.InputDataLast = static_cast<int16_t>(data - 1);
      e.CompressedRead = at + data;
      if (e.CompressedRead > e.InputReached) e.InputReached = e.CompressedRead;
      return;
    }
  }
  if (ended) {
    // A failed read or the archive's end: the stale bytes count as a full buffer.
    e.InputExhausted = true;
    e.InputFileEnded = true;
    e.InputLast = kInputSize - 1;
    e.InputDataLast = -1;
    e.CompressedRead = at + kInputSize;
  } else {
    const size_t count = static_cast<size_t>(blockEnd - at);
    if (data < count) {
      std::memset(e.InputBuffer + data, 0, count - data);
      e.InputPadded = true;
    }
    e.InputLast = static_cast<int16_t>(count - 1);
    e.InputDataLast = static_cast<int16_t>(static_cast<int>(data) - 1);
    e.CompressedRead = blockEnd;
  }
  if (e.CompressedRead > e.InputReached) e.InputReached = e.CompressedRead;
}

uint64_t InputConsumed(Engine& e) {
  const uint64_t unread = e.InputPos <= e.InputLast ? static_cast<uint64_t>(e.InputLast + 1 - e.InputPos) : 0;
  const uint64_t held = unread + e.BitCount / 8;
  return e.CompressedRead > held ? e.CompressedRead - held : 0;
}

bool InputOverran(Engine& e) { return e.InputRefused || (e.InputPadded && InputConsumed(e) > e.InputBound); }

void RestartInputAt(Engine& e, uint64_t consumed) {
  e.CompressedRead = consumed;
  e.InputBound = kUnknownSize;
  e.InputPos = 0;
  e.InputLast = -1;
  e.InputDataLast = -1;
  e.BitBuffer = 0;
  e.BitCount = 0;
}

bool WriteOutput(Engine& e, const uint8_t* data, uint32_t n) {
  if (n > e.OutputLimit - e.OutputCount) {
    e.OutputLimitPassed = true;
    return false;
  }
  bool ok;
  if (e.OutputToLink) {
    const size_t room = kLinkRoom - e.LinkLength;
    const size_t taken = n < room ? n : room;
    std::memcpy(e.LinkText + e.LinkLength, data, taken);
    e.LinkLength += taken;
    ok = taken == n;
    if (!ok) {
      e.Failure.Kind = FailureKind::kMakeLink;
      e.Failure.Status = IoStatus{kIoAccessDenied, kCauseLinkText};
    }
  } else {
    IoStatus status;
    const size_t written = e.Host->Write(e.OutputFile, data, n, &status);
    ok = status.Ok() && written == n;
    if (!ok) {
      e.Failure.Kind = FailureKind::kWrite;
      e.Failure.Status = status.Ok() ? IoStatus{kIoWriteFault, 0} : status;
    }
  }
  Crc32Update(e, data, n);
  e.OutputCount += n;
  return ok;
}

bool FlushWindow(Engine& e, uint32_t n) { return WriteOutput(e, e.Window, n); }

void AllocWindow(Engine& e) {
  e.Window = static_cast<uint8_t*>(AllocBlock(kWindowSize));
}

void FreeWindow(Engine& e) {
  if (e.Window != nullptr) FreeBlock(e.Window, kWindowSize);
  e.Window = nullptr;
}

void BeginEntryStreams(Engine& e, FileHandle archive, FileHandle output, uint64_t compressedSize,
                       uint64_t uncompressedSize, uint16_t flags, int16_t abortKey) {
  e.ArchiveFile = archive;
  e.OutputFile = output;
  e.CompressedSize = compressedSize;
  e.UncompressedSize = uncompressedSize;
  e.EntryFlags = flags;
  e.CentralUncompressedSize = kUnknownSize;
  e.CompressedRead = 0;
  e.InputBound = compressedSize;
  e.InputReached = 0;
  e.AbortRequested = false;
  e.InputExhausted = false;
  e.InputPadded = false;
  e.InputRefused = false;
  e.InputFileEnded = false;
  e.OutputCount = 0;
  e.OutputLimit = UINT64_MAX;
  e.OutputLimitPassed = false;
  e.AbortKey = abortKey;
  e.RunningCrc = 0xFFFFFFFF;
  e.InputPos = 0;
  e.InputLast = -1;
  e.InputDataLast = -1;
  e.BitBuffer = 0;
  e.BitCount = 0;
  e.WindowPos = 0;
}

void StreamsReset(Engine& e) {
  FreeWindow(e);
  if (e.StoredBlock != nullptr) FreeBlock(e.StoredBlock, kStoredBlockSize);
  e.StoredBlock = nullptr;
  e.WindowPos = 0;
  e.InputPos = 0;
  e.InputLast = -1;
  e.InputDataLast = -1;
  e.BitBuffer = 0;
  e.BitCount = 0;
  e.CompressedSize = e.CompressedRead = e.UncompressedSize = 0;
  e.InputBound = e.InputReached = 0;
  e.RunningCrc = 0xFFFFFFFF;
  e.AbortKey = -1;
  e.AbortRequested = e.InputExhausted = false;
  e.InputPadded = e.InputRefused = e.InputFileEnded = false;
  e.OutputCount = 0;
  e.OutputLimit = UINT64_MAX;
  e.OutputLimitPassed = false;
  e.ArchiveFile = e.OutputFile = kNoFile;
  e.EntryFlags = 0;
}
