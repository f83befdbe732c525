// extract_unit_test.cc -- the path splitter, the stored copy and the method mask, in memory.
#include "engine/extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine/streams.h"
#include "platform/platform.h"
#include "support/decode_harness.h"
#include "supported_methods.h"

// The platform puts every output in place with renameat; while this is set,
// that rename fails as on a full or read-only directory.
bool g_renameFails = false;
int g_renameCalls = 0;

extern "C" int renameat(int oldDir, const char* oldPath, int newDir, const char* newPath) noexcept {
  g_renameCalls++;
  if (g_renameFails) {
    errno = EACCES;
    return -1;
  }
  return renameat2(oldDir, oldPath, newDir, newPath, 0);
}

namespace {

class ExtractUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineReset(TestEngine());
    PlatformReset();
  }
  void TearDown() override {
    EngineReset(TestEngine());
    PlatformReset();
  }
};

std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

TEST_F(ExtractUnitTest, MethodSupportedIsTheBuildsList) {
  std::set<unsigned> built;
  for (const BuiltMethod& m : kBuiltMethods) built.insert(m.Number);
  for (unsigned m = 0; m <= 0xFFFF; m++) {
    const bool supported = MethodSupported(static_cast<uint16_t>(m));
    EXPECT_EQ(supported, built.count(m) == 1) << m;
    if (!supported) {
      EXPECT_EQ(RunDecoder(TestEngine(), static_cast<uint16_t>(m)), kExtractUnsupported) << m;
    }
  }
}

