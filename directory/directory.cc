// directory.cc -- end-record search, directory load and entry parsing.
//
// The end record is searched backwards from the end of the file; the central
// directory from its start offset up to and including the end record's
// signature is loaded into one block (or, from 64000 bytes on, walked through
// a 64000-byte window that is refilled from the still open archive), and the
// entries are handed out one per call. Lengths and positions inside the block
// are summed in 32 bits so that a header reaching past 65535 compares as the
// larger number it is.
#include "directory/directory.h"

#include <cstring>

#include "directory/names.h"
#include "directory/records.h"

namespace {

constexpr uint32_t kSearchWindow = 4096;
constexpr uint32_t kEndRecordSize = 22;   // fixed part of the end record
constexpr uint32_t kCentralFixed = 46;    // fixed part of a central file header
// Consecutive windows overlap by an end record's fixed part, so a record that
// straddles two windows is still seen whole in one of them.
constexpr uint32_t kSearchStep = kSearchWindow - kEndRecordSize;
static_assert(kSearchStep == 4074);

const uint8_t kEndSignature[4] = {0x50, 0x4B, 0x05, 0x06};
const uint8_t kCentralSignature[4] = {0x50, 0x4B, 0x01, 0x02};

bool Windowed(const DirectoryCursor* c) { return c->BufferSize == kDirectoryWindow; }

// Gives E, the end record's file offset, or -1 after closing the archive
// (no record, or a seek or read that failed or came up short).
int64_t FindEndRecord(FileHandle archive, uint64_t length, uint32_t* startOffset) {
  uint32_t window = length > kSearchWindow ? kSearchWindow : static_cast<uint32_t>(length);
  uint64_t base = length - window;
  auto* block = static_cast<uint8_t*>(AllocBlock(window));
  for (;;) {
    SeekAbsolute(archive, base);
    if (LastIoError() != 0) break;
    size_t got = ReadBlock(archive, block, window);
    if (LastIoError() != 0 || got < window) break;
    if (window >= kEndRecordSize) {
      for (uint32_t d = window - kEndRecordSize + 1; d-- > 0;) {
        if (std::memcmp(block + d, kEndSignature, 4) == 0) {
          *startOffset = Get32(block + d + 16);
          FreeBlock(block, window);
          return static_cast<int64_t>(base + d);
        }
      }
    }
    if (base == 0) break;
    base = base > kSearchStep ? base - kSearchStep : 0;
  }
  FreeBlock(block, window);
  CloseFile(archive);
  LastIoError();
  return -1;
}

// Windowed mode: drops the bytes handed out, moves the unparsed tail to the
// front and fills the rest of the window from the archive. False when the
// read failed.
bool Refill(DirectoryCursor* c) {
  uint32_t tail = c->ValidBytes - c->Position;
  std::memmove(c->Buffer, c->Buffer + c->Position, tail);
  size_t got = ReadBlock(c->Archive, c->Buffer + tail, c->BufferSize - tail);
  if (LastIoError() != 0) return false;
  c->ValidBytes = tail + static_cast<uint32_t>(got);
  c->Position = 0;
  return true;
}

// Length of the whole header at Position; only valid when its fixed part is loaded.
uint32_t HeaderLength(const DirectoryCursor* c) {
  const uint8_t* h = c->Buffer + c->Position;
  return kCentralFixed + Get16(h + 28) + Get16(h + 30) + Get16(h + 32);
}

bool FixedPartLoaded(const DirectoryCursor* c) {
  return static_cast<uint32_t>(c->Position) + kCentralFixed <= c->ValidBytes;
}

bool WholeHeaderLoaded(const DirectoryCursor* c) {
  return static_cast<uint32_t>(c->Position) + HeaderLength(c) <= c->ValidBytes;
}

}  // namespace

