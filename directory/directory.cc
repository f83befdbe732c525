// directory.cc -- end-record search, directory load and entry parsing.
//
// The end record is searched backwards from the end of the file; the central
// directory from its start offset up to and including the end record's
// signature is loaded into one block (or, from 64000 bytes on, walked through
// a 64000-byte window that is refilled from the still open archive), and the
// entries are handed out one per call. Lengths and positions inside the block
// are summed in 32 bits so that a header reaching past 65535 compares as the
// larger number it is; file offsets are 64-bit throughout.
//
// ZIP64 acts only where the classic records cannot tell: when the end record
// holds a marker and a ZIP64 locator stands right before it. A stub in front
// of the archive is found by the directory's own position (the record behind
// it less its size) when no central header stands at its stated start.
#include "directory/directory.h"

#include <cstring>

#include "directory/names.h"
#include "directory/records.h"

namespace {

constexpr uint32_t kSearchWindow = 4096;
constexpr uint32_t kEndRecordSize = 22;   // fixed part of the end record
constexpr uint32_t kCentralFixed = 46;    // fixed part of a central file header
constexpr uint32_t kLocatorSize = 20;     // ZIP64 end-of-central-directory locator
constexpr uint32_t kZip64EndFixed = 56;   // ZIP64 end record without extensible data
constexpr uint32_t kZip64EndLead = 12;    // signature and size field, not counted by the size
// Consecutive windows overlap by an end record's fixed part, so a record that
// straddles two windows is still seen whole in one of them.
constexpr uint32_t kSearchStep = kSearchWindow - kEndRecordSize;
static_assert(kSearchStep == 4074);
// A header's name, extra field and comment are 65535 bytes at most each.
constexpr uint32_t kLongestHeader = kCentralFixed + 3 * 65535;

const uint8_t kEndSignature[4] = {0x50, 0x4B, 0x05, 0x06};
const uint8_t kCentralSignature[4] = {0x50, 0x4B, 0x01, 0x02};
const uint8_t kZip64EndSignature[4] = {0x50, 0x4B, 0x06, 0x06};
const uint8_t kLocatorSignature[4] = {0x50, 0x4B, 0x06, 0x07};
const uint8_t kSignatureRecord[4] = {0x50, 0x4B, 0x05, 0x05};  // digital signature, ends a directory

bool Windowed(const DirectoryCursor* c) { return c->BufferSize == kDirectoryWindow; }

// Notes why the walk cannot go on, and gives `result`.
int Fail(DirectoryCursor* c, int result, DirectoryProblem problem, uint64_t offset = 0, uint64_t end = 0,
         IoStatus status = IoStatus{}) {
  c->Failure = DirectoryFailure{problem, offset, end, status};
  return result;
}

// A read that failed, or came up short where the bytes must be there.
IoStatus ReadFailure(IoStatus status) { return status.Ok() ? IoStatus{kIoReadFault, 0} : status; }

void CloseArchive(FileHandle archive) {
  CloseFile(archive);
  LastIoError();  // a failed close of a read-only file changes nothing
}

// Gives the end record's file offset and its fixed part in `record`, or -1
// after closing the archive (no record, or a seek or read that failed or
// came up short: c->Failure says which).
int64_t FindEndRecord(FileHandle archive, uint64_t length, uint8_t record[kEndRecordSize], DirectoryCursor* c) {
  uint32_t window = length > kSearchWindow ? kSearchWindow : static_cast<uint32_t>(length);
  uint64_t base = length - window;
  auto* block = static_cast<uint8_t*>(AllocBlock(window));
  Fail(c, kDirUnreadable, DirectoryProblem::kNoEndRecord);
  for (;;) {
    SeekAbsolute(archive, base);
    IoStatus status = TakeIoStatus();
    if (!status.Ok()) {
      Fail(c, kDirUnreadable, DirectoryProblem::kRead, base, 0, status);
      break;
    }
    size_t got = ReadBlock(archive, block, window);
    status = TakeIoStatus();
    if (!status.Ok() || got < window) {
      Fail(c, kDirUnreadable, DirectoryProblem::kRead, base, 0, ReadFailure(status));
      break;
    }
    if (window >= kEndRecordSize) {
      for (uint32_t d = window - kEndRecordSize + 1; d-- > 0;) {
        if (std::memcmp(block + d, kEndSignature, 4) == 0) {
          std::memcpy(record, block + d, kEndRecordSize);
          FreeBlock(block, window);
          c->Failure = DirectoryFailure{};
          return static_cast<int64_t>(base + d);
        }
      }
    }
    if (base == 0) break;
    base = base > kSearchStep ? base - kSearchStep : 0;
  }
  FreeBlock(block, window);
  CloseArchive(archive);
  return -1;
}

// Reads `count` bytes at `offset`; false when the seek or read fails or comes up short.
bool ReadAt(FileHandle archive, uint64_t offset, uint8_t* out, uint32_t count) {
  SeekAbsolute(archive, offset);
  if (LastIoError() != 0) return false;
  size_t got = ReadBlock(archive, out, count);
  return LastIoError() == 0 && got == count;
}

// Where the directory is, as the end records state it.
constexpr uint64_t kNoStart = UINT64_MAX;  // a stated start that lies beyond its records

struct DirectoryExtent {
  uint64_t statedStart = 0; // as the record states it
  uint64_t start = 0;       // the stated start with the shift added, or kNoStart
  uint64_t size = 0;        // stated size
  bool sizeKnown = false;   // false: the classic field holds a marker no ZIP64 record resolved
  bool holdsEntries = false;
  // File offset of the record right behind the directory (the end record, or
  // the ZIP64 end record): the directory's own end, whatever its stated start.
  uint64_t follower = 0;
  uint64_t shift = 0;       // prefix shift found from the ZIP64 end record
};

DirectoryExtent ClassicExtent(const uint8_t* record, uint64_t endRecord) {
  DirectoryExtent x;
  x.statedStart = x.start = Get32(record + 16);
  x.size = Get32(record + 12);
  x.sizeKnown = x.size != kZip64Marker32;
  x.holdsEntries = Get16(record + 10) != 0 || x.size != 0;
  x.follower = endRecord;
  return x;
}

bool HoldsZip64Marker(const uint8_t* record) {
  return Get16(record + 8) == kZip64Marker16 || Get16(record + 10) == kZip64Marker16 ||
         Get32(record + 12) == kZip64Marker32 || Get32(record + 16) == kZip64Marker32;
}

// The ZIP64 end record the locator at `locator` points to, or, when it is
// not there, right before the locator (a stub moved it: the difference is
// the shift). kDirEntry with the extent filled, kDirEnd when there is no
// locator (the classic records stand), kDirBadStructure when the records
// are damaged or point outside the file.
int Zip64Extent(FileHandle archive, uint64_t locator, DirectoryExtent* x) {
  uint8_t loc[kLocatorSize];
  if (!ReadAt(archive, locator, loc, kLocatorSize) || std::memcmp(loc, kLocatorSignature, 4) != 0)
    return kDirEnd;
  uint64_t stated = Get64(loc + 8);
  uint8_t rec[kZip64EndFixed];
  uint64_t actual = stated;
  if (stated > locator || locator - stated < kZip64EndFixed ||
      !ReadAt(archive, stated, rec, kZip64EndFixed) || std::memcmp(rec, kZip64EndSignature, 4) != 0) {
    if (locator < kZip64EndFixed) return kDirBadStructure;
    actual = locator - kZip64EndFixed;
    if (actual < stated || !ReadAt(archive, actual, rec, kZip64EndFixed) ||
        std::memcmp(rec, kZip64EndSignature, 4) != 0)
      return kDirBadStructure;
  }
  // The record with its extensible data ends at the locator at the latest.
  uint64_t recordSize = Get64(rec + 4);
  if (recordSize < kZip64EndFixed - kZip64EndLead || recordSize > locator - actual - kZip64EndLead)
    return kDirBadStructure;
  uint64_t count = Get64(rec + 32);
  x->size = Get64(rec + 40);
  x->sizeKnown = true;
  x->shift = actual - stated;
  x->follower = actual;
  // Every header is 46 bytes at least, and the directory lies before the record.
  if (x->size > actual || count > x->size / kCentralFixed) return kDirBadStructure;
  x->holdsEntries = count != 0 || x->size != 0;
  x->statedStart = Get64(rec + 48);
  // A start beyond the record is no start; the directory's own position may still hold it.
  x->start = x->statedStart <= actual - x->shift ? x->statedStart + x->shift : kNoStart;
  return kDirEntry;
}

// Loads the directory from `start` up to and including the end record's
// signature at `endRecord` into the cursor (whole, or its first window).
// kDirEntry when loaded; kDirBadStructure when `start` lies beyond the
// signature; kDirUnreadable when the seek or read failed (buffer released).
int LoadDirectory(FileHandle archive, uint64_t start, uint64_t endRecord, DirectoryCursor* c) {
  // The length covers the entries and the end record's signature, so that
  // the walk stops on that signature.
  if (start > endRecord + 4) return Fail(c, kDirBadStructure, DirectoryProblem::kStartPastEnd, start, endRecord);
  uint64_t dirLength = endRecord + 4 - start;
  uint16_t bufferSize = dirLength >= kDirectoryWindow ? kDirectoryWindow
                                                      : static_cast<uint16_t>(dirLength);
  auto* buffer = static_cast<uint8_t*>(AllocBlock(bufferSize));
  SeekAbsolute(archive, start);
  size_t got = 0;
  IoStatus status = TakeIoStatus();
  if (status.Ok()) {
    got = ReadBlock(archive, buffer, bufferSize);
    status = TakeIoStatus();
  }
  if (!status.Ok()) {
    FreeBlock(buffer, bufferSize);
    return Fail(c, kDirUnreadable, DirectoryProblem::kRead, start, 0, status);
  }
  c->Buffer = buffer;
  c->BufferSize = bufferSize;
  c->BufferRoom = bufferSize;
  c->BufferStart = start;
  c->ValidBytes = static_cast<uint32_t>(got);
  c->Position = 0;
  return kDirEntry;
}

void ReleaseBuffer(DirectoryCursor* c) {
  FreeBlock(c->Buffer, c->BufferRoom);
  c->Buffer = nullptr;
  c->BufferSize = 0;
  c->BufferRoom = 0;
  c->ValidBytes = 0;
  c->Position = 0;
}

bool StartsWithCentralHeader(const DirectoryCursor* c) {
  return c->ValidBytes >= 4 && std::memcmp(c->Buffer, kCentralSignature, 4) == 0;
}

// Loads the directory at its stated start, or, when no central header
// stands there, at its own position (the record behind it less its size),
// taking the difference as the shift of every offset. A directory whose size
// is unknown is loaded at its stated start as it is. Only for a directory
// that holds entries.
int LocateDirectory(FileHandle archive, uint64_t endRecord, const DirectoryExtent& x,
                    DirectoryCursor* c) {
  int loaded = x.start == kNoStart
                   ? Fail(c, kDirBadStructure, DirectoryProblem::kStartPastEnd, x.statedStart, x.follower)
                   : LoadDirectory(archive, x.start, endRecord, c);
  if (loaded == kDirUnreadable) return loaded;
  if (loaded == kDirEntry) {
    if (StartsWithCentralHeader(c) || !x.sizeKnown) {
      c->OffsetShift = x.shift;
      c->StatedEnd = x.sizeKnown ? x.start + x.size : 0;
      return kDirEntry;
    }
    ReleaseBuffer(c);
    Fail(c, kDirBadStructure, DirectoryProblem::kNoHeaderAtStart, x.start);
  }
  // The first failure stands: a start past the end, or no header there.
  if (!x.sizeKnown || x.size > x.follower) return kDirBadStructure;
  uint64_t own = x.follower - x.size;
  // Only a stub in front moves a directory: its own position lies behind the stated one.
  if (own == x.start || own <= x.statedStart) return kDirBadStructure;
  const DirectoryFailure first = c->Failure;
  loaded = LoadDirectory(archive, own, endRecord, c);
  if (loaded == kDirBadStructure) c->Failure = first;
  if (loaded != kDirEntry) return loaded;
  if (!StartsWithCentralHeader(c)) {
    ReleaseBuffer(c);
    c->Failure = first;
    return kDirBadStructure;
  }
  c->OffsetShift = own - x.statedStart;
  c->StatedEnd = x.follower;
  return kDirEntry;
}

// Windowed mode: drops the bytes handed out, moves the unparsed tail to the
// front and fills the rest of the window from the archive. False when the
// read failed.
bool Refill(DirectoryCursor* c) {
  uint32_t tail = c->ValidBytes - c->Position;
  std::memmove(c->Buffer, c->Buffer + c->Position, tail);
  c->BufferStart += c->Position;
  c->Position = 0;
  c->ValidBytes = tail;
  size_t got = ReadBlock(c->Archive, c->Buffer + tail, c->BufferSize - tail);
  const IoStatus status = TakeIoStatus();
  if (!status.Ok()) {
    Fail(c, kDirUnreadable, DirectoryProblem::kRead, c->BufferStart + tail, 0, status);
    return false;
  }
  c->ValidBytes = tail + static_cast<uint32_t>(got);
  return true;
}

// Length of the whole header at Position; only valid when its fixed part is loaded.
uint32_t HeaderLength(const DirectoryCursor* c) {
  const uint8_t* h = c->Buffer + c->Position;
  return kCentralFixed + Get16(h + 28) + Get16(h + 30) + Get16(h + 32);
}

bool FixedPartLoaded(const DirectoryCursor* c) { return c->Position + kCentralFixed <= c->ValidBytes; }

bool WholeHeaderLoaded(const DirectoryCursor* c) { return c->Position + HeaderLength(c) <= c->ValidBytes; }

// Windowed mode, right after a refill: a header longer than the window is
// read whole into a block of its own size (bounded by kLongestHeader, not by
// any other field). False when the read failed.
bool HoldLongHeader(DirectoryCursor* c) {
  uint32_t length = HeaderLength(c);
  static_assert(kLongestHeader > kDirectoryWindow);
  if (length > c->BufferRoom) {
    auto* bigger = static_cast<uint8_t*>(AllocBlock(length));
    std::memcpy(bigger, c->Buffer, c->ValidBytes);
    FreeBlock(c->Buffer, c->BufferRoom);
    c->Buffer = bigger;
    c->BufferRoom = length;
  }
  size_t got = ReadBlock(c->Archive, c->Buffer + c->ValidBytes, length - c->ValidBytes);
  const IoStatus status = TakeIoStatus();
  if (!status.Ok()) {
    Fail(c, kDirUnreadable, DirectoryProblem::kRead, c->BufferStart + c->ValidBytes, 0, status);
    return false;
  }
  c->ValidBytes += static_cast<uint32_t>(got);
  return true;
}

// The walk meets bytes it cannot take as a central header: the directory's
// end when they stand at or behind its stated end or are one of the records
// that may follow it, else damage.
int EndOfWalk(DirectoryCursor* c) {
  const uint64_t at = c->BufferStart + c->Position;
  if (at >= c->StatedEnd) return kDirEnd;
  const uint8_t* h = c->Buffer + c->Position;
  if (c->Position + 4 <= c->ValidBytes &&
      (std::memcmp(h, kZip64EndSignature, 4) == 0 || std::memcmp(h, kLocatorSignature, 4) == 0 ||
       std::memcmp(h, kSignatureRecord, 4) == 0))
    return kDirEnd;
  if (c->Position + 4 <= c->ValidBytes && std::memcmp(h, kCentralSignature, 4) == 0)
    return Fail(c, kDirBadStructure, DirectoryProblem::kHeaderCut, at, c->BufferStart + c->ValidBytes);
  return Fail(c, kDirBadStructure, DirectoryProblem::kNoHeader, at, c->StatedEnd);
}

// The 64-bit sizes and offset of the ZIP64 extra field where the header's
// 32-bit fields hold markers; fromZip64 says which sizes it gave ([0]
// uncompressed, [1] compressed). False when the field is too short for them.
bool ReadZip64Fields(const uint8_t* h, uint64_t* uncompressed, uint64_t* compressed, uint64_t* offset,
                     bool fromZip64[2]) {
  uint64_t values[3] = {Get32(h + 24), Get32(h + 20), Get32(h + 42)};
  const bool marked[3] = {values[0] == kZip64Marker32, values[1] == kZip64Marker32,
                          values[2] == kZip64Marker32};
  fromZip64[0] = fromZip64[1] = false;
  if (marked[0] || marked[1] || marked[2]) {
    const uint8_t* extra = h + kCentralFixed + Get16(h + 28);
    const uint16_t extraLength = Get16(h + 30);
    if (!TakeZip64Values(extra, extraLength, marked, values, 3)) return false;
    const uint8_t* data = nullptr;
    uint16_t size = 0;
    const bool field = FindExtraBlock(extra, extraLength, kZip64ExtraTag, &data, &size);
    fromZip64[0] = field && marked[0];
    fromZip64[1] = field && marked[1];
  }
  *uncompressed = values[0];
  *compressed = values[1];
  *offset = values[2];
  return true;
}

// The Unix host's mode and the exact times of the central header h.
void TakeUnixFields(DirectoryCursor* c, const uint8_t* h) {
  c->EntryUnix.Mode = UnixModeOf(h[5], Get32(h + 38));
  const uint8_t* extra = h + kCentralFixed + Get16(h + 28);
  uint16_t extraLength = Get16(h + 30);
  c->EntryUnix.Ut = UtModTime(extra, extraLength);
  c->EntryUnix.Ntfs = NtfsModTime(extra, extraLength);
  c->EntryUnix.Ux = UxModTime(extra, extraLength);
  c->EntryUnix.Pkware = PkwareModTime(extra, extraLength);
}

}  // namespace

