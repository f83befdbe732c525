// library.cc -- what the library methods' decoders share: the entry's data
// handed over from InputBuffer within its bound, and the memory check.
#include "engine/library.h"

#include "engine/streams.h"

uint64_t LibraryDataEnd(const Engine& e) { return e.InputBound; }

uint64_t LibraryDeclaredSize(const Engine& e) {
  return e.UncompressedSize != kUnknownSize ? e.UncompressedSize : e.CentralUncompressedSize;
}

namespace {

// The offset in the entry's data of InputBuffer[InputPos]: CompressedRead
// counts every byte read into InputBuffer, InputLast + 1 of them the last time.
uint64_t DataOffset(const Engine& e) {
  return e.CompressedRead - static_cast<uint64_t>(e.InputLast + 1) + static_cast<uint64_t>(e.InputPos);
}

}  // namespace

size_t TakeInput(Engine& e, uint64_t end, const uint8_t** next) {
  if (e.InputExhausted || e.AbortRequested) return 0;
  if (end != kUnknownSize && DataOffset(e) >= end) return 0;
  if (e.InputPos > e.InputLast) {
    FillInput(e);
    // A refused or failed refill leaves stale bytes: none of them is data.
    if (e.InputExhausted || e.AbortRequested) return 0;
  }
  size_t n = static_cast<size_t>(e.InputLast + 1 - e.InputPos);
  if (end != kUnknownSize) {
    const uint64_t left = end - DataOffset(e);
    if (left < n) n = static_cast<size_t>(left);
  }
  *next = e.InputBuffer + e.InputPos;
  return n;
}

int LibraryInputEnded(Engine& e, uint64_t end) {
  if (e.AbortRequested) return kExtractAborted;
  if (end != kUnknownSize && DataOffset(e) >= end) e.InputRefused = true;
  return kExtractReadError;
}

void EndLibraryInput(Engine& e, uint64_t end) {
  constexpr uint16_t kFlagDescriptor = 0x0008;
  e.BitBuffer = 0;
  e.BitCount = 0;
  // Only a descriptor is read after the data; without one, nothing more is.
  if (end == kUnknownSize || !(e.EntryFlags & kFlagDescriptor)) return;
  const uint8_t* next;
  while (size_t n = TakeInput(e, end, &next)) DropInput(e, n);
}

bool TakeLibraryMemory(Engine& e, uint64_t bytes) {
  if (bytes <= e.LibraryHeld) return true;
  const uint64_t more = bytes - e.LibraryHeld;
  if (e.LibraryMemory.take != nullptr && !e.LibraryMemory.take(e.LibraryMemory.context, more)) return false;
  e.LibraryHeld = bytes;
  return true;
}

void GiveLibraryMemory(Engine& e) {
  if (e.LibraryHeld != 0 && e.LibraryMemory.give != nullptr) e.LibraryMemory.give(e.LibraryMemory.context, e.LibraryHeld);
  e.LibraryHeld = 0;
}

void LibraryReset(Engine& e) {
#if DEZIP_HAVE_BZIP2
  Bzip2Reset(e);
#endif
#if DEZIP_HAVE_LZMA
  LzmaReset(e);
#endif
#if DEZIP_HAVE_ZSTD
  ZstdReset(e);
#endif
  GiveLibraryMemory(e);
}
