// extract.cc -- ExtractEntry, the stored copy and the directories along a path.
//
// One entry becomes one file: the local header is checked, the output is
// created (missing directories made on the way), the method's decoder runs,
// and the CRC-32 decides whether the temporary output is put in place under
// the target name or removed. An earlier file of that name is never touched
// unless the new one was extracted without error. A link entry's data go to
// memory instead and become a symbolic link once their CRC-32 matched.
#include "engine/extract.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "directory/records.h"
#include "engine/explode.h"
#include "engine/inflate.h"
#include "engine/library.h"
#include "engine/streams.h"
#include "engine/unix_meta.h"
#include "engine/unreduce.h"
#include "engine/unshrink.h"



namespace {

constexpr uint32_t kLocalHeaderSize = 30;
constexpr uint32_t kDescriptorSignature = 0x08074B50;  // "PK\7\8"
constexpr uint32_t kNoLength = 0xFFFFFFFF;             // size placeholder of streaming writers
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDescriptor = 0x0008;

// Keeps what the host said of a failure that decides the entry's result.
void NoteFailure(Engine& e, FailureKind kind, const char* path, const IoStatus& status) {
  e.Failure.Kind = kind;
  e.Failure.Path.assign(path);
  e.Failure.Status = status;
}

// Keeps where the archive's bytes failed the entry.
void NoteBytes(Engine& e, FailureKind kind, uint64_t offset, uint64_t end = 0) {
  e.Failure.Kind = kind;
  e.Failure.Offset = offset;
  e.Failure.End = end;
}

// Where MakeDirectoriesAlong stopped: the step that could be neither
// entered nor made, and why.
struct StepsStop {
  bool stopped = false;
  size_t end = 0;  // the stopping step's end in the path's Text
  IoStatus status;
  bool allThere = false;  // the host's short way found or made every directory
};

// The directory a stop is about: the path up to the stopping step, or the
// current directory when the steps could not begin.
std::string StopPath(const EntryPath& path, const StepsStop& stop) {
  return stop.end == 0 ? std::string(".") : path.Text.substr(0, stop.end);
}

// Makes the directories that `path` names before its final component: the
// host's short way where it has one, else stepping into each in turn from
// the current directory, and back to the current directory on every way
// out. A component that can neither be entered nor made ends the steps; the
// final component is never touched.
StepsStop MakeDirectoriesAlong(Engine& e, const EntryPath& given) {
  EntryPath room;
  const EntryPath& path = CompletedPath(given, &room);
  StepsStop stop;
  if (path.Steps.empty()) return stop;
  Host& host = *e.Host;
  if (host.MakeStepsBelowRoot(path)) {
    stop.allThere = true;
    return stop;
  }
  IoStatus status;
  if (!host.StepsBegin(&status)) {  // without a way back no step may move
    stop.stopped = true;
    stop.status = status;
    return stop;
  }
  for (const PathStep& step : path.Steps) {
    IoStatus into;
    bool entered = host.StepInto(path, step, &into);
    // The root and a drive's root are entered or not; only a directory is made.
    IoStatus made = into;
    if (!entered && step.Step == PathStep::kDirectory && host.StepMake(path, step, &made))
      entered = host.StepInto(path, step, &into);
    if (!entered) {
      // Something of that name that cannot be entered is said by the way in.
      stop = StepsStop{true, step.Start + step.Length, made.Errno == EEXIST ? into : made};
      break;
    }
  }
  // Later entries and the second creation resolve relative paths from here.
  host.StepsEnd();
  return stop;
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
  IoStatus status;
  size_t got = e.Host->Read(e.ArchiveFile, bytes, 4, &status);
  if (!status.Ok()) {
    e.Failure.Kind = FailureKind::kReadArchive;
    e.Failure.Status = status;
  }
  if (!status.Ok() || got != 4) return false;
  word = Get32(bytes);
  return true;
}

// Reads the local extra field (`length` bytes at `offset`) into LocalExtra;
// nullptr when it cannot be read whole.
const uint8_t* ReadLocalExtra(Engine& e, uint64_t offset, uint16_t length) {
  if (length == 0) return e.LocalExtra;
  if (!e.Host->Seek(e.ArchiveFile, offset).Ok()) return nullptr;
  IoStatus status;
  const size_t got = e.Host->Read(e.ArchiveFile, e.LocalExtra, length, &status);
  if (!status.Ok() || got != length) return nullptr;
  return e.LocalExtra;
}

// The ZIP64 sizes of a local header whose 32-bit sizes hold markers, taken
// from its extra field (`extraLength` bytes at `extra`, nullptr when it
// could not be read). The block holds both sizes when either is marked; a
// shorter one holds the marked ones in order. Only marked sizes are
// replaced, and *fromZip64 says which were ([0] uncompressed, [1]
// compressed); without a block the markers stand, as in a header without
// ZIP64. 0, or 4 when the field could not be read, the block is too short or
// the compressed size runs past the end of the archive; *why then says which.
int TakeLocalZip64Sizes(Engine& e, const uint8_t* extra, uint16_t extraLength, uint64_t dataOffset,
                        uint64_t* uncompressed, uint64_t* compressed, bool fromZip64[2], EntryFailure* why) {
  if (extraLength == 0) return kExtractOk;
  why->Kind = FailureKind::kLocalZip64;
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
  IoStatus status;
  uint64_t length = e.Host->Length(e.ArchiveFile, &status);
  if (!status.Ok()) e.Host->Fatal(status.Code, "FileLength");
  uint64_t room = length > dataOffset ? length - dataOffset : 0;
  if (result == kExtractOk && marked[1] && values[1] > room) {
    result = kExtractBadData;
    why->Kind = FailureKind::kSizePastEnd;
    why->Size = values[1];
    why->End = length;
  }
  *uncompressed = values[0];
  *compressed = values[1];
  fromZip64[0] = marked[0];
  fromZip64[1] = marked[1];
  return result;
}

// Closes the engine's handle on the archive; a failure is fatal.
void CloseArchive(Engine& e) {
  const IoStatus status = e.Host->Close(e.ArchiveFile);
  if (!status.Ok()) e.Host->Fatal(status.Code, "CloseFile");
  e.ArchiveFile = kNoFile;
}

// The way out of every step before the output exists.
int EndBeforeOutput(Engine& e, int result) {
  FreeWindow(e);
  CloseArchive(e);
  return result;
}

// The output of a file entry: created with the entry's own permission bits
// when it has them. Leaves the creation's error, 0 when the output is open.
int CreateEntryFile(Engine& e, const char* targetPath, const UnixFields& unix) {
  IoStatus status;
  e.CreateTried = true;
  e.OutputFile = e.Host->Create(targetPath, EntryPermissions(unix), &status);
  if (!status.Ok() || e.OutputFile == kNoFile) {
    e.OutputFile = kNoFile;
    NoteFailure(e, FailureKind::kCreate, targetPath, status);
  } else {
    e.Failure = EntryFailure{};  // an earlier try's failure, the directories since made
  }
  return status.Code;
}

// The link entry's text, whole and checked, becomes the link; a missing
// directory on the way is made first, as for a file.
int FinishLink(Engine& e, const EntryPath& path, FileTime time, uint32_t dosStamp) {
  const char* targetPath = path.Text.c_str();
  const char* text = reinterpret_cast<const char*>(e.LinkText);
  e.CreateTried = true;
  IoStatus status = e.Host->MakeLink(targetPath, text, e.LinkLength, time, dosStamp);
  if (status.Code == kIoPathNotFound) {
    MakeDirectoriesAlong(e, path);
    status = e.Host->MakeLink(targetPath, text, e.LinkLength, time, dosStamp);
  }
  if (status.Ok()) return kExtractOk;
  NoteFailure(e, FailureKind::kMakeLink, targetPath, status);
  return kExtractWriteError;
}

// What the steps of one extraction learn from the local header and pass on.
struct EntryPlan {
  const EntryRequest* request = nullptr;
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
int ReadLocalHeader(Engine& e, const char* archiveName, uint64_t localHeaderOffset, const CentralSizes& central,
                    EntryPlan* plan) {
  IoStatus status;
  e.ArchiveFile = e.Host->OpenArchive(archiveName, &status);
  if (!status.Ok() || e.ArchiveFile == kNoFile) {
    e.ArchiveFile = kNoFile;
    NoteFailure(e, FailureKind::kOpenArchive, archiveName, status);
    FreeWindow(e);
    return kExtractReadError;
  }

  if (!e.Host->Seek(e.ArchiveFile, localHeaderOffset).Ok()) {
    NoteBytes(e, FailureKind::kNoLocalHeader, localHeaderOffset);
    return EndBeforeOutput(e, kExtractBadData);
  }
  size_t got = e.Host->Read(e.ArchiveFile, e.InputBuffer, kLocalHeaderSize, &status);
  if (!status.Ok()) {
    NoteFailure(e, FailureKind::kReadArchive, archiveName, status);
    return EndBeforeOutput(e, kExtractBadData);
  }
  const uint8_t* header = e.InputBuffer;
  if (got < 4 || header[0] != 0x50 || header[1] != 0x4B || header[2] != 0x03 || header[3] != 0x04) {
    NoteBytes(e, FailureKind::kNoLocalHeader, localHeaderOffset);
    return EndBeforeOutput(e, kExtractBadData);
  }
  if (got < kLocalHeaderSize) {
    NoteBytes(e, FailureKind::kLocalHeaderCut, localHeaderOffset, localHeaderOffset + got);
    return EndBeforeOutput(e, kExtractBadData);
  }

  // 64-bit sum: a ZIP64 offset may lie anywhere below 2^64 less a header.
  const uint16_t nameLength = Get16(header + 26);
  const uint16_t extraLength = Get16(header + 28);
  const uint64_t extraOffset = localHeaderOffset + kLocalHeaderSize + nameLength;
  const uint64_t dataOffset = extraOffset + extraLength;
  plan->extraOffset = extraOffset;
  plan->extraLength = extraLength;
  plan->dataOffset = dataOffset;
  plan->dosStamp = Get32(header + 10);

  e.EntryFlags = Get16(header + 6);
  uint64_t localCompressedSize = Get32(header + 18);
  uint64_t localUncompressedSize = Get32(header + 22);
  const bool descriptor = (e.EntryFlags & kFlagDescriptor) != 0;
  const bool zip64Sizes = localCompressedSize == kZip64Marker32 || localUncompressedSize == kZip64Marker32;

  // Under flag bit 3 the local sizes are not used, so neither is their ZIP64
  // field; its failure is the entry's after the method and encryption tests.
  const uint8_t* extra = ReadLocalExtra(e, extraOffset, extraLength);
  bool fromZip64[2] = {false, false};
  EntryFailure zip64Failure;
  const int zip64Taken = descriptor || !zip64Sizes
                             ? kExtractOk
                             : TakeLocalZip64Sizes(e, extra, extraLength, dataOffset, &localUncompressedSize,
                                                   &localCompressedSize, fromZip64, &zip64Failure);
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
  if (e.AdmitRange.admit != nullptr) {
    // Past the largest offset only when a size is absurd.
    const uint64_t end = dataOffset + plan->rangeLength;
    const uint64_t rangeEnd = end < dataOffset ? UINT64_MAX : end;
    if (!e.AdmitRange.admit(e.AdmitRange.context, localHeaderOffset, rangeEnd)) {
      NoteBytes(e, FailureKind::kOverlap, localHeaderOffset, rangeEnd);
      return EndBeforeOutput(e, kExtractBadData);
    }
  }

  if (descriptor) {
    e.CompressedSize = kUnknownSize;
    e.UncompressedSize = kUnknownSize;
    plan->expectedCrc = 0;  // taken from the descriptor after decoding
  } else {
    plan->expectedCrc = Get32(header + 14);
  }
  plan->declaredSize = localUncompressedKnown ? localUncompressedSize : central.uncompressed;
  plan->declaredZip64 = localUncompressedKnown ? fromZip64[0] : central.uncompressedZip64;

  // The method test comes first: an encrypted entry of an undecodable method gets 6.
  const uint16_t method = Get16(header + 8);
  plan->method = method;
  if (!MethodSupported(method)) return EndBeforeOutput(e, kExtractUnsupported);
  if (e.EntryFlags & kFlagEncrypted) return EndBeforeOutput(e, kExtractEncrypted);
  if (zip64Taken != kExtractOk) {
    e.Failure = zip64Failure;
    return EndBeforeOutput(e, zip64Taken);
  }
  if (!descriptor) {
    e.CompressedSize = localCompressedSize;
    e.UncompressedSize = localUncompressedSize;
  }

  // A stored entry whose local header cannot tell its length is copied for
  // the central directory's length, so that it ends where its data end
  // instead of running into the end of the archive.
  plan->storedByCentralSize = method == 0 && (descriptor || localCompressedSize == kNoLength) &&
                              central.compressed != kNoLength;
  if (plan->storedByCentralSize) e.CompressedSize = central.compressed;

  plan->exactTime = EntryExactTime(plan->request->Unix, extra, extraLength);
  e.CompressedRead = 0;
  const IoStatus seek = e.Host->Seek(e.ArchiveFile, dataOffset);
  if (!seek.Ok()) e.Host->Fatal(seek.Code, "SeekAbsolute");
  return kExtractOk;
}

// Closes the output file and removes it; a failure is fatal.
void EraseOutput(Engine& e) {
  IoStatus status = e.Host->Close(e.OutputFile);
  if (!status.Ok()) e.Host->Fatal(status.Code, "CloseFile");
  status = e.Host->Erase(e.OutputFile);
  if (!status.Ok()) e.Host->Fatal(status.Code, "EraseFile");
  e.OutputFile = kNoFile;
}

// Output. Assumes the local header was taken. Opens the output: a link's
// text goes to memory (LinkText), anything else to the file under the
// target name (a directory entry's attempt fails, and should the host have
// made a file it goes again). Leaves the creation's I/O error, 0 when the
// output is open.
int OpenOutput(Engine& e, EntryPlan& plan) {
  const char* targetPath = plan.targetPath;
  plan.directoryEntry = plan.request->Path->DirectoryEntry;
  plan.link = !plan.directoryEntry && EntryIsLink(plan.request->Unix);
  if (plan.link) {
    e.OutputToLink = true;
    e.LinkLength = 0;
    return kIoOk;
  }
  const int createError = CreateEntryFile(e, targetPath, plan.request->Unix);
  // A name ending in a separator is no file; should the host have made one, it goes.
  if (createError == kIoOk && plan.directoryEntry) EraseOutput(e);
  return createError;
}

// Directories, for a directory entry: they are made along the whole path;
// when the directory is then there its time is noted for later and the entry
// is Ok, else (a file or link in its place, a target that cannot be made) a
// write error. The entry ends there with nothing open and the window freed.
// Assumes no output is open.
int MakeDirectoryEntry(Engine& e, const EntryPlan& plan) {
  const StepsStop stop = MakeDirectoriesAlong(e, *plan.request->Path);
  if (!stop.allThere && !e.Host->DirectoryThere(plan.targetPath)) {
    if (stop.stopped) {
      NoteFailure(e, FailureKind::kMakeDirectory, StopPath(*plan.request->Path, stop).c_str(), stop.status);
    } else {
      // Every step was entered, yet no directory stands there.
      NoteFailure(e, FailureKind::kMakeDirectory, plan.targetPath, IoStatus{kIoPathNotFound, ENOTDIR});
    }
    return EndBeforeOutput(e, kExtractWriteError);
  }
  NoteDirectoryTime(e, plan.targetPath, plan.exactTime, plan.dosStamp);
  e.Failure = EntryFailure{};  // the output's try at the directory's name
  return EndBeforeOutput(e, kExtractOk);
}

// Directories, for a file entry whose output found a directory missing on
// the way: they are made, and the output is created once more. Leaves the
// second creation's I/O error, 0 when OutputFile is open. A directory still
// missing then is the failure of the step that could not make it.
int MakeDirectoriesAndReopen(Engine& e, const EntryPlan& plan) {
  const StepsStop stop = MakeDirectoriesAlong(e, *plan.request->Path);
  const int createError = CreateEntryFile(e, plan.targetPath, plan.request->Unix);
  if (createError != kIoOk && stop.stopped && e.Failure.Status.Errno == ENOENT)
    NoteFailure(e, FailureKind::kMakeDirectory, StopPath(*plan.request->Path, stop).c_str(), stop.status);
  return createError;
}

// Why the decoder's result is a failure, as RunDecoder decided it.
void NoteDecodeFailure(Engine& e, const EntryPlan& plan, int result) {
  EntryFailure& f = e.Failure;
  const uint64_t dataEnd = plan.dataOffset + plan.rangeLength < plan.dataOffset ? UINT64_MAX
                                                                                   : plan.dataOffset + plan.rangeLength;
  if (result != kExtractOk && f.Kind == FailureKind::kReadArchive) {
    // A read that failed: whatever the decoder made of the bytes it lacked.
    f.Path.assign(plan.request->ArchiveName);
    return;
  }
  switch (result) {
    case kExtractWriteError:
      // The output's write, or a link's text that does not fit.
      if (f.Kind == FailureKind::kNone) f.Kind = FailureKind::kWrite;
      f.Path.assign(plan.targetPath);
      break;
    case kExtractReadError: {
      IoStatus status;
      const uint64_t length = e.Host->Length(e.ArchiveFile, &status);
      if (!status.Ok()) e.Host->Fatal(status.Code, "FileLength");
      NoteBytes(e, FailureKind::kArchiveEnded, length, dataEnd);
      break;
    }
    case kExtractBadData:
      if (e.OutputLimitPassed) {
        f.Kind = FailureKind::kSizeExceeded;
        f.Size = plan.declaredSize;
      } else if (!e.InputFileEnded && InputOverran(e)) {
        NoteBytes(e, FailureKind::kPastRange, 0, dataEnd);
      } else {
        // The byte that holds the next bit the decoder would have taken.
        uint64_t consumed = InputConsumed(e);
        if (e.BitCount % 8 != 0 && consumed > 0) consumed--;
        NoteBytes(e, FailureKind::kInvalidData, plan.dataOffset + consumed);
        f.Method = plan.method;
      }
      break;
    default: break;
  }
}

// Decoder. Assumes the archive stands at the entry's data and OutputFile is
// open. Runs the method's decoder over the sizes the header gave; leaves
// its result, RunningCrc over what was written, and the bit buffer where
// the data end.
int DecodeData(Engine& e, const EntryPlan& plan, int16_t abortKey, const CentralSizes& central) {
  BeginEntryStreams(e, e.ArchiveFile, e.OutputFile, e.CompressedSize, e.UncompressedSize, e.EntryFlags, abortKey);
  e.InputBound = plan.rangeLength;
  // A size the central directory holds only as the ZIP64 marker is none.
  e.CentralUncompressedSize =
      central.uncompressed == kNoLength && !central.uncompressedZip64 ? kUnknownSize : central.uncompressed;
  // Past a ZIP64 size nothing can agree with it any more.
  if (plan.declaredZip64) e.OutputLimit = plan.declaredSize;
  if (e.HandBack) {
    const uint64_t counted = plan.declaredSize < central.uncompressed ? plan.declaredSize : central.uncompressed;
    if (counted < e.OutputLimit) e.OutputLimit = counted;
  }
  const int result = RunDecoder(e, plan.method);
  NoteDecodeFailure(e, plan, result);
  return result;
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
      if (!crcKnown && e.Failure.Kind == FailureKind::kNone) {
        IoStatus status;
        const uint64_t length = e.Host->Length(e.ArchiveFile, &status);
        if (!status.Ok()) e.Host->Fatal(status.Code, "FileLength");
        NoteBytes(e, FailureKind::kDescriptorCut, length);
      }
    } else {
      // The descriptor follows the range: the zeros given past it are not
      // its bytes, so the input starts again, unbounded, at its first byte.
      DumpBits(e, e.BitCount % 8);
      const uint64_t consumed = InputConsumed(e);
      const IoStatus seek = e.Host->Seek(e.ArchiveFile, plan->dataOffset + consumed);
      if (!seek.Ok()) e.Host->Fatal(seek.Code, "SeekAbsolute");
      RestartInputAt(e, consumed);
      plan->expectedCrc = DescriptorWordFromBits(e);
      if (plan->expectedCrc == kDescriptorSignature && computedCrc != kDescriptorSignature)
        plan->expectedCrc = DescriptorWordFromBits(e);
    }
  }

