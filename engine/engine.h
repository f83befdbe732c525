// engine.h -- the record of one extraction engine: everything one thread's
// extractions keep between their steps, passed to every engine call.
//
// The engine keeps no state of its own outside this record, so each thread
// that extracts owns one Engine and a second thread is safe by construction
// (tests/engine_state_test.py holds the engine's objects to that). The
// record is large (the input buffer, the local extra field, the decoders'
// tables): its owner keeps it on the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/platform.h"

// Stands in both sizes of an entry whose local header has flag bit 3: larger
// than any archive, so that as an input bound it never stops an entry, and
// small enough that the bound + 2 cannot wrap.
constexpr uint64_t kUnknownSize = 0x7FFFFFFFFFFFFFFF;
// Look-ahead room past the input bound: NeedBits(16) with one bit of the
// last byte still unused asks for two bytes more. A refill that starts more
// than this past the bound is refused.
constexpr uint64_t kLookAheadBytes = 2;
constexpr uint32_t kWindowSize = 32768;
// A stored entry longer than the window is copied in blocks of this size, a
// whole read-ahead block of the host's, which it then reads straight in.
constexpr uint32_t kStoredBlockSize = 131072;
constexpr int kInputSize = 2048;
// InputBuffer's bytes past the kInputSize that are read into: room for the
// fast loops' word loads near the end (they never use those bytes).
constexpr int kInputSlop = 16;
// The largest local extra field: its length is a 16-bit field.
constexpr size_t kLocalExtraRoom = 65535;
// A link entry's data, its text, go to memory instead of to a file. The
// host's longest link text and its NUL fit; a longer one is a failed write.
constexpr size_t kLinkRoom = 4096;

// Asked by ExtractEntry once it has read an entry's local header, before
// anything else about the entry is looked at: may the archive's bytes
// [start, end), the local header with its name and extra field and then the
// entry's compressed data, be extracted? False makes the entry bad data (4),
// with nothing created. `admit` null, the default, admits every entry.
struct RangeCheck {
  bool (*admit)(void* context, uint64_t start, uint64_t end) = nullptr;
  void* context = nullptr;
};

// Asked by a library method's decoder (library.h) before its stream takes
// `bytes` more memory, and told when it gives them back: the scheduler's
// bound on what the library streams of all threads hold. False refuses them
// (the decoder stops with kExtractWriteError). `take` null admits every amount.
struct MemoryCheck {
  bool (*take)(void* context, uint64_t bytes) = nullptr;
  void (*give)(void* context, uint64_t bytes) = nullptr;
  void* context = nullptr;
};

// A directory entry's time, noted for ApplyDirectoryTimes.
struct PendingDirectory {
  std::string Path;  // the target path, separator at the end
  size_t Depth;      // separators in Path
  FileTime Time;
  uint32_t DosStamp;
};

// What decided a failed entry's result (1 to 4), for the user to be told
// why; the console words it. Offsets count from the archive's first byte.
enum class FailureKind : uint8_t {
  kNone,
  // A host call failed: Path says on what, Status why.
  kOpenArchive,     // opening the archive (Path: its name as given)
  kReadArchive,     // reading it
  kCreate,          // creating the output
  kWrite,           // writing it
  kPutInPlace,      // putting it in place under its name
  kMakeLink,        // making a link entry's link
  kMakeDirectory,   // making a directory entry's directory (Path: the step that failed)
  // What the archive's bytes say.
  kArchiveEnded,    // the archive ends at Offset, before the entry's data end at End
  kDescriptorCut,   // the archive ends at Offset, inside the data descriptor
  kNoLocalHeader,   // no local header at Offset
  kLocalHeaderCut,  // the archive ends at End, inside the local header at Offset
  kLocalZip64,      // the local ZIP64 extra field cannot be read whole, or is too short
  kSizePastEnd,     // the local ZIP64 compressed size Size runs past the archive's end at End
  kOverlap,         // the entry's bytes [Offset, End) share a byte with an earlier entry's
  kInvalidData,     // the decoder of Method found invalid data, reading at Offset
  kPastRange,       // the data need bytes past their end at End
  kSizeExceeded,    // the output passes the declared size Size (a ZIP64 one)
  kSizeDiffers,     // Count bytes decoded (CRC-32 correct), Size declared
  kCrc,             // the CRC-32 of the data is Computed, Expected is the archive's
};

struct EntryFailure {
  FailureKind Kind = FailureKind::kNone;
  std::string Path;  // the file the host call was about
  IoStatus Status;   // the host call's error and errno
  uint16_t Method = 0;
  uint64_t Offset = 0;
  uint64_t End = 0;
  uint64_t Size = 0;
  uint64_t Count = 0;
  uint32_t Expected = 0;
  uint32_t Computed = 0;
};

struct HuffmanEntry;
struct InflateTables;   // inflate.cc: the packed tables of the block in hand and of the fixed codes, the history ring
struct ExplodeTables;   // explode_fast.cc: the fast loop's packed tables of the entry in hand
struct UnshrinkTables;  // unshrink_fast.cc: the fast loop's history and string table
struct UnreduceTables;  // unreduce.h: the follower sets of the entry in hand
struct Bzip2Stream;     // bzip2.cc, lzma.cc, zstd.cc: each library's stream record
struct LzmaStream;
struct ZstdStream;

constexpr int kHuffmanSpareLists = 17;  // released table blocks by index bits 0..16

struct Engine {
  // The host services of the thread that owns this engine.
  ::Host* Host = nullptr;

  // Decoders may take their fast inner loops (same results, same bytes); off
  // runs only the careful loops, the reference the fast ones are checked
  // against.
  bool FastDecoding = true;

