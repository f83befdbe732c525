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

#include "directory/records.h"
#include "engine/explode.h"
#include "engine/inflate.h"
#include "engine/streams.h"
#include "engine/unix_meta.h"
#include "engine/unshrink.h"
#include "engine/instance.h"

ENGINE_BEGIN

namespace {

constexpr uint32_t kLocalHeaderSize = 30;
constexpr uint32_t kDescriptorSignature = 0x08074B50;  // "PK\7\8"
constexpr uint32_t kNoLength = 0xFFFFFFFF;             // size placeholder of streaming writers
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDescriptor = 0x0008;

// The console joins a target directory of up to kHostPathRoom - 1 characters
// (with the separator it may add) and an entry name of up to 65535
// characters; the working copy of the path steps holds every such join and its NUL.
constexpr size_t kStepPathRoom = kHostPathRoom + 65535 + 1;
ENGINE_THREAD constinit char StepPath[kStepPathRoom];

// NextPathToken's remembered position; none at start-up.
ENGINE_THREAD constinit char* TokenPosition = nullptr;

// A link entry's data, its text, go here instead of to a file. The host's
// longest link text and its NUL fit; a longer one is a failed write.
constexpr size_t kLinkRoom = 4096;
ENGINE_THREAD constinit uint8_t LinkText[kLinkRoom];
ENGINE_THREAD constinit size_t LinkLength = 0;

// The local extra field of the entry in hand, read once for its ZIP64 sizes
// and its times; the largest one fits.
ENGINE_THREAD constinit uint8_t LocalExtra[65535];
// Each thread its own: the console sets the walk's on the main thread, and
// a worker records the range it met for the committer to check in order.
ENGINE_THREAD constinit RangeCheck AdmitRange = nullptr;
// A worker's: entries whose output passes what was counted for them are
// handed back (SetOutputHandBack); HandedBack says the last one was.
ENGINE_THREAD constinit bool HandBack = false;
ENGINE_THREAD constinit bool HandedBack = false;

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

  size_t length = strnlen(targetPath, kStepPathRoom - 1);
  std::memcpy(StepPath, targetPath, length);
  StepPath[length] = '\0';
  // '/' separates as well as '\' on this host.
  char* finalStart = nullptr;
  for (size_t i = 0; i < length; i++) {
    if (StepPath[i] == '/') StepPath[i] = '\\';
    if (StepPath[i] == '\\') finalStart = StepPath + i + 1;
  }

