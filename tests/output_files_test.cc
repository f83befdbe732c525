// output_files_test.cc -- the ways an output file is made and put in place:
// an unnamed file linked onto its name (by AT_EMPTY_PATH, through /proc, or
// copied when the host links neither), and the named temporary file. Each
// way must give the same files, modes, time stamps and leftovers.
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

struct Way {
  const char* what;
  const char* dir;  // the case's own subdirectory
  bool unnamed, emptyPath, procPath;
  size_t visibleWhileWritten;  // directory entries a new file shows before its commit
};
const Way kWays[] = {
    {"unnamed, linked by AT_EMPTY_PATH", "empty-path", true, true, false, 0},
    {"unnamed, linked through /proc", "proc", true, false, true, 0},
    {"unnamed, copied when no link works", "copy", true, false, false, 0},
    {"named temporary file", "named", false, true, true, 1},
};

class OutputWays : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformReset();
    char tmpl[] = "/tmp/output_files_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    oldMask_ = umask(022);
  }
  void TearDown() override {
    PlatformReset();
    umask(oldMask_);
    ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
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

  std::string dir_;
  std::string oldCwd_;
  mode_t oldMask_ = 0;
};

TEST_F(OutputWays, NewFileCommittedWithItsStampAndModeAndNothingElseLeft) {
  for (const Way& way : kWays) {
    for (bool relative : {false, true}) {
      SCOPED_TRACE(std::string(way.what) + (relative ? ", relative name" : ", absolute name"));
      PlatformReset();
      SetOutputWays(way.unnamed, way.emptyPath, way.procPath);
      const std::string d = Fresh((std::string(way.dir) + (relative ? "-r" : "-a")).c_str());
      const std::string target = d + "/out.txt";
      FileHandle h = CreateTruncate(NameIn(d, "out.txt", relative).c_str());
      ASSERT_NE(h, kNoFile);
      ASSERT_EQ(LastIoError(), 0);
      std::string data(70000, 'x');
      for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 23);
      EXPECT_EQ(WriteBlock(h, data.data(), data.size()), data.size());
      EXPECT_EQ(Listing(d).size(), way.visibleWhileWritten);
      EXPECT_TRUE(SetFileDateTime(h, kStamp));
      CloseFile(h);
      EXPECT_EQ(LastIoError(), 0);
      EXPECT_EQ(Listing(d).size(), way.visibleWhileWritten) << "closing names nothing yet";
      EXPECT_TRUE(CommitFile(h));
      EXPECT_EQ(LastIoError(), 0);
      EXPECT_EQ(Listing(d), std::vector<std::string>{"out.txt"});
      EXPECT_EQ(ReadAll(target), data);
      struct stat st = StatOf(target);
      EXPECT_EQ(st.st_mode & 07777, 0644u) << "0666 less the umask 022";
      EXPECT_EQ(st.st_mtime, StampTime());
      EXPECT_EQ(st.st_nlink, 1u);

      // A way the host lacked stays off: the next new file is a named one.
      FileHandle next = CreateTruncate((d + "/second").c_str());
      ASSERT_NE(next, kNoFile);
      const bool copied = way.unnamed && !way.emptyPath && !way.procPath;
      EXPECT_EQ(Listing(d).size(), 1u + (copied ? 1u : way.visibleWhileWritten));
      CloseFile(next);
      EraseFile(next);
      EXPECT_EQ(LastIoError(), 0);
      EXPECT_EQ(Listing(d), std::vector<std::string>{"out.txt"});
    }
  }
}

TEST_F(OutputWays, ErasedNewFileLeavesNothing) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.what);
    PlatformReset();
    SetOutputWays(way.unnamed, way.emptyPath, way.procPath);
    const std::string d = Fresh(way.dir);
    FileHandle h = CreateTruncate((d + "/gone").c_str());
    ASSERT_NE(h, kNoFile);
    EXPECT_EQ(WriteBlock(h, "abc", 3), 3u);
    CloseFile(h);
    EraseFile(h);
    EXPECT_EQ(LastIoError(), 0);
    EXPECT_TRUE(Listing(d).empty());
    EXPECT_FALSE(CommitFile(h)) << "the slot is free again";
    EXPECT_NE(LastIoError(), 0);
  }
}

// A file of the target's name made while the entry is written is replaced
// as an earlier file is (its permission bits kept); a directory there is not
// replaced, and the new data go without a trace.
TEST_F(OutputWays, NameTakenWhileWritten) {
  for (const Way& way : kWays) {
    for (int variant = 0; variant < 4; variant++) {
      const bool directory = variant & 1, relative = variant & 2;
      SCOPED_TRACE(std::string(way.what) + (directory ? ", directory appears" : ", file appears") +
                   (relative ? ", relative name" : ", absolute name"));
      PlatformReset();
      SetOutputWays(way.unnamed, way.emptyPath, way.procPath);
      const std::string d = Fresh((std::string(way.dir) + "-" + std::to_string(variant)).c_str());
      const std::string target = d + "/late";
      FileHandle h = CreateTruncate(NameIn(d, "late", relative).c_str());
      ASSERT_NE(h, kNoFile);
      EXPECT_EQ(WriteBlock(h, "new data", 8), 8u);
      EXPECT_TRUE(SetFileDateTime(h, kStamp));
      CloseFile(h);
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
}

}  // namespace