  CloseArchive(e);
  e.RunningCrc = computedCrc;

  if (result == kExtractOk && !(crcKnown && plan->expectedCrc == computedCrc)) {
    result = kExtractCrcError;
    // A failed read of the data, or of the descriptor, is the reason already.
    if (crcKnown && e.Failure.Kind == FailureKind::kNone) {
      e.Failure.Kind = FailureKind::kCrc;
      e.Failure.Expected = plan->expectedCrc;
      e.Failure.Computed = computedCrc;
    }
  }
  return result;
}

// Declared size. Assumes the CRC was checked: an entry whose CRC matched
// must have produced the size it declared, else it is bad data.
int CheckDeclaredSize(Engine& e, const EntryPlan& plan, int result) {
  if (result == kExtractOk && !DeclaredSizeAgrees(e.OutputCount, plan.declaredSize, plan.declaredZip64)) {
    e.Failure.Kind = FailureKind::kSizeDiffers;
    e.Failure.Count = e.OutputCount;
    e.Failure.Size = plan.declaredSize;
    return kExtractBadData;
  }
  return result;
}

// Commit. Assumes the archive is closed and OutputFile open. With an Ok
// result the output becomes the target (a link's text the link; a file,
// with its time, renamed into place); otherwise a file's output is removed
// and any earlier file stays untouched. Leaves no output open and gives the
// entry's final result.
int CommitOutput(Engine& e, const EntryPlan& plan, int result) {
  if (plan.link) {
    e.OutputToLink = false;
    if (result == kExtractOk) result = FinishLink(e, *plan.request->Path, plan.exactTime, plan.dosStamp);
  } else if (result == kExtractOk) {
    // The time goes on the open temporary file; its failure leaves the time of writing.
    e.Host->SetModified(e.OutputFile, plan.exactTime, plan.dosStamp);
    IoStatus status = e.Host->Close(e.OutputFile);
    if (!status.Ok()) e.Host->Fatal(status.Code, "CloseFile");
    status = e.Host->Commit(e.OutputFile);
    if (!status.Ok()) {
      NoteFailure(e, FailureKind::kPutInPlace, plan.targetPath, status);
      result = kExtractWriteError;
    }
    e.OutputFile = kNoFile;
  } else {
    EraseOutput(e);
  }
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
    case 2: return Unreduce<1>;
    case 3: return Unreduce<2>;
    case 4: return Unreduce<3>;
    case 5: return Unreduce<4>;
    case 6: return Explode;
    case 8: return Inflate;
    case 9: return Inflate64;
#if DEZIP_HAVE_BZIP2
    case 12: return DecodeBzip2;
#endif
#if DEZIP_HAVE_LZMA
    case 14: return DecodeLzma;
#endif
#if DEZIP_HAVE_ZSTD
    case 93: return DecodeZstd;
#endif
#if DEZIP_HAVE_LZMA
    case 95: return DecodeXz;
#endif
    default: return nullptr;
  }
}

}  // namespace