  if (finalStart != nullptr) {
    char* token = NextPathToken(StepPath, '\\');
    bool first = true;
    while (token != nullptr && token < finalStart) {
      if (first) {
        first = false;
        if (token[0] == '\0') {
          // A leading separator: the steps start at the root.
          bool ok = ChangeDir("/");
          if (LastIoError() != 0 || !ok) break;
          token = NextPathToken(nullptr, '\\');
          continue;
        }
        if (NamesDrive(token)) {
          // The drive step: the root of the named drive, then the next
          // component. Any other first component with a ':' ("1:x") is an
          // ordinary directory.
          const char root[4] = {token[0], ':', '\\', '\0'};
          bool ok = ChangeDir(root);
          if (LastIoError() != 0 || !ok) break;
          token = NextPathToken(nullptr, '\\');
          continue;
        }
      }
      if (token[0] != '\0') {
        const bool linkFree = below != kNotBelowRoot && static_cast<size_t>(token - StepPath) >= below;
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
      token = NextPathToken(nullptr, '\\');
    }
  }

  // Later entries and the second creation resolve relative paths from here.
  ReturnToDir(mark);
  CheckFatal("ReturnToDir");
}

// Reads 4 bytes of a data descriptor through the bit buffer, low half first.
uint32_t DescriptorWordFromBits() {
  NeedBits(16);
  uint32_t low = BitBuffer & 0xFFFF;
  DumpBits(16);
  NeedBits(16);
  uint32_t high = BitBuffer & 0xFFFF;
  DumpBits(16);
  return low + 65536 * high;
}

// Reads 4 bytes of a data descriptor straight from the archive, after a
// stored copy; false on a short read.
bool DescriptorWordFromFile(uint32_t& word) {
  uint8_t bytes[4];
  size_t got = ReadBlock(ArchiveFile, bytes, 4);
  if (LastIoError() != 0 || got != 4) return false;
  word = Get32(bytes);
  return true;
}

// Reads the local extra field (`length` bytes at `offset`) into LocalExtra;
// nullptr when it cannot be read whole.
const uint8_t* ReadLocalExtra(uint64_t offset, uint16_t length) {
  if (length == 0) return LocalExtra;
  SeekAbsolute(ArchiveFile, offset);
  if (LastIoError() != 0) return nullptr;
  const size_t got = ReadBlock(ArchiveFile, LocalExtra, length);
  if (LastIoError() != 0 || got != length) return nullptr;
  return LocalExtra;
}

// The ZIP64 sizes of a local header whose 32-bit sizes hold markers, taken
// from its extra field (`extraLength` bytes at `extra`, nullptr when it
// could not be read). The block holds both sizes when either is marked; a
// shorter one holds the marked ones in order. Only marked sizes are
// replaced, and *fromZip64 says which were ([0] uncompressed, [1]
// compressed); without a block the markers stand, as in a header without
// ZIP64. 0, or 4 when the field could not be read, the block is too short or
// the compressed size runs past the end of the archive.
int TakeLocalZip64Sizes(const uint8_t* extra, uint16_t extraLength, uint64_t dataOffset,
                        uint64_t* uncompressed, uint64_t* compressed, bool fromZip64[2]) {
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
  uint64_t length = FileLength(ArchiveFile);
  CheckFatal("FileLength");
  uint64_t room = length > dataOffset ? length - dataOffset : 0;
  if (marked[1] && values[1] > room) result = kExtractBadData;
  *uncompressed = values[0];
  *compressed = values[1];
  fromZip64[0] = marked[0];
  fromZip64[1] = marked[1];
  return result;
}

// The way out of every step before the output exists.
int EndBeforeOutput(int result) {
  ForgetEntryUnixFields();
  FreeWindow();
  CloseFile(ArchiveFile);
  CheckFatal("CloseFile");
  ArchiveFile = kNoFile;
  return result;
}

// The output of a file entry: created with the entry's own permission bits
// when it has them.
FileHandle CreateEntryFile(const char* targetPath) {
  const int permissions = EntryPermissions();
  return permissions >= 0 ? CreateTruncateMode(targetPath, static_cast<uint32_t>(permissions))
                          : CreateTruncate(targetPath);
}

// The link entry's text, whole and checked, becomes the link; a missing
// directory on the way is made first, as for a file.
int FinishLink(const char* targetPath, FileTime time, uint32_t dosStamp) {
  const char* text = reinterpret_cast<const char*>(LinkText);
  bool made = MakeLink(targetPath, text, LinkLength, time, dosStamp);
  if (!made && LastIoError() == kIoPathNotFound) {
    MakeDirectoriesAlong(targetPath);
    made = MakeLink(targetPath, text, LinkLength, time, dosStamp);
  }
  if (LastIoError() != 0) made = false;
  return made ? kExtractOk : kExtractWriteError;
}

// What the steps of one extraction learn from the local header and pass on.
struct EntryPlan {
  const char* targetPath = nullptr;
  uint64_t extraOffset = 0;     // the local extra field
  uint16_t extraLength = 0;
  uint64_t dataOffset = 0;      // the entry's first byte of data
  uint16_t method = 0;
  uint32_t dosStamp = 0;
  uint32_t expectedCrc = 0;     // 0 under flag bit 3 until the descriptor gives it
  bool storedByCentralSize = false;
  uint64_t rangeLength = 0;     // the range's bytes from dataOffset on: the input bound
  uint64_t declaredSize = 0;    // the uncompressed size the output must have
  bool declaredZip64 = false;   // declaredSize came from a ZIP64 field
  FileTime exactTime{};
  bool directoryEntry = false;  // the target ends in a separator
  bool link = false;            // the data are a symbolic link's text
};

// Local header. Assumes the window is allocated and nothing of the entry is
// open. Opens the archive, checks the local header, its range, method and
// flags, sets EntryFlags, CompressedSize and UncompressedSize, and leaves the
// archive positioned at the entry's data: kExtractOk. Any other result is the
// entry's, with the archive closed and the window freed.
int ReadLocalHeader(const char* archiveName, uint64_t localHeaderOffset, const CentralSizes& central,
                    EntryPlan* plan) {
  ArchiveFile = OpenExisting(archiveName, kOpenReadDenyWrite);
  if (LastIoError() != 0 || ArchiveFile == kNoFile) {
    ArchiveFile = kNoFile;
    ForgetEntryUnixFields();
    FreeWindow();
    return kExtractReadError;
  }

  SeekAbsolute(ArchiveFile, localHeaderOffset);
  if (LastIoError() != 0) return EndBeforeOutput(kExtractBadData);
  size_t got = ReadBlock(ArchiveFile, InputBuffer, kLocalHeaderSize);
  if (LastIoError() != 0 || got < kLocalHeaderSize) return EndBeforeOutput(kExtractBadData);
  const uint8_t* header = InputBuffer;
  if (header[0] != 0x50 || header[1] != 0x4B || header[2] != 0x03 || header[3] != 0x04)
    return EndBeforeOutput(kExtractBadData);

  // 64-bit sum: a ZIP64 offset may lie anywhere below 2^64 less a header.
  const uint16_t nameLength = Get16(header + 26);
  const uint16_t extraLength = Get16(header + 28);
  const uint64_t extraOffset = localHeaderOffset + kLocalHeaderSize + nameLength;
  const uint64_t dataOffset = extraOffset + extraLength;
  plan->extraOffset = extraOffset;
  plan->extraLength = extraLength;
  plan->dataOffset = dataOffset;
  plan->dosStamp = Get32(header + 10);

  EntryFlags = Get16(header + 6);
  uint64_t localCompressedSize = Get32(header + 18);
  uint64_t localUncompressedSize = Get32(header + 22);
  const bool descriptor = (EntryFlags & kFlagDescriptor) != 0;
  const bool zip64Sizes = localCompressedSize == kZip64Marker32 || localUncompressedSize == kZip64Marker32;

  // Under flag bit 3 the local sizes are not used, so neither is their ZIP64
  // field; its failure is the entry's after the method and encryption tests.
  const uint8_t* extra = ReadLocalExtra(extraOffset, extraLength);
  bool fromZip64[2] = {false, false};
  const int zip64Taken = descriptor || !zip64Sizes
                             ? kExtractOk
                             : TakeLocalZip64Sizes(extra, extraLength, dataOffset, &localUncompressedSize,
                                                   &localCompressedSize, fromZip64);
  // A local size the header does not tell (flag bit 3, a marker without its
  // ZIP64 value, a ZIP64 field that cannot be read) leaves the central one.
  const bool localCompressedKnown =
      !descriptor && zip64Taken == kExtractOk && (localCompressedSize != kZip64Marker32 || fromZip64[1]);
  const bool localUncompressedKnown =
      !descriptor && zip64Taken == kExtractOk && (localUncompressedSize != kZip64Marker32 || fromZip64[0]);

  // The range: the data are as long as the larger size says, wherever the
  // decoder would end by the other.
  plan->rangeLength = localCompressedKnown && localCompressedSize > central.compressed ? localCompressedSize
                                                                                      : central.compressed;
  if (AdmitRange != nullptr) {
    // Past the largest offset only when a size is absurd.
    const uint64_t end = dataOffset + plan->rangeLength;
    if (!AdmitRange(localHeaderOffset, end < dataOffset ? UINT64_MAX : end))
      return EndBeforeOutput(kExtractBadData);
  }

  if (descriptor) {
    CompressedSize = kUnknownSize;
    UncompressedSize = kUnknownSize;
    plan->expectedCrc = 0;  // taken from the descriptor after decoding
  } else {
    plan->expectedCrc = Get32(header + 14);
  }
  plan->declaredSize = localUncompressedKnown ? localUncompressedSize : central.uncompressed;
  plan->declaredZip64 = localUncompressedKnown ? fromZip64[0] : central.uncompressedZip64;

  // The method test comes first: an encrypted entry of an undecodable method gets 6.
  const uint16_t method = Get16(header + 8);
  plan->method = method;
  if (method >= 32 || ((SupportedMethods() >> method) & 1) == 0)
    return EndBeforeOutput(kExtractUnsupported);
  if (EntryFlags & kFlagEncrypted) return EndBeforeOutput(kExtractEncrypted);
  if (zip64Taken != kExtractOk) return EndBeforeOutput(zip64Taken);
  if (!descriptor) {
    CompressedSize = localCompressedSize;
    UncompressedSize = localUncompressedSize;
  }

  // A stored entry whose local header cannot tell its length is copied for
  // the central directory's length, so that it ends where its data end
  // instead of running into the end of the archive.
  plan->storedByCentralSize = method == 0 &&
                              (descriptor || localCompressedSize == kNoLength) &&
                              central.compressed != kNoLength;
  if (plan->storedByCentralSize) CompressedSize = central.compressed;

  plan->exactTime = EntryExactTime(extra, extraLength);
  CompressedRead = 0;
  SeekAbsolute(ArchiveFile, dataOffset);
  CheckFatal("SeekAbsolute");
  return kExtractOk;
}

// Output. Assumes the local header was taken and the entry's Unix fields
// are still set. Opens OutputFile: a link's memory output, else the file
// under the target name (a directory entry's attempt fails, and should the
// host have made a file it goes again). Leaves the creation's I/O error,
// 0 when OutputFile is open.
int OpenOutput(EntryPlan& plan) {
  const char* targetPath = plan.targetPath;
  size_t pathLength = std::strlen(targetPath);
  plan.directoryEntry = pathLength > 0 && IsSeparator(targetPath[pathLength - 1]);
  plan.link = !plan.directoryEntry && EntryIsLink();
  OutputFile = plan.link ? OpenMemoryOutput(LinkText, kLinkRoom, &LinkLength) : CreateEntryFile(targetPath);
  const int createError = LastIoError();
  if (createError == 0 && plan.directoryEntry && OutputFile != kNoFile) {
    // A name ending in a separator is no file; should the host have made one, it goes.
    CloseFile(OutputFile);
    CheckFatal("CloseFile");
    EraseFile(OutputFile);
    CheckFatal("EraseFile");
    OutputFile = kNoFile;
  }
  return createError;
}

// Directories, for a directory entry: they are made along the whole path;
// when the directory is then there its time is noted for later and the entry
// is Ok, else (a file or link in its place, a target that cannot be made) a
// write error. The entry ends there with nothing open and the window freed.
// Assumes no output is open.
int MakeDirectoryEntry(const EntryPlan& plan) {
  MakeDirectoriesAlong(plan.targetPath);
  if (!DirectoryThere(plan.targetPath)) return EndBeforeOutput(kExtractWriteError);
  NoteDirectoryTime(plan.targetPath, plan.exactTime, plan.dosStamp);
  return EndBeforeOutput(kExtractOk);
}

// Directories, for a file entry whose output found a directory missing on
// the way: they are made, and the output is created once more. Leaves the
// second creation's I/O error, 0 when OutputFile is open.
int MakeDirectoriesAndReopen(const EntryPlan& plan) {
  MakeDirectoriesAlong(plan.targetPath);
  OutputFile = CreateEntryFile(plan.targetPath);
  return LastIoError();
}

// Decoder. Assumes the archive stands at the entry's data and OutputFile is
// open. Runs the method's decoder over the sizes the header gave; leaves
// its result, RunningCrc over what was written, and the bit buffer where
// the data end.
int DecodeData(const EntryPlan& plan, int16_t abortKey, const CentralSizes& central) {
  BeginEntryStreams(ArchiveFile, OutputFile, CompressedSize, UncompressedSize, EntryFlags, abortKey);
  InputBound = plan.rangeLength;
  // Past a ZIP64 size nothing can agree with it any more.
  if (plan.declaredZip64) OutputLimit = plan.declaredSize;
  if (HandBack) {
    const uint64_t counted = plan.declaredSize < central.uncompressed ? plan.declaredSize : central.uncompressed;
    if (counted < OutputLimit) OutputLimit = counted;
  }
  return RunDecoder(plan.method);
}

// Descriptor and CRC. Assumes the decoder's result and its stream state.
// Takes the expected CRC from the data descriptor under flag bit 3, closes
// the archive, leaves RunningCrc the CRC-32 of the data, and gives the
// decoder's result, or kExtractCrcError when it was Ok and the CRCs differ.
// A descriptor may begin with its signature; those 4 bytes then stand
// before the CRC, unless they are the CRC itself.
int CheckDescriptorAndCrc(EntryPlan* plan, int result) {
  bool crcKnown = true;
  uint32_t computedCrc = ~RunningCrc;
  if (result == kExtractOk && (EntryFlags & kFlagDescriptor)) {
    if (plan->storedByCentralSize) {
      crcKnown = DescriptorWordFromFile(plan->expectedCrc);
      if (crcKnown && plan->expectedCrc == kDescriptorSignature && computedCrc != kDescriptorSignature)
        crcKnown = DescriptorWordFromFile(plan->expectedCrc);
    } else {
      // The descriptor follows the range: the zeros given past it are not
      // its bytes, so the input starts again, unbounded, at its first byte.
      DumpBits(BitCount % 8);
      const uint64_t consumed = InputConsumed();
      SeekAbsolute(ArchiveFile, plan->dataOffset + consumed);
      CheckFatal("SeekAbsolute");
      RestartInputAt(consumed);
      plan->expectedCrc = DescriptorWordFromBits();
      if (plan->expectedCrc == kDescriptorSignature && computedCrc != kDescriptorSignature)
        plan->expectedCrc = DescriptorWordFromBits();
    }
  }

  CloseFile(ArchiveFile);
  CheckFatal("CloseFile");
  ArchiveFile = kNoFile;
  RunningCrc = computedCrc;

  if (result == kExtractOk && !(crcKnown && plan->expectedCrc == computedCrc)) result = kExtractCrcError;
  return result;
}

// Declared size. Assumes the CRC was checked: an entry whose CRC matched
// must have produced the size it declared, else it is bad data.
int CheckDeclaredSize(const EntryPlan& plan, int result) {
  if (result == kExtractOk && !DeclaredSizeAgrees(OutputCount, plan.declaredSize, plan.declaredZip64))
    return kExtractBadData;
  return result;
}

// Commit. Assumes the archive is closed and OutputFile open. With an Ok
// result the output becomes the target (a link's text the link; a file,
// with its time, renamed into place); otherwise a file's output is removed
// and any earlier file stays untouched. Leaves no output open and gives the
// entry's final result.
int CommitOutput(const EntryPlan& plan, int result) {
  if (plan.link) {
    CloseFile(OutputFile);
    CheckFatal("CloseFile");
    if (result == kExtractOk) result = FinishLink(plan.targetPath, plan.exactTime, plan.dosStamp);
  } else if (result == kExtractOk) {
    // The time goes on the open temporary file; its failure leaves the time of writing.
    if (!plan.exactTime.known || !SetFileTime(OutputFile, plan.exactTime))
      SetFileDateTime(OutputFile, plan.dosStamp);
    LastIoError();
    CloseFile(OutputFile);
    CheckFatal("CloseFile");
    bool committed = CommitFile(OutputFile);
    if (LastIoError() != 0) committed = false;
    if (!committed) result = kExtractWriteError;
  } else {
    CloseFile(OutputFile);
    CheckFatal("CloseFile");
    EraseFile(OutputFile);
    CheckFatal("EraseFile");
  }
  OutputFile = kNoFile;
  return result;
}

}  // namespace

