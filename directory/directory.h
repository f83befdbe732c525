// directory.h -- finds the end record, loads the central directory and hands
// its entries out one at a time.
#pragma once

#include <cstdint>
#include <string>

#include "directory/unix_fields.h"
#include "platform/host.h"
#include "platform/platform.h"

enum DirectoryResult : int {
  kDirEntry = 0,         // an entry is in the cursor
  kDirEnd = 1,           // no more entries
  kDirUnreadable = -1,   // cannot open/read, empty, no end record, or a refill read failed
  kDirBadStructure = -2, // damaged: end records, or a header before the directory's stated end
};

constexpr uint16_t kDirectoryWindow = 64000;  // window size; marks windowed mode
constexpr int kEntryNameChars = 79;           // characters of EntryName
// Room for 79 characters of up to 4 UTF-8 bytes each, and a NUL.
constexpr int kEntryNameRoom = 4 * kEntryNameChars + 1;

// Why the directory gave kDirUnreadable or kDirBadStructure, for the user to
// be told. Offsets count from the archive's first byte.
enum class DirectoryProblem : uint8_t {
  kNone,
  kOpen,             // the archive cannot be opened (Status)
  kRead,             // a read of it failed (Status)
  kEmpty,            // it holds 0 bytes
  kNoEndRecord,      // no end-of-central-directory record
  kNoRoom,           // the end record at Offset leaves no room for a central header before it
  kZip64Record,      // the ZIP64 end record the locator at Offset points to is missing or damaged
  kStartPastEnd,     // the stated start Offset lies past the directory's end at End
  kNoHeaderAtStart,  // no central header at Offset, where the directory starts (nor where its end puts it)
  kNoHeader,         // the bytes at Offset, before the stated end at End, are no central header
  kHeaderCut,        // the central header at Offset runs past the directory's bytes, which end at End
  kZip64Field,       // the ZIP64 extra field of the central header at Offset is too short
};

struct DirectoryFailure {
  DirectoryProblem Problem = DirectoryProblem::kNone;
  uint64_t Offset = 0;
  uint64_t End = 0;
  IoStatus Status;
};

struct DirectoryCursor {
  uint8_t* Buffer = nullptr;       // loaded directory bytes; null while closed
  uint16_t BufferSize = 0;         // directory length, or kDirectoryWindow in windowed mode
  // Offset of the next central header to parse; 32 bits, since a header
  // longer than the window is held whole (at most 46 + 3 * 65535 bytes).
  uint32_t Position = 0;
  uint32_t EntryDateTime = 0;      // DOS time low 16 bits, date high 16
  // Sizes and offset are 64-bit: ZIP64 fields replace the 32-bit markers.
  uint64_t EntryUncompressedSize = 0;
  uint64_t EntryCompressedSize = 0;
  uint64_t EntryOffset = 0;        // local header offset, prefix shift added
  // Which of the sizes came from the ZIP64 field (the 32-bit one held the marker).
  bool EntryUncompressedZip64 = false;
  bool EntryCompressedZip64 = false;
  // The whole name's first 79 characters (never a part of a UTF-8 sequence).
  char EntryName[kEntryNameRoom] = {};
  uint16_t EntryMethod = 0;
  uint8_t EntryAttributes = 0;     // DOS attributes when made on host 0, else 0
  // The host name (directory/names.h; cut only at a NUL, '/' turned to '\'):
  // written, printed and judged as the entry's name.
  std::string EntryWholeName;
  // The st_mode (0 unless made on a Unix host) and the exact times.
  UnixFields EntryUnix;
  // Kept with the buffer:
  uint32_t ValidBytes = 0;         // bytes of Buffer that hold directory data
  uint32_t BufferRoom = 0;         // bytes allocated: BufferSize, more while a long header is held
  uint64_t BufferStart = 0;        // file offset of Buffer[0]
  // File offset where the directory ends by its start and stated size; 0
  // when the size is not known. A header that cannot be parsed before it is damage.
  uint64_t StatedEnd = 0;
  // Added to every local-header offset: the bytes a stub in front of the
  // archive moved it by (0 for an archive whose offsets are right).
  uint64_t OffsetShift = 0;
  FileHandle Archive = kNoFile;    // windowed mode only: the archive, kept open
  // Set with a result of kDirUnreadable or kDirBadStructure; kept when the
  // cursor is closed, cleared by OpenDirectory.
  DirectoryFailure Failure;
};

int OpenDirectory(const char* name, DirectoryCursor* cursor);
int NextEntry(DirectoryCursor* cursor);
void CloseDirectory(DirectoryCursor* cursor);
int ParseCentralEntry(DirectoryCursor* cursor);
