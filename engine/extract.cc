// extract.cc -- ExtractEntry, the stored copy, the directories along a path and the
// path splitter.
//
// One entry becomes one file: the local header is checked, the output is
// created (missing directories made on the way), the method's decoder runs,
// and the CRC-32 decides whether the temporary output is put in place under
// the target name or removed. An earlier file of that name is never touched
// unless the new one was extracted without error. A link entry's data go to
// memory instead and become a symbolic link once their CRC-32 matched.
#include "engine/extract.h"

#include <cstring>
#include <string>

#include "directory/records.h"
#include "engine/explode.h"
#include "engine/inflate.h"
#include "engine/streams.h"
#include "engine/unix_meta.h"
#include "engine/unshrink.h"



namespace {

constexpr uint32_t kLocalHeaderSize = 30;
constexpr uint32_t kDescriptorSignature = 0x08074B50;  // "PK\7\8"
constexpr uint32_t kNoLength = 0xFFFFFFFF;             // size placeholder of streaming writers
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDescriptor = 0x0008;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Makes the directories that targetPath names before its final component,
// changing into each in turn from the current directory, and comes back to
// the current directory on every way out. A component that can neither be
// entered nor made ends the steps; the final component is never touched.
void MakeDirectoriesAlong(const char* targetPath) {
  int mark = CurrentDir();
  if (LastIoError() != 0) return;  // without a way back no step may move
  // Below the output root no link is entered, whoever made it.
  const size_t below = BelowOutputRoot(targetPath);

  std::string steps(targetPath);
  char* const stepPath = steps.data();
  // '/' separates as well as '\' on this host.
  char* finalStart = nullptr;
  for (size_t i = 0; i < steps.size(); i++) {
    if (stepPath[i] == '/') stepPath[i] = '\\';
    if (stepPath[i] == '\\') finalStart = stepPath + i + 1;
  }

  if (finalStart != nullptr) {
    char* position = nullptr;
    char* token = NextPathToken(stepPath, '\\', &position);
    bool first = true;
    while (token != nullptr && token < finalStart) {
      if (first) {
        first = false;
        if (token[0] == '\0') {
          // A leading separator: the steps start at the root.
          bool ok = ChangeDir("/");
          if (LastIoError() != 0 || !ok) break;
          token = NextPathToken(nullptr, '\\', &position);
          continue;
        }
        if (NamesDrive(token)) {
          // The drive step: the root of the named drive, then the next
          // component. Any other first component with a ':' ("1:x") is an
          // ordinary directory.
          const char root[4] = {token[0], ':', '\\', '\0'};
          bool ok = ChangeDir(root);
          if (LastIoError() != 0 || !ok) break;
          token = NextPathToken(nullptr, '\\', &position);
          continue;
        }
      }
      if (token[0] != '\0') {
        const bool linkFree = below != kNotBelowRoot && static_cast<size_t>(token - stepPath) >= below;
        bool entered = linkFree ? ChangeDirBelow(token) : ChangeDir(token);
        if (LastIoError() != 0) entered = false;
        if (!entered) {
          bool made = MakeDir(token);
          if (LastIoError() != 0) made = false;
          if (made) {
            entered = linkFree ? ChangeDirBelow(token) : ChangeDir(token);
            if (LastIoError() != 0) entered = false;
          }
        }
        if (!entered) break;
      }
      token = NextPathToken(nullptr, '\\', &position);
    }
  }

  // Later entries and the second creation resolve relative paths from here.
  ReturnToDir(mark);
  CheckFatal("ReturnToDir");
}

// Reads 4 bytes of a data descriptor through the bit buffer, low half first.
uint32_t DescriptorWordFromBits(Engine& e) {
  NeedBits(e, 16);
  uint32_t low = e.BitBuffer & 0xFFFF;
  DumpBits(e, 16);
  NeedBits(e, 16);
  uint32_t high = e.BitBuffer & 0xFFFF;
  DumpBits(e, 16);
  return low + 65536 * high;
}

// Reads 4 bytes of a data descriptor straight from the archive, after a
// stored copy; false on a short read.
bool DescriptorWordFromFile(Engine& e, uint32_t& word) {
  uint8_t bytes[4];
  size_t got = ReadBlock(e.ArchiveFile, bytes, 4);
  if (LastIoError() != 0 || got != 4) return false;
  word = Get32(bytes);
  return true;
}

// Reads the local extra field (`length` bytes at `offset`) into LocalExtra;
// nullptr when it cannot be read whole.
const uint8_t* ReadLocalExtra(Engine& e, uint64_t offset, uint16_t length) {
  if (length == 0) return e.LocalExtra;
  SeekAbsolute(e.ArchiveFile, offset);
  if (LastIoError() != 0) return nullptr;
  const size_t got = ReadBlock(e.ArchiveFile, e.LocalExtra, length);
  if (LastIoError() != 0 || got != length) return nullptr;
  return e.LocalExtra;
}

// The ZIP64 sizes of a local header whose 32-bit sizes hold markers, taken
// from its extra field (`extraLength` bytes at `extra`, nullptr when it
// could not be read). The block holds both sizes when either is marked; a
// shorter one holds the marked ones in order. Only marked sizes are
// replaced; without a block the markers stand, as in a header without
// ZIP64. 0, or 4 when the field could not be read, the block is too short or
// the compressed size runs past the end of the archive.
int TakeLocalZip64Sizes(Engine& e, const uint8_t* extra, uint16_t extraLength, uint64_t dataOffset,
                        uint64_t* uncompressed, uint64_t* compressed) {
  if (extraLength == 0) return kExtractOk;
  if (extra == nullptr) return kExtractBadData;
  const uint8_t* data = nullptr;
  uint16_t size = 0;
  if (!FindExtraBlock(extra, extraLength, kZip64ExtraTag, &data, &size)) return kExtractOk;
  int result = kExtractOk;
  uint64_t values[2] = {*uncompressed, *compressed};
  bool marked[2] = {*uncompressed == kZip64Marker32, *compressed == kZip64Marker32};
  if (size >= 16) {
    if (marked[0]) values[0] = Get64(data);
    if (marked[1]) values[1] = Get64(data + 8);
  } else if (!TakeZip64Values(extra, extraLength, marked, values, 2)) {
    result = kExtractBadData;
  }
  uint64_t length = FileLength(e.ArchiveFile);
  CheckFatal("FileLength");
  uint64_t room = length > dataOffset ? length - dataOffset : 0;
  if (marked[1] && values[1] > room) result = kExtractBadData;
  *uncompressed = values[0];
  *compressed = values[1];
  return result;
}

// The way out of every step before the output exists.
int EndBeforeOutput(Engine& e, int result) {
  FreeWindow(e);
  CloseFile(e.ArchiveFile);
  CheckFatal("CloseFile");
  e.ArchiveFile = kNoFile;
  return result;
}

// The output of a file entry: created with the entry's own permission bits
// when it has them.
FileHandle CreateEntryFile(const char* targetPath, const UnixFields& unix) {
  const int permissions = EntryPermissions(unix);
  return permissions >= 0 ? CreateTruncateMode(targetPath, static_cast<uint32_t>(permissions))
                          : CreateTruncate(targetPath);
}

// The link entry's text, whole and checked, becomes the link; a missing
// directory on the way is made first, as for a file.
int FinishLink(Engine& e, const char* targetPath, FileTime time, uint32_t dosStamp) {
  const char* text = reinterpret_cast<const char*>(e.LinkText);
  bool made = MakeLink(targetPath, text, e.LinkLength, time, dosStamp);
  if (!made && LastIoError() == kIoPathNotFound) {
    MakeDirectoriesAlong(targetPath);
    made = MakeLink(targetPath, text, e.LinkLength, time, dosStamp);
  }
  if (LastIoError() != 0) made = false;
  return made ? kExtractOk : kExtractWriteError;
}

// What the steps of one extraction learn from the local header and pass on.
struct EntryPlan {
  const EntryRequest* request = nullptr;
  const char* targetPath = nullptr;
  uint64_t extraOffset = 0;     // the local extra field
  uint16_t extraLength = 0;
  uint16_t method = 0;
  uint32_t dosStamp = 0;
  uint32_t expectedCrc = 0;     // 0 under flag bit 3 until the descriptor gives it
  bool storedByCentralSize = false;
  FileTime exactTime{};
  bool directoryEntry = false;  // the target ends in a separator
  bool link = false;            // the data are a symbolic link's text
};

// Local header. Assumes the window is allocated and nothing of the entry is
// open. Opens the archive, checks the local header, its range, method and
// flags, sets EntryFlags, CompressedSize and UncompressedSize, and leaves the
// archive positioned at the entry's data: kExtractOk. Any other result is the
// entry's, with the archive closed and the window freed.
int ReadLocalHeader(Engine& e, const char* archiveName, uint64_t localHeaderOffset, uint64_t centralCompressedSize,
                    EntryPlan* plan) {
  e.ArchiveFile = OpenExisting(archiveName, kOpenReadDenyWrite);
  if (LastIoError() != 0 || e.ArchiveFile == kNoFile) {
    e.ArchiveFile = kNoFile;
    FreeWindow(e);
    return kExtractReadError;
  }

  SeekAbsolute(e.ArchiveFile, localHeaderOffset);
  if (LastIoError() != 0) return EndBeforeOutput(e, kExtractBadData);
  size_t got = ReadBlock(e.ArchiveFile, e.InputBuffer, kLocalHeaderSize);
  if (LastIoError() != 0 || got < kLocalHeaderSize) return EndBeforeOutput(e, kExtractBadData);
  const uint8_t* header = e.InputBuffer;
  if (header[0] != 0x50 || header[1] != 0x4B || header[2] != 0x03 || header[3] != 0x04)
    return EndBeforeOutput(e, kExtractBadData);

  // 64-bit sum: a ZIP64 offset may lie anywhere below 2^64 less a header.
  const uint16_t nameLength = Get16(header + 26);
  const uint16_t extraLength = Get16(header + 28);
  const uint64_t extraOffset = localHeaderOffset + kLocalHeaderSize + nameLength;
  const uint64_t dataOffset = extraOffset + extraLength;
  plan->extraOffset = extraOffset;
  plan->extraLength = extraLength;

  if (e.AdmitRange.admit != nullptr) {
    // Past the largest offset only when the central size is absurd.
    const uint64_t end = dataOffset + centralCompressedSize;
    if (!e.AdmitRange.admit(e.AdmitRange.context, localHeaderOffset, end < dataOffset ? UINT64_MAX : end))
      return EndBeforeOutput(e, kExtractBadData);
  }

  plan->dosStamp = Get32(header + 10);

  e.EntryFlags = Get16(header + 6);
  uint64_t localCompressedSize = Get32(header + 18);
  uint64_t localUncompressedSize = Get32(header + 22);
  const bool zip64Sizes = localCompressedSize == kZip64Marker32 || localUncompressedSize == kZip64Marker32;
  if (e.EntryFlags & kFlagDescriptor) {
    e.CompressedSize = kUnknownSize;
    e.UncompressedSize = kUnknownSize;
    plan->expectedCrc = 0;  // taken from the descriptor after decoding
  } else {
    plan->expectedCrc = Get32(header + 14);
  }

  // The method test comes first: an encrypted entry of an undecodable method gets 6.
  const uint16_t method = Get16(header + 8);
  plan->method = method;
  if (!MethodSupported(method))
    return EndBeforeOutput(e, kExtractUnsupported);
  if (e.EntryFlags & kFlagEncrypted) return EndBeforeOutput(e, kExtractEncrypted);

  const uint8_t* extra = ReadLocalExtra(e, extraOffset, extraLength);
  // Under flag bit 3 the local sizes are not used, so neither is their ZIP64 field.
  if (!(e.EntryFlags & kFlagDescriptor)) {
    if (zip64Sizes) {
      int taken = TakeLocalZip64Sizes(e, extra, extraLength, dataOffset, &localUncompressedSize,
                                      &localCompressedSize);
      if (taken != kExtractOk) return EndBeforeOutput(e, taken);
    }
    e.CompressedSize = localCompressedSize;
    e.UncompressedSize = localUncompressedSize;
  }

  // A stored entry whose local header cannot tell its length is copied for
  // the central directory's length, so that it ends where its data end
  // instead of running into the end of the archive.
  plan->storedByCentralSize = method == 0 &&
                              ((e.EntryFlags & kFlagDescriptor) || localCompressedSize == kNoLength) &&
                              centralCompressedSize != kNoLength;
  if (plan->storedByCentralSize) e.CompressedSize = centralCompressedSize;

  plan->exactTime = EntryExactTime(plan->request->Unix, extra, extraLength);
  e.CompressedRead = 0;
  SeekAbsolute(e.ArchiveFile, dataOffset);
  CheckFatal("SeekAbsolute");
  return kExtractOk;
}

// Output. Assumes the local header was taken and the entry's Unix fields
// are still set. Opens OutputFile: a link's memory output, else the file
// under the target name (a directory entry's attempt fails, and should the
// host have made a file it goes again). Leaves the creation's I/O error,
// 0 when OutputFile is open.
int OpenOutput(Engine& e, EntryPlan& plan) {
  const char* targetPath = plan.targetPath;
  size_t pathLength = std::strlen(targetPath);
  plan.directoryEntry = pathLength > 0 && IsSeparator(targetPath[pathLength - 1]);
  plan.link = !plan.directoryEntry && EntryIsLink(plan.request->Unix);
  e.OutputFile = plan.link ? OpenMemoryOutput(e.LinkText, kLinkRoom, &e.LinkLength) : CreateEntryFile(targetPath, plan.request->Unix);
  const int createError = LastIoError();
  if (createError == 0 && plan.directoryEntry && e.OutputFile != kNoFile) {
    // A name ending in a separator is no file; should the host have made one, it goes.
    CloseFile(e.OutputFile);
    CheckFatal("CloseFile");
    EraseFile(e.OutputFile);
    CheckFatal("EraseFile");
    e.OutputFile = kNoFile;
  }
  return createError;
}

// Directories, for a directory entry: they are made along the whole path
// and its time is noted for later; the entry ends there, Ok, with nothing
// open and the window freed. Assumes no output is open.
int MakeDirectoryEntry(Engine& e, const EntryPlan& plan) {
  MakeDirectoriesAlong(plan.targetPath);
  NoteDirectoryTime(e, plan.targetPath, plan.exactTime, plan.dosStamp);
  return EndBeforeOutput(e, kExtractOk);
}

// Directories, for a file entry whose output found a directory missing on
// the way: they are made, and the output is created once more. Leaves the
// second creation's I/O error, 0 when OutputFile is open.
int MakeDirectoriesAndReopen(Engine& e, const EntryPlan& plan) {
  MakeDirectoriesAlong(plan.targetPath);
  e.OutputFile = CreateEntryFile(plan.targetPath, plan.request->Unix);
  return LastIoError();
}

// Decoder. Assumes the archive stands at the entry's data and OutputFile is
// open. Runs the method's decoder over the sizes the header gave; leaves
// its result, RunningCrc over what was written, and the bit buffer where
// the data end.
int DecodeData(Engine& e, const EntryPlan& plan, int16_t abortKey) {
  BeginEntryStreams(e, e.ArchiveFile, e.OutputFile, e.CompressedSize, e.UncompressedSize, e.EntryFlags, abortKey);
  return RunDecoder(e, plan.method);
}

// Descriptor and CRC. Assumes the decoder's result and its stream state.
// Takes the expected CRC from the data descriptor under flag bit 3, closes
// the archive, leaves RunningCrc the CRC-32 of the data, and gives the
// decoder's result, or kExtractCrcError when it was Ok and the CRCs differ.
// A descriptor may begin with its signature; those 4 bytes then stand
// before the CRC, unless they are the CRC itself.
int CheckDescriptorAndCrc(Engine& e, EntryPlan* plan, int result) {
  bool crcKnown = true;
  uint32_t computedCrc = ~e.RunningCrc;
  if (result == kExtractOk && (e.EntryFlags & kFlagDescriptor)) {
    if (plan->storedByCentralSize) {
      crcKnown = DescriptorWordFromFile(e, plan->expectedCrc);
      if (crcKnown && plan->expectedCrc == kDescriptorSignature && computedCrc != kDescriptorSignature)
        crcKnown = DescriptorWordFromFile(e, plan->expectedCrc);
    } else {
      DumpBits(e, e.BitCount % 8);
      plan->expectedCrc = DescriptorWordFromBits(e);
      if (plan->expectedCrc == kDescriptorSignature && computedCrc != kDescriptorSignature)
        plan->expectedCrc = DescriptorWordFromBits(e);
    }
  }

  CloseFile(e.ArchiveFile);
  CheckFatal("CloseFile");
  e.ArchiveFile = kNoFile;
  e.RunningCrc = computedCrc;

  if (result == kExtractOk && !(crcKnown && plan->expectedCrc == computedCrc)) result = kExtractCrcError;
  return result;
}

// Commit. Assumes the archive is closed and OutputFile open. With an Ok
// result the output becomes the target (a link's text the link; a file,
// with its time, renamed into place); otherwise a file's output is removed
// and any earlier file stays untouched. Leaves no output open and gives the
// entry's final result.
int CommitOutput(Engine& e, const EntryPlan& plan, int result) {
  if (plan.link) {
    CloseFile(e.OutputFile);
    CheckFatal("CloseFile");
    if (result == kExtractOk) result = FinishLink(e, plan.targetPath, plan.exactTime, plan.dosStamp);
  } else if (result == kExtractOk) {
    // The time goes on the open temporary file; its failure leaves the time of writing.
    if (!plan.exactTime.known || !SetFileTime(e.OutputFile, plan.exactTime))
      SetFileDateTime(e.OutputFile, plan.dosStamp);
    LastIoError();
    CloseFile(e.OutputFile);
    CheckFatal("CloseFile");
    bool committed = CommitFile(e.OutputFile);
    if (LastIoError() != 0) committed = false;
    if (!committed) result = kExtractWriteError;
  } else {
    CloseFile(e.OutputFile);
    CheckFatal("CloseFile");
    EraseFile(e.OutputFile);
    CheckFatal("EraseFile");
  }
  e.OutputFile = kNoFile;
  return result;
}

}  // namespace