bool MethodSupported(uint16_t method) { return DecoderOf(method) != nullptr; }

int ExtractEntry(Engine& e, const EntryRequest& request) {
  e.HandedBack = false;
  e.CreateTried = false;
  e.Failure = EntryFailure{};
  AllocWindow(e);
  EntryPlan plan;
  plan.request = &request;
  plan.targetPath = request.Path->Text.c_str();
  int result = ReadLocalHeader(e, request.ArchiveName, request.LocalHeaderOffset, request.Central, &plan);
  if (result != kExtractOk) return result;

  int createError = OpenOutput(e, plan);
  if (!plan.link && (createError == kIoPathNotFound || plan.directoryEntry)) {
    if (plan.directoryEntry) return MakeDirectoryEntry(e, plan);
    createError = MakeDirectoriesAndReopen(e, plan);
  }
  if (createError != kIoOk || (e.OutputFile == kNoFile && !e.OutputToLink))
    return EndBeforeOutput(e, kExtractWriteError);

  result = DecodeData(e, plan, request.AbortKey, request.Central);
  e.HandedBack = e.OutputLimitPassed && e.HandBack;
  result = CheckDescriptorAndCrc(e, &plan, result);
  result = CheckDeclaredSize(e, plan, result);
  result = CommitOutput(e, plan, result);
  FreeWindow(e);
  return result;
}