int OpenDirectory(const char* name, DirectoryCursor* cursor) {
  cursor->Failure = DirectoryFailure{};
  FileHandle archive = OpenExisting(name, kOpenReadDenyNone);
  const IoStatus opened = TakeIoStatus();
  if (!opened.Ok() || archive == kNoFile)
    return Fail(cursor, kDirUnreadable, DirectoryProblem::kOpen, 0, 0, ReadFailure(opened));

  uint64_t length = FileLength(archive);
  CheckFatal("FileLength");
  if (length == 0) {
    CloseArchive(archive);
    return Fail(cursor, kDirUnreadable, DirectoryProblem::kEmpty);
  }

  uint8_t record[kEndRecordSize];
  int64_t found = FindEndRecord(archive, length, record, cursor);
  if (found < 0) return kDirUnreadable;
  auto endRecord = static_cast<uint64_t>(found);
  DirectoryExtent extent = ClassicExtent(record, endRecord);
  const bool zip64 = HoldsZip64Marker(record);
  // No room for a central header in front of the end record: damage, unless
  // the record says the directory is empty.
  if (endRecord < kCentralFixed && (extent.holdsEntries || zip64)) {
    CloseArchive(archive);
    return Fail(cursor, kDirBadStructure, DirectoryProblem::kNoRoom, endRecord);
  }
  if (zip64 && Zip64Extent(archive, endRecord - kLocatorSize, &extent) == kDirBadStructure) {
    CloseArchive(archive);
    return Fail(cursor, kDirBadStructure, DirectoryProblem::kZip64Record, endRecord - kLocatorSize);
  }
  // No entries in no bytes: an empty archive, wherever its record lies (also
  // after a stub), and nothing is read as a header. A stated start beyond the
  // record is damage, as for any directory.
  if (!extent.holdsEntries) {
    CloseArchive(archive);
    if (extent.start != kNoStart && extent.start <= endRecord + 4) return kDirEnd;
    return Fail(cursor, kDirBadStructure, DirectoryProblem::kStartPastEnd, extent.statedStart, extent.follower);
  }

  int located = LocateDirectory(archive, endRecord, extent, cursor);
  if (located != kDirEntry) {
    CloseArchive(archive);
    return located;
  }
  if (Windowed(cursor)) {
    cursor->Archive = archive;
  } else {
    CloseArchive(archive);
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
    if (!Refill(c)) return kDirUnreadable;
    // Only a central header is held whole; other bytes are judged below.
    if (FixedPartLoaded(c) && std::memcmp(c->Buffer + c->Position, kCentralSignature, 4) == 0 &&
        !WholeHeaderLoaded(c) && HeaderLength(c) > c->BufferSize && !HoldLongHeader(c))
      return kDirUnreadable;
  }

  const uint8_t* h = c->Buffer + c->Position;
  if (c->Position + 4 <= c->ValidBytes && std::memcmp(h, kEndSignature, 4) == 0) return kDirEnd;
  if (!FixedPartLoaded(c) || !WholeHeaderLoaded(c) || std::memcmp(h, kCentralSignature, 4) != 0)
    return EndOfWalk(c);

  uint64_t uncompressed, compressed, offset;
  bool fromZip64[2];
  if (!ReadZip64Fields(h, &uncompressed, &compressed, &offset, fromZip64))
    return Fail(c, kDirBadStructure, DirectoryProblem::kZip64Field, c->BufferStart + c->Position);
  c->EntryDateTime = Get32(h + 12);
  c->EntryUncompressedSize = uncompressed;
  c->EntryCompressedSize = compressed;
  c->EntryUncompressedZip64 = fromZip64[0];
  c->EntryCompressedZip64 = fromZip64[1];
  // Past the end of any file when the shift would wrap: the engine then finds no header.
  c->EntryOffset = offset <= UINT64_MAX - c->OffsetShift ? offset + c->OffsetShift : UINT64_MAX;
  c->EntryMethod = Get16(h + 10);
  c->EntryAttributes = h[5] == 0 ? h[38] : 0;
  TakeUnixFields(c, h);

  DecideHostName(h, &c->EntryWholeName);
  for (char& ch : c->EntryWholeName) {
    if (ch == '/') ch = '\\';
  }
  size_t shown = CharactersPrefix(c->EntryWholeName, kEntryNameChars);
  std::memcpy(c->EntryName, c->EntryWholeName.data(), shown);
  c->EntryName[shown] = '\0';

  c->Position += HeaderLength(c);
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
  if (Windowed(cursor) && cursor->Archive != kNoFile) CloseArchive(cursor->Archive);
  ReleaseBuffer(cursor);
  cursor->Archive = kNoFile;
  cursor->BufferStart = 0;
  cursor->StatedEnd = 0;
  cursor->OffsetShift = 0;
}