TEST_F(ExtractUnitTest, CopyStoredCopiesExactlyTheCompressedSize) {
  // Sizes around the 32768-byte chunk; the archive holds more than the entry.
  for (size_t size : {0u, 1u, 100u, 32767u, 32768u, 32769u, 65536u, 3u * 32768u + 5u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> archive = Pattern(size + 50, static_cast<uint32_t>(size));
    DecodeOptions options;
    options.compressedSize = static_cast<uint32_t>(size);
    DecodeOutcome out = DecodeBytes(0, archive, options);
    EXPECT_EQ(out.result, kExtractOk);
    std::vector<uint8_t> want(archive.begin(), archive.begin() + static_cast<long>(size));
    EXPECT_EQ(out.output, want);
    EXPECT_EQ(out.crc, ReferenceCrc32(want));
    EXPECT_EQ(TestEngine().CompressedRead, size);
  }
}

TEST_F(ExtractUnitTest, CopyStoredUsesNoInputState) {
  std::vector<uint8_t> archive = Pattern(5000);
  uint8_t marker[kInputSize];
  std::memset(marker, 0xEE, sizeof marker);
  std::memcpy(TestEngine().InputBuffer, marker, sizeof marker);
  DecodeOptions options;
  options.abortKey = 27;
  DecodeOutcome out = DecodeBytes(0, archive, options);
  EXPECT_EQ(out.result, kExtractOk);
  EXPECT_EQ(out.output, archive);
  EXPECT_EQ(std::memcmp(TestEngine().InputBuffer, marker, sizeof marker), 0);
  EXPECT_EQ(TestEngine().InputLast, -1);
  EXPECT_FALSE(TestEngine().AbortRequested);
  EXPECT_FALSE(TestEngine().InputExhausted);
}

TEST_F(ExtractUnitTest, CopyStoredShortInputIsAReadError) {
  // The archive ends inside the entry: the blocks that came whole are
  // written, then 3.
  const size_t whole = 2 * kStoredBlockSize;
  std::vector<uint8_t> archive = Pattern(whole + 40000);
  DecodeOptions options;
  options.compressedSize = archive.size() + 1;
  DecodeOutcome out = DecodeBytes(0, archive, options);
  EXPECT_EQ(out.result, kExtractReadError);
  EXPECT_EQ(out.output, std::vector<uint8_t>(archive.begin(), archive.begin() + whole));
  EXPECT_EQ(LastIoError(), 0) << "no error left pending";
  // The unknown size runs into the end of the archive the same way.
  options.compressedSize = kUnknownSize;
  EXPECT_EQ(DecodeBytes(0, archive, options).result, kExtractReadError);
}

TEST_F(ExtractUnitTest, CopyStoredFullOutputIsAWriteError) {
  std::vector<uint8_t> archive = Pattern(70000);
  DecodeOptions options;
  options.outputCapacity = 40000;
  DecodeOutcome out = DecodeBytes(0, archive, options);
  EXPECT_EQ(out.result, kExtractWriteError);
  EXPECT_EQ(out.output.size(), 40000u);
  // The CRC covers the whole block that was handed to the write: all of it.
  EXPECT_EQ(out.crc, ReferenceCrc32(archive));
  EXPECT_EQ(LastIoError(), 0) << "no error left pending";
}

// An entry at offset 0 with the abort key ESC.
EntryRequest Request(const char* archive, const EntryPath& target, const CentralSizes& central) {
  EntryRequest r;
  r.ArchiveName = archive;
  r.Path = &target;
  r.Central = central;
  r.AbortKey = 27;
  return r;
}

TEST_F(ExtractUnitTest, ExtractEntryWithoutArchiveIsAReadError) {
  const EntryPath out = MakeEntryPath("out", std::string::npos);
  EXPECT_EQ(ExtractEntry(TestEngine(), Request("/nonexistent-dezip-dir/none.zip", out, CentralSizes{})),
            kExtractReadError);
  EXPECT_EQ(TestEngine().Window, nullptr) << "the window is released on every way out";
}

// One stored entry with its local header at offset 0; no central directory
// is needed by ExtractEntry.
std::vector<uint8_t> StoredLocalEntry(const std::string& name, const std::vector<uint8_t>& data,
                                      uint32_t declared = 0xFFFFFFFF) {
  std::vector<uint8_t> out;
  auto put16 = [&out](uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto put32 = [&put16](uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  put32(0x04034B50);
  put16(20);
  put16(0);                                    // flags
  put16(0);                                    // stored
  put16((12 << 11) | (34 << 5) | 28);          // 12:34:56
  put16(((2020 - 1980) << 9) | (6 << 5) | 15);  // 2020-06-15
  put32(ReferenceCrc32(data));
  put32(static_cast<uint32_t>(data.size()));
  put32(declared == 0xFFFFFFFF ? static_cast<uint32_t>(data.size()) : declared);
  put16(static_cast<uint32_t>(name.size()));
  put16(0);
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ExtractUnitTest, FailedRenameIsAWriteErrorAndKeepsTheEarlierFile) {
  char dirTemplate[] = "/tmp/dezip-rename-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string archive = dir + "/a.zip";
  const std::string target = dir + "/out";
  std::vector<uint8_t> data = Pattern(50000, 3);
  std::vector<uint8_t> zip = StoredLocalEntry("out", data);
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(zip.data()),
                                                 static_cast<std::streamsize>(zip.size()));
  std::ofstream(target, std::ios::binary) << "earlier";
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);

  g_renameFails = true;
  g_renameCalls = 0;
  const EntryPath targetPath = MakeEntryPath(target, std::string::npos);
  int result = ExtractEntry(TestEngine(), Request(archive.c_str(), targetPath, {data.size(), data.size(), false}));
  g_renameFails = false;
  EXPECT_EQ(g_renameCalls, 1) << "the rename is the step that failed";
  EXPECT_EQ(result, kExtractWriteError);
  // Why, for the user: that step, on that file, with the rename's errno.
  EXPECT_EQ(TestEngine().Failure.Kind, FailureKind::kPutInPlace);
  EXPECT_EQ(TestEngine().Failure.Path, target);
  EXPECT_EQ(TestEngine().Failure.Status.Errno, EACCES);
  EXPECT_EQ(LastIoError(), 0) << "no error left pending";
  EXPECT_EQ(TestEngine().Window, nullptr);
  // No temporary file is left, and the earlier file is as it was.
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"a.zip", "out"}));
  EXPECT_EQ(ReadFile(target), "earlier");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The same entry, once the rename works, replaces it and keeps its bits.
  EXPECT_EQ(ExtractEntry(TestEngine(), Request(archive.c_str(), targetPath, {data.size(), data.size(), false})),
            kExtractOk);
  EXPECT_EQ(TestEngine().Failure.Kind, FailureKind::kNone) << "the earlier entry's failure is gone";
  EXPECT_EQ(ReadFile(target), std::string(data.begin(), data.end()));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"a.zip", "out"}));
  std::filesystem::remove_all(dir);
}