int OpenDirectory(const char* name, DirectoryCursor* cursor) {
  FileHandle archive = OpenExisting(name, kOpenReadDenyNone);
  if (LastIoError() != 0 || archive == kNoFile) return kDirUnreadable;

  uint64_t length = FileLength(archive);
  CheckFatal("FileLength");
  if (length == 0) {
    CloseFile(archive);
    LastIoError();
    return kDirUnreadable;
  }

  uint32_t start = 0;
  int64_t endRecord = FindEndRecord(archive, length, &start);
  if (endRecord < 0) return kDirUnreadable;

  // L covers the entries and the end record's signature, so that the walk
  // stops on that signature. S beyond E + 4 makes it negative: damaged.
  int64_t dirLength = endRecord - static_cast<int64_t>(start) + 4;
  if (endRecord < static_cast<int64_t>(kCentralFixed) || dirLength < 0) {
    CloseFile(archive);
    LastIoError();
    return kDirBadStructure;
  }
  uint16_t bufferSize = dirLength >= kDirectoryWindow ? kDirectoryWindow
                                                      : static_cast<uint16_t>(dirLength);

  auto* buffer = static_cast<uint8_t*>(AllocBlock(bufferSize));
  SeekAbsolute(archive, start);
  size_t got = 0;
  int error = LastIoError();
  if (error == 0) {
    got = ReadBlock(archive, buffer, bufferSize);
    error = LastIoError();
  }
  if (error != 0) {
    FreeBlock(buffer, bufferSize);
    CloseFile(archive);
    LastIoError();
    return kDirUnreadable;
  }

  cursor->Buffer = buffer;
  cursor->BufferSize = bufferSize;
  cursor->ValidBytes = static_cast<uint32_t>(got);
  cursor->Position = 0;
  if (Windowed(cursor)) {
    cursor->Archive = archive;
  } else {
    CloseFile(archive);
    LastIoError();
    cursor->Archive = kNoFile;
  }

  int result = ParseCentralEntry(cursor);
  if (result != kDirEntry) CloseDirectory(cursor);
  return result;
}

int ParseCentralEntry(DirectoryCursor* cursor) {
  DirectoryCursor* c = cursor;
  if (c->Buffer == nullptr) return kDirEnd;

  if (Windowed(c) && (!FixedPartLoaded(c) || !WholeHeaderLoaded(c))) {
    if (!Refill(c)) return kDirEnd;
  }

  const uint8_t* h = c->Buffer + c->Position;
  if (static_cast<uint32_t>(c->Position) + 4 <= c->ValidBytes &&
      std::memcmp(h, kEndSignature, 4) == 0) {
    return kDirEnd;
  }
  if (!FixedPartLoaded(c)) return kDirEnd;
  // In windowed mode this is also a header longer than the whole window.
  if (!WholeHeaderLoaded(c)) return kDirEnd;
  if (std::memcmp(h, kCentralSignature, 4) != 0) return kDirEnd;

  c->EntryDateTime = Get32(h + 12);
  c->EntryUncompressedSize = Get32(h + 24);
  c->EntryCompressedSize = Get32(h + 20);
  c->EntryOffset = Get32(h + 42);
  c->EntryMethod = Get16(h + 10);
  c->EntryAttributes = h[5] == 0 ? h[38] : 0;

  DecideHostName(h, &c->EntryWholeName);
  for (char& ch : c->EntryWholeName) {
    if (ch == '/') ch = '\\';
  }
  size_t shown = CharactersPrefix(c->EntryWholeName, kEntryNameChars);
  std::memcpy(c->EntryName, c->EntryWholeName.data(), shown);
  c->EntryName[shown] = '\0';

  c->Position = static_cast<uint16_t>(c->Position + HeaderLength(c));
  return kDirEntry;
}

int NextEntry(DirectoryCursor* cursor) {
  if (cursor->Buffer == nullptr) return kDirEnd;  // closed: nothing to parse
  int result = ParseCentralEntry(cursor);
  if (result != kDirEntry) CloseDirectory(cursor);
  return result;
}

void CloseDirectory(DirectoryCursor* cursor) {
  if (cursor->Buffer == nullptr) return;
  if (Windowed(cursor) && cursor->Archive != kNoFile) {
    CloseFile(cursor->Archive);
    LastIoError();  // a failed close of a read-only file changes nothing
  }
  FreeBlock(cursor->Buffer, cursor->BufferSize);
  cursor->Buffer = nullptr;
  cursor->Archive = kNoFile;
  cursor->BufferSize = 0;
  cursor->Position = 0;
  cursor->ValidBytes = 0;
}