namespace {

// The decoder of each method this build decodes; nullptr for the others.
using Decoder = int (*)(Engine&);
Decoder DecoderOf(uint16_t method) {
  switch (method) {
    case 0: return CopyStored;
    case 1: return Unshrink;
    case 6: return Explode;
    case 8: return Inflate;
    case 9: return Inflate64;
    default: return nullptr;
  }
}

}  // namespace

bool MethodSupported(uint16_t method) { return DecoderOf(method) != nullptr; }

int ExtractEntry(Engine& e, const EntryRequest& request) {
  AllocWindow(e);
  EntryPlan plan;
  plan.request = &request;
  plan.targetPath = request.TargetPath;
  int result = ReadLocalHeader(e, request.ArchiveName, request.LocalHeaderOffset,
                               request.CentralCompressedSize, &plan);
  if (result != kExtractOk) return result;

  int createError = OpenOutput(e, plan);
  if (!plan.link && (createError == kIoPathNotFound || plan.directoryEntry)) {
    if (plan.directoryEntry) return MakeDirectoryEntry(e, plan);
    createError = MakeDirectoriesAndReopen(e, plan);
  }
  if (createError != 0 || e.OutputFile == kNoFile) {
    e.OutputFile = kNoFile;
    return EndBeforeOutput(e, kExtractWriteError);
  }

  result = DecodeData(e, plan, request.AbortKey);
  result = CheckDescriptorAndCrc(e, &plan, result);
  result = CommitOutput(e, plan, result);
  FreeWindow(e);
  return result;
}