TEST_F(ExtractUnitTest, AnEntryThatSucceedsLeavesNoFailure) {
  // The first try at an output may fail on the way (a directory missing,
  // the name of a directory entry); an entry that then succeeds says no
  // failure, and one that fails says the step that decided it.
  char dirTemplate[] = "/tmp/dezip-failure-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string archive = dir + "/a.zip";
  const std::vector<uint8_t> data = Pattern(1000, 7);
  const std::vector<uint8_t> zip = StoredLocalEntry("x", data);
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(zip.data()),
                                                 static_cast<std::streamsize>(zip.size()));
  std::ofstream(dir + "/file") << "a file, where a directory is wanted";
  struct Case {
    const char* what;
    std::string target;
    int result;
    FailureKind kind;
    std::string path;  // the failure's
    int errnum;
  } cases[] = {
      {"directories made on the way", dir + "/new/sub/x", kExtractOk, FailureKind::kNone, "", 0},
      {"a directory entry", dir + "/made/", kExtractOk, FailureKind::kNone, "", 0},
      {"a file on the way", dir + "/file/x", kExtractWriteError, FailureKind::kCreate, dir + "/file/x", ENOTDIR},
      {"a file in a directory entry's place", dir + "/file/", kExtractWriteError, FailureKind::kMakeDirectory,
       dir + "/file", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const EntryPath path = MakeEntryPath(c.target, std::string::npos);
    EXPECT_EQ(ExtractEntry(TestEngine(), Request(archive.c_str(), path, {data.size(), data.size(), false})),
              c.result);
    EXPECT_EQ(TestEngine().Failure.Kind, c.kind);
    EXPECT_EQ(TestEngine().Failure.Path, c.path);
    EXPECT_EQ(TestEngine().Failure.Status.Errno, c.errnum);
  }
  std::filesystem::remove_all(dir);
}

TEST(DeclaredSize, AgreesExactlyWithZip64AndModulo32BitsWithout) {
  // Writers that store an entry over 4 GiB without ZIP64 keep the low 32
  // bits of its size; a ZIP64 size is the size.
  constexpr uint64_t k4G = uint64_t{1} << 32;
  struct Case {
    uint64_t produced, declared;
    bool zip64, agrees;
  } cases[] = {
      {0, 0, false, true},          {5, 5, false, true},           {6, 5, false, false},
      {4, 5, false, false},         {k4G + 5, 5, false, true},     {3 * k4G + 5, 5, false, true},
      {k4G + 5, 6, false, false},   {k4G, 0, false, true},         {k4G - 1, 0xFFFFFFFF, false, true},
      {5, 5, true, true},           {k4G + 5, k4G + 5, true, true}, {5, k4G + 5, true, false},
      {k4G + 5, 5, true, false},    {k4G, 0, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeclaredSizeAgrees(c.produced, c.declared, c.zip64), c.agrees)
        << c.produced << " produced, " << c.declared << " declared, ZIP64 " << c.zip64;
  }
}

TEST_F(ExtractUnitTest, OutputPastWhatWasCountedIsHandedBack) {
  // With the hand-back on (a worker's thread), an entry stops once its
  // output passes its declared size or the central uncompressed size the
  // look-ahead counted, whichever is smaller; off, only the end decides.
  char dirTemplate[] = "/tmp/dezip-handback-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string archive = dir + "/a.zip";
  const std::string target = dir + "/out";
  const std::vector<uint8_t> data = Pattern(100000, 5);
  const EntryPath targetPath = MakeEntryPath(target, std::string::npos);
  struct Case {
    const char* name;
    uint32_t declared;         // the local header's uncompressed size
    uint64_t centralSize;      // the central one
    bool handBack;
    int result;
    bool handedBack;
  } cases[] = {
      {"sizes true", 100000, 100000, true, kExtractOk, false},
      {"declared too small", 1000, 1000, true, kExtractBadData, true},
      {"declared too small, no hand-back", 1000, 1000, false, kExtractBadData, false},
      {"central size too small", 100000, 1000, true, kExtractBadData, true},
      {"central size too small, no hand-back", 100000, 1000, false, kExtractOk, false},
      {"declared too large", 200000, 200000, true, kExtractBadData, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> zip = StoredLocalEntry("out", data, c.declared);
    std::ofstream(archive, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
    TestEngine().HandBack = c.handBack;
    EXPECT_EQ(ExtractEntry(TestEngine(), Request(archive.c_str(), targetPath, {data.size(), c.centralSize, false})),
              c.result);
    EXPECT_EQ(TestEngine().HandedBack, c.handedBack);
    TestEngine().HandBack = false;
    const std::vector<std::string> left =
        c.result == kExtractOk ? std::vector<std::string>{"a.zip", "out"} : std::vector<std::string>{"a.zip"};
    EXPECT_EQ(Listing(dir), left);
    if (c.result == kExtractOk) {
      EXPECT_EQ(ReadFile(target), std::string(data.begin(), data.end()));
    }
    std::filesystem::remove(target);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