int CopyStored(Engine& e) {
  const uint64_t size = e.CompressedSize < e.InputBound ? e.CompressedSize : e.InputBound;
  // A long entry goes in large blocks: the host reads them straight into the
  // block, and each is one write.
  uint8_t* block = e.Window;
  uint32_t room = kWindowSize;
  if (size > kWindowSize) {
    if (e.StoredBlock == nullptr) e.StoredBlock = static_cast<uint8_t*>(AllocBlock(kStoredBlockSize));
    block = e.StoredBlock;
    room = kStoredBlockSize;
  }
  while (e.CompressedRead < size) {
    // No key is polled here; the progress is told all the same.
    e.Host->Progress(e.CompressedRead, e.InputBound);
    const uint64_t left = size - e.CompressedRead;
    const uint32_t chunk = left > room ? room : static_cast<uint32_t>(left);
    IoStatus status;
    size_t got = e.Host->Read(e.ArchiveFile, block, chunk, &status);
    if (!status.Ok()) {
      e.Failure.Kind = FailureKind::kReadArchive;
      e.Failure.Status = status;
    }
    if (!status.Ok() || got < chunk) return kExtractReadError;
    if (!WriteOutput(e, block, chunk)) return kExtractWriteError;
    e.CompressedRead += chunk;
  }
  if (size < e.CompressedSize) {
    // The rest lies past the entry's range.
    e.InputExhausted = true;
    e.InputRefused = true;
    return kExtractReadError;
  }
  return kExtractOk;
}

int RunDecoder(Engine& e, uint16_t method) {
  const Decoder decode = DecoderOf(method);
  if (decode == nullptr) return kExtractUnsupported;
  const int result = decode(e);
  // Output refused at its limit (a ZIP64 size, a worker's hand-back bound).
  if (e.OutputLimitPassed) return kExtractBadData;
  // A decoder that took bits past the entry's range, or asked for more
  // after it, read what is not the entry's: bad data, unless the archive
  // ended before the range did (the read error stands) or the decoder
  // stopped for its own reasons (a write error, the abort key).
  if ((result == kExtractOk || result == kExtractReadError) && !e.InputFileEnded && InputOverran(e))
    return kExtractBadData;
  return result;
}

void EngineReset(Engine& e) {
  StreamsReset(e);
  InflateReset(e);
  ExplodeReset(e);
  HuffmanReset(e);
  UnshrinkReset(e);
  UnreduceReset(e);
  LibraryReset(e);
  e.LibraryMemory = MemoryCheck{};
  e.FastDecoding = true;
  e.InflateWindowFull = false;
  e.LinkLength = 0;
  e.PendingDirectories.clear();
  e.AdmitRange = RangeCheck{};
  e.HandBack = e.HandedBack = false;
}
