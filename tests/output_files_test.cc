// output_files_test.cc -- the ways an output file is made and put in place:
// a new file made under its own name (by absolute path, or beside a
// directory descriptor for a relative name), and the named temporary file
// beside an earlier file. Each must give the right files, modes, time stamps
// and leftovers.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/host_files.h"
#include "platform/platform_internal.h"

namespace {

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// 2021-06-15 13:45:30 local time, as a DOS stamp and as the host's clock.
constexpr uint32_t kStamp =
    ((2021u - 1980u) << 25) | (6u << 21) | (15u << 16) | (13u << 11) | (45u << 5) | (30u / 2);
time_t StampTime() {
  struct tm t {};
  t.tm_year = 2021 - 1900;
  t.tm_mon = 5;
  t.tm_mday = 15;
  t.tm_hour = 13;
  t.tm_min = 45;
  t.tm_sec = 30;
  t.tm_isdst = -1;
  return mktime(&t);
}

class OutputWays : public HostDirTest {
 protected:
  void SetUp() override {
    PlatformReset();
    MakeTestDir("output_files_test", false);
  }
  void TearDown() override {
    PlatformReset();
    HostDirTest::TearDown();
  }
  // A fresh subdirectory per case, so that listings see only that case.
  std::string Fresh(const char* name) {
    std::string d = dir_ + "/" + name;
    EXPECT_EQ(mkdir(d.c_str(), 0755), 0);
    return d;
  }
  // The name that the platform gets for `base` in d: absolute, or relative
  // from d as the current directory (the two ways take different calls).
  static std::string NameIn(const std::string& d, const char* base, bool relative) {
    EXPECT_EQ(chdir(d.c_str()), 0);
    return relative ? std::string(base) : d + "/" + base;
  }
};

TEST_F(OutputWays, NewFileIsWrittenUnderItsNameWithItsStampAndMode) {
  for (bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative name" : "absolute name");
    PlatformReset();
    const std::string d = Fresh(relative ? "new-r" : "new-a");
    const std::string target = d + "/out.txt";
    FileHandle h = CreateTruncate(NameIn(d, "out.txt", relative).c_str());
    ASSERT_NE(h, kNoFile);
    ASSERT_EQ(LastIoError(), 0);
    std::string data(70000, 'x');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 23);
    EXPECT_EQ(WriteBlock(h, data.data(), data.size()), data.size());
    EXPECT_EQ(Listing(d), std::vector<std::string>{"out.txt"}) << "no temporary name";
    EXPECT_TRUE(SetFileDateTime(h, kStamp));
    CloseFile(h);
    EXPECT_EQ(LastIoError(), 0);
    EXPECT_TRUE(CommitFile(h));
    EXPECT_EQ(LastIoError(), 0);
    EXPECT_EQ(Listing(d), std::vector<std::string>{"out.txt"});
    EXPECT_EQ(ReadAll(target), data);
    struct stat st = StatOf(target);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "0666 less the umask 022";
    EXPECT_EQ(st.st_mtime, StampTime());
    EXPECT_EQ(st.st_nlink, 1u);
    // Committed, it is no longer the platform's to remove.
    RemoveRegisteredTemps();
    EXPECT_EQ(ReadAll(target), data);
  }
}

// Erased, or removed by the signal handlers' sweep while unfinished, a new
// file leaves nothing; an earlier file of a name stays as it was.
TEST_F(OutputWays, UnfinishedNewFileIsRemovedByEraseAndBySweep) {
  for (int variant = 0; variant < 4; variant++) {
    const bool relative = variant & 1, sweep = variant & 2;
    SCOPED_TRACE(std::string(relative ? "relative" : "absolute") + (sweep ? ", sweep" : ", erase"));
    PlatformReset();
    const std::string d = Fresh(("gone-" + std::to_string(variant)).c_str());
    WriteFile(d + "/kept", "earlier", 0640);
    FileHandle fresh = CreateTruncate(NameIn(d, "gone", relative).c_str());
    FileHandle over = CreateTruncate(NameIn(d, "kept", relative).c_str());
    ASSERT_NE(fresh, kNoFile);
    ASSERT_NE(over, kNoFile);
    EXPECT_EQ(WriteBlock(fresh, "abc", 3), 3u);
    EXPECT_EQ(WriteBlock(over, "abc", 3), 3u);
    EXPECT_EQ(Listing(d).size(), 3u) << "gone, kept and the temporary file beside kept";
    if (sweep) {
      RemoveRegisteredTemps();  // alone: the reset below would remove them too
      EXPECT_EQ(Listing(d), std::vector<std::string>{"kept"});
      PlatformReset();
    } else {
      for (FileHandle h : {fresh, over}) {
        CloseFile(h);
        EraseFile(h);
        EXPECT_EQ(LastIoError(), 0);
      }
      EXPECT_FALSE(CommitFile(fresh)) << "the slot is free again";
      EXPECT_NE(LastIoError(), 0);
    }
    EXPECT_EQ(Listing(d), std::vector<std::string>{"kept"});
    EXPECT_EQ(ReadAll(d + "/kept"), "earlier");
  }
}

