// streams.cc -- input refill, output flush, CRC-32 and the abort-key poll.
#include "engine/streams.h"

#include <cstring>

uint8_t* Window = nullptr;
uint16_t WindowPos = 0;
uint8_t InputBuffer[kInputSize];
int16_t InputPos = 0;
int16_t InputLast = -1;
uint32_t BitBuffer = 0;
uint8_t BitCount = 0;
uint32_t CompressedSize = 0;
uint32_t CompressedRead = 0;
uint32_t UncompressedSize = 0;
uint32_t RunningCrc = 0xFFFFFFFF;
int16_t AbortKey = -1;
bool AbortRequested = false;
bool InputExhausted = false;
FileHandle ArchiveFile = kNoFile;
FileHandle OutputFile = kNoFile;
uint16_t EntryFlags = 0;
bool FastDecoding = true;

const uint16_t MaskBits[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F,
                               0x003F, 0x007F, 0x00FF, 0x01FF, 0x03FF, 0x07FF,
                               0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

namespace {

// The reflected CRC-32 table of polynomial 0xEDB88320, built at compile time.
struct CrcTable {
  uint32_t entry[256];
  constexpr CrcTable() : entry() {
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entry[n] = c;
    }
  }
};
constexpr CrcTable kCrcTable;
static_assert(kCrcTable.entry[1] == 0x77073096u);

}  // namespace

void Crc32Update(const uint8_t* data, uint32_t count) {
  uint32_t crc = RunningCrc;
  for (uint32_t i = 0; i < count; i++) crc = kCrcTable.entry[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  RunningCrc = crc;
}

void PollAbortKey() {
  if (!KeyAvailable()) return;
  int code = ReadKeyCode();
  if (code == 0) code = 256 + ReadKeyCode();
  if (AbortKey >= 0 && code == AbortKey) AbortRequested = true;
}

void FillInput() {
  // The bound is the size plus 2, in 64 bits so that it cannot overflow.
  if (static_cast<uint64_t>(CompressedRead) > static_cast<uint64_t>(CompressedSize) + 2) {
    InputLast = kInputSize - 1;  // counts as full with the stale bytes it holds
    InputExhausted = true;
  } else {
    PollAbortKey();
    size_t count = ReadBlock(ArchiveFile, InputBuffer, kInputSize);
    if (LastIoError() != 0 || count == 0) {
      count = kInputSize;
      InputExhausted = true;
    }
    CompressedRead += static_cast<uint32_t>(count);
    InputLast = static_cast<int16_t>(count - 1);
  }
  InputPos = 0;
}

bool FlushWindow(uint32_t n) {
  size_t written = WriteBlock(OutputFile, Window, n);
  bool ok = written == n;
  if (LastIoError() != 0) ok = false;
  Crc32Update(Window, n);
  return ok;
}

void AllocWindow() {
  Window = static_cast<uint8_t*>(AllocBlock(kWindowSize));
  std::memset(Window, 0, kWindowSize);
}

void FreeWindow() {
  if (Window != nullptr) FreeBlock(Window, kWindowSize);
  Window = nullptr;
}

void BeginEntryStreams(FileHandle archive, FileHandle output, uint32_t compressedSize,
                       uint32_t uncompressedSize, uint16_t flags, int16_t abortKey) {
  std::memset(Window, 0, kWindowSize);
  ArchiveFile = archive;
  OutputFile = output;
  CompressedSize = compressedSize;
  UncompressedSize = uncompressedSize;
  EntryFlags = flags;
  CompressedRead = 0;
  AbortRequested = false;
  InputExhausted = false;
  AbortKey = abortKey;
  RunningCrc = 0xFFFFFFFF;
  InputPos = 0;
  InputLast = -1;
  BitBuffer = 0;
  BitCount = 0;
  WindowPos = 0;
}

void StreamsReset() {
  FreeWindow();
  WindowPos = 0;
  InputPos = 0;
  InputLast = -1;
  BitBuffer = 0;
  BitCount = 0;
  CompressedSize = CompressedRead = UncompressedSize = 0;
  RunningCrc = 0xFFFFFFFF;
  AbortKey = -1;
  AbortRequested = InputExhausted = false;
  ArchiveFile = OutputFile = kNoFile;
  EntryFlags = 0;
  FastDecoding = true;
}