uint32_t SupportedMethods() { return kSupportedMethods; }

void SetRangeCheck(RangeCheck check) { AdmitRange = check; }

RangeCheck GetRangeCheck() { return AdmitRange; }

void SetOutputHandBack(bool on) { HandBack = on; }

bool OutputHandedBack() { return HandedBack; }

int ExtractEntry(const char* archiveName, const char* targetPath, uint64_t localHeaderOffset,
                 int16_t abortKey, const CentralSizes& central) {
  HandedBack = false;
  AllocWindow();
  EntryPlan plan;
  plan.targetPath = targetPath;
  int result = ReadLocalHeader(archiveName, localHeaderOffset, central, &plan);
  if (result != kExtractOk) return result;

  int createError = OpenOutput(plan);
  if (!plan.link && (createError == kIoPathNotFound || plan.directoryEntry)) {
    if (plan.directoryEntry) return MakeDirectoryEntry(plan);
    createError = MakeDirectoriesAndReopen(plan);
  }
  if (createError != 0 || OutputFile == kNoFile) {
    OutputFile = kNoFile;
    return EndBeforeOutput(kExtractWriteError);
  }
  ForgetEntryUnixFields();

  result = DecodeData(plan, abortKey, central);
  HandedBack = OutputLimitPassed && HandBack;
  result = CheckDescriptorAndCrc(&plan, result);
  result = CheckDeclaredSize(plan, result);
  result = CommitOutput(plan, result);
  FreeWindow();
  return result;
}