// A relative name is taken from the current directory at creation, however
// that directory was entered; a later change of directory moves neither the
// file, nor what erasing it or the signal handlers' sweep removes.
TEST_F(OutputWays, RelativeNewFilesStayWithTheDirectoryTheyWereMadeIn) {
  const std::string first = Fresh("first"), second = Fresh("second");
  ASSERT_EQ(chdir(first.c_str()), 0);
  FileHandle erased = CreateTruncate("f");
  ASSERT_NE(erased, kNoFile);
  ASSERT_EQ(chdir(second.c_str()), 0);  // not through the platform
  FileHandle kept = CreateTruncate("f");
  ASSERT_NE(kept, kNoFile);
  EXPECT_EQ(WriteBlock(erased, "one", 3), 3u);
  EXPECT_EQ(WriteBlock(kept, "two", 3), 3u);
  EXPECT_EQ(Listing(first), std::vector<std::string>{"f"});
  EXPECT_EQ(Listing(second), std::vector<std::string>{"f"});
  CloseFile(erased);
  EraseFile(erased);  // from `second`
  EXPECT_EQ(LastIoError(), 0);
  EXPECT_TRUE(Listing(first).empty());
  CloseFile(kept);
  EXPECT_TRUE(CommitFile(kept));
  EXPECT_EQ(ReadAll(second + "/f"), "two");

  ASSERT_EQ(chdir(first.c_str()), 0);
  FileHandle swept = CreateTruncate("g");
  ASSERT_NE(swept, kNoFile);
  ASSERT_EQ(chdir(second.c_str()), 0);
  WriteFile(second + "/g", "a stranger's file");
  RemoveRegisteredTemps();
  EXPECT_TRUE(Listing(first).empty());
  EXPECT_EQ(ReadAll(second + "/g"), "a stranger's file");
}

// An earlier file that is replaced while the entry is written: by a file,
// which is replaced in turn with its permission bits kept; by a directory,
// which is not replaced, and the new data go without a trace.
TEST_F(OutputWays, EarlierFileReplacedWhileWritten) {
  for (int variant = 0; variant < 4; variant++) {
    const bool directory = variant & 1, relative = variant & 2;
    SCOPED_TRACE(std::string(directory ? "directory appears" : "file appears") +
                 (relative ? ", relative name" : ", absolute name"));
    PlatformReset();
    const std::string d = Fresh(("late-" + std::to_string(variant)).c_str());
    const std::string target = d + "/late";
    WriteFile(target, "first", 0600);
    FileHandle h = CreateTruncate(NameIn(d, "late", relative).c_str());
    ASSERT_NE(h, kNoFile);
    EXPECT_EQ(WriteBlock(h, "new data", 8), 8u);
    EXPECT_TRUE(SetFileDateTime(h, kStamp));
    CloseFile(h);
    ASSERT_EQ(unlink(target.c_str()), 0);
    if (directory) {
      ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
      ASSERT_EQ(mkdir((target + "/keep").c_str(), 0755), 0);
    } else {
      WriteFile(target, "earlier", 0640);
    }
    const bool committed = CommitFile(h);
    const int code = LastIoError();
    EXPECT_EQ(Listing(d), std::vector<std::string>{"late"});
    if (directory) {
      EXPECT_FALSE(committed);
      EXPECT_NE(code, 0);
      EXPECT_EQ(Listing(target), std::vector<std::string>{"keep"});
    } else {
      EXPECT_TRUE(committed);
      EXPECT_EQ(code, 0);
      EXPECT_EQ(ReadAll(target), "new data");
      struct stat st = StatOf(target);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(st.st_mtime, StampTime());
    }
  }
}

}  // namespace