  // ---- Streams: what every decoder shares (streams.h) ----
  uint8_t* Window = nullptr;           // kWindowSize bytes while an entry is extracted, else null
                                       // (inflate points it into its history ring meanwhile)
  uint32_t WindowPos = 0;              // next write index into Window (inflate: up to 65536)
  uint8_t* StoredBlock = nullptr;      // kStoredBlockSize bytes once a long stored entry was copied
  uint8_t InputBuffer[kInputSize + kInputSlop];  // compressed bytes as read, kInputSize at most
  int16_t InputPos = 0;                // next unread byte of InputBuffer
  int16_t InputLast = -1;              // last valid byte of InputBuffer; -1 = empty
  // Last byte of InputBuffer that is the archive's: after it, up to
  // InputLast, stand the zeros given in place of bytes past InputBound (or
  // stale bytes after a refusal). The fast loops read no further.
  int16_t InputDataLast = -1;
  uint32_t BitBuffer = 0;              // unconsumed bits, next bit in bit 0
  uint8_t BitCount = 0;                // valid bits in BitBuffer, at most 23
  // Sizes and counts are 64-bit: ZIP64 entries exceed 4 GiB.
  uint64_t CompressedSize = 0;         // entry's compressed size, or kUnknownSize
  // Where InputBuffer's end stands, in bytes from the entry's data start
  // (zeros given past InputBound included); CopyStored: the bytes copied.
  uint64_t CompressedRead = 0;
  // The entry's range in bytes from its data start: no byte at or past it is
  // read from the archive as the entry's data. kUnknownSize: the archive's end.
  uint64_t InputBound = 0;
  // How far the refills went in 2048-byte blocks from the data start; a
  // refill polls the keyboard only when it starts there, on ground no earlier
  // refill covered.
  uint64_t InputReached = 0;
  uint64_t UncompressedSize = 0;       // entry's uncompressed size, or kUnknownSize
  uint32_t RunningCrc = 0xFFFFFFFF;    // CRC-32 register over every byte written
  int16_t AbortKey = -1;               // key that aborts; negative = none does
  bool AbortRequested = false;         // AbortKey was taken from the keyboard
  bool InputExhausted = false;         // a refill was refused at the bound or a read failed
  bool InputPadded = false;            // zeros were given for bytes past InputBound
  bool InputRefused = false;           // a refill was refused past InputBound + kLookAheadBytes
  bool InputFileEnded = false;         // a read gave nothing: the archive ended (or failed)
  // Bytes written to the output so far; a write that would take it past
  // OutputLimit is not made and sets OutputLimitPassed.
  uint64_t OutputCount = 0;
  uint64_t OutputLimit = UINT64_MAX;
  bool OutputLimitPassed = false;
  FileHandle ArchiveFile = kNoFile;    // the engine's own handle on the archive
  FileHandle OutputFile = kNoFile;     // the file being written
  uint16_t EntryFlags = 0;             // general-purpose flags of the current entry

  // ---- Decoders ----
  bool InflateWindowFull = false;      // a whole window was written in this entry (inflate.h)
  int ExplodeDistanceWidth = 7;        // the distance width explode chose for the last entry
  int16_t UnshrinkFreeHead = 257;      // first code of unshrink's free list (unshrink.h)
  uint16_t UnshrinkOutCount = 0;       // bytes waiting in unshrink's output buffer
  // Taken at their first use, kept until EngineReset.
  InflateTables* Inflate = nullptr;
  ExplodeTables* Explode = nullptr;
  UnshrinkTables* Unshrink = nullptr;
  UnreduceTables* Unreduce = nullptr;
  // Huffman table blocks released for the next sets (huffman.cc), by index bits.
  HuffmanEntry* HuffmanSpare[kHuffmanSpareLists] = {};

  // ---- Library methods (library.h) ----
  // Each library's stream, taken at its first entry; kept (with memory of at
  // most kLibraryKeptMemory) until EngineReset.
  Bzip2Stream* Bzip2 = nullptr;
  LzmaStream* Lzma = nullptr;
  ZstdStream* Zstd = nullptr;
  MemoryCheck LibraryMemory;           // the walk's check; none admits every amount
  uint64_t LibraryHeld = 0;            // what the stream in hand took through LibraryMemory

  // ---- One entry (extract.cc, unix_meta.cc) ----
  RangeCheck AdmitRange;               // the walk's range check; none admits every entry
  // The central directory's uncompressed size (kUnknownSize where it gave
  // none), for the library methods under a data descriptor.
  uint64_t CentralUncompressedSize = kUnknownSize;
  bool CreateTried = false;            // the entry reached its output's creation (directories may be made)
  // A worker's: an entry whose output passes its declared size, or the
  // central uncompressed size the look-ahead counted, is stopped there and
  // handed back (HandedBack), so that the bytes in flight stay within what
  // was counted; the committer runs it again as the one-thread program does.
  bool HandBack = false;
  bool HandedBack = false;             // the last entry was stopped so
  bool OutputToLink = false;           // the output is LinkText, not OutputFile
  EntryFailure Failure;                // why the last entry failed; Kind kNone when it did not
  uint8_t LocalExtra[kLocalExtraRoom];  // the local extra field of the entry in hand
  uint8_t LinkText[kLinkRoom];         // a link entry's text
  size_t LinkLength = 0;
  std::vector<PendingDirectory> PendingDirectories;  // directory entries' times, in entry order
};

// Gives back every block the engine kept (the decoders' tables, the window)
// and clears the record to its start, the range check included.
void EngineReset(Engine& e);