int CopyStored(Engine& e) {
  while (e.CompressedRead < e.CompressedSize) {
    const uint64_t left = e.CompressedSize - e.CompressedRead;
    const uint32_t chunk = left > kWindowSize ? kWindowSize : static_cast<uint32_t>(left);
    size_t got = ReadBlock(e.ArchiveFile, e.Window, chunk);
    int error = LastIoError();  // read also when the count already shows the failure
    if (error != 0 || got < chunk) return kExtractReadError;
    if (!FlushWindow(e, chunk)) return kExtractWriteError;
    e.CompressedRead += chunk;
  }
  return kExtractOk;
}

int RunDecoder(Engine& e, uint16_t method) {
  const Decoder decode = DecoderOf(method);
  return decode != nullptr ? decode(e) : kExtractUnsupported;
}

char* NextPathToken(char* text, char separator, char** position) {
  if (text != nullptr) *position = text;
  if (*position == nullptr) return nullptr;
  char* token = *position;
  char* end = std::strchr(token, separator);
  if (end != nullptr) {
    *end = '\0';
    *position = end + 1;
  } else {
    *position = nullptr;
  }
  return token;
}

void EngineReset(Engine& e) {
  StreamsReset(e);
  InflateReset(e);
  ExplodeReset(e);
  HuffmanReset(e);
  UnshrinkReset(e);
  e.FastDecoding = true;
  e.InflateWindowFull = false;
  e.LinkLength = 0;
  e.PendingDirectories.clear();
  e.AdmitRange = RangeCheck{};
}