int CopyStored() {
  const uint64_t size = CompressedSize < InputBound ? CompressedSize : InputBound;
  while (CompressedRead < size) {
    const uint64_t left = size - CompressedRead;
    const uint32_t chunk = left > kWindowSize ? kWindowSize : static_cast<uint32_t>(left);
    size_t got = ReadBlock(ArchiveFile, Window, chunk);
    int error = LastIoError();  // read also when the count already shows the failure
    if (error != 0 || got < chunk) return kExtractReadError;
    if (!FlushWindow(chunk)) return kExtractWriteError;
    CompressedRead += chunk;
  }
  if (size < CompressedSize) {
    // The rest lies past the entry's range.
    InputExhausted = true;
    InputRefused = true;
    return kExtractReadError;
  }
  return kExtractOk;
}

int RunDecoder(uint16_t method) {
  int result;
  switch (method) {
    case 0: result = CopyStored(); break;
    case 1: result = Unshrink(); break;
    case 6: result = Explode(); break;
    case 8: result = Inflate(); break;
    default: return kExtractUnsupported;
  }
  // Output refused at its limit (a ZIP64 size, a worker's hand-back bound).
  if (OutputLimitPassed) return kExtractBadData;
  // A decoder that took bits past the entry's range, or asked for more
  // after it, read what is not the entry's: bad data, unless the archive
  // ended before the range did (the read error stands) or the decoder
  // stopped for its own reasons (a write error, the abort key).
  if ((result == kExtractOk || result == kExtractReadError) && !InputFileEnded && InputOverran())
    return kExtractBadData;
  return result;
}

char* NextPathToken(char* text, char separator) {
  if (text != nullptr) TokenPosition = text;
  if (TokenPosition == nullptr) return nullptr;
  char* token = TokenPosition;
  char* end = std::strchr(token, separator);
  if (end != nullptr) {
    *end = '\0';
    TokenPosition = end + 1;
  } else {
    TokenPosition = nullptr;
  }
  return token;
}

void EngineReset() {
  StreamsReset();
  InflateReset();
  ExplodeReset();
  HuffmanReset();
  UnshrinkReset();
  TokenPosition = nullptr;
  StepPath[0] = '\0';
  LinkLength = 0;
  UnixMetaReset();
  AdmitRange = nullptr;
  HandBack = HandedBack = false;
}

ENGINE_END
