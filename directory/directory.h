// directory.h -- finds the end record, loads the central directory and hands
// its entries out one at a time.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

enum DirectoryResult : int {
  kDirEntry = 0,        // an entry is in the cursor
  kDirEnd = 1,          // no more entries
  kDirUnreadable = -1,  // cannot open/read, empty, or no end record
  kDirBadStructure = -2,
};

constexpr uint16_t kDirectoryWindow = 64000;  // window size; marks windowed mode
constexpr int kEntryNameChars = 79;           // characters of EntryName
// Room for 79 characters of up to 4 UTF-8 bytes each, and a NUL.
constexpr int kEntryNameRoom = 4 * kEntryNameChars + 1;

struct DirectoryCursor {
  uint8_t* Buffer = nullptr;       // loaded directory bytes; null while closed
  uint16_t BufferSize = 0;         // directory length, or kDirectoryWindow in windowed mode
  uint16_t Position = 0;           // offset of the next central header to parse
  uint32_t EntryDateTime = 0;      // DOS time low 16 bits, date high 16
  uint32_t EntryUncompressedSize = 0;
  uint32_t EntryCompressedSize = 0;
  uint32_t EntryOffset = 0;        // local header offset
  // The whole name's first 79 characters (never a part of a UTF-8 sequence).
  char EntryName[kEntryNameRoom] = {};
  uint16_t EntryMethod = 0;
  uint8_t EntryAttributes = 0;     // DOS attributes when made on host 0, else 0
  // The host name (directory/names.h; cut only at a NUL, '/' turned to '\'):
  // written, printed and judged as the entry's name.
  std::string EntryWholeName;
  // Kept with the buffer:
  uint32_t ValidBytes = 0;         // bytes of Buffer that hold directory data
  FileHandle Archive = kNoFile;    // windowed mode only: the archive, kept open
};

int OpenDirectory(const char* name, DirectoryCursor* cursor);
int NextEntry(DirectoryCursor* cursor);
void CloseDirectory(DirectoryCursor* cursor);
int ParseCentralEntry(DirectoryCursor* cursor);
