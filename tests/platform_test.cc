// platform_test.cc -- host files and directories of the platform layer: DOS
// error codes, output through temporary files, sharing, time stamps, the
// file size limit, memory files, directory marks.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/host_files.h"

namespace {

// Gives the permission bits, or 0 when stat fails, so a missing file cannot match the nonzero
// modes that the tests expect.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs body in a child process with its standard output captured; gives the
// exit status, or 1000 + the signal that ended it.
int RunChild(const std::function<int()>& body, std::string* out = nullptr) {
  // A failed pipe gives -1, which neither an exit status nor 1000 + a signal can equal.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // Text still in the stdio buffer would be copied by fork, and a child that flushes at its exit
  // would put it into the captured output.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    close(fds[1]);
    // _exit keeps the child from running the test program's exit handlers and from going on with
    // the parent's tests. It also skips the stdio flush, and only the low eight bits of the result
    // reach the parent.
    _exit(body());
  }
  // The parent's copy of the write end must go first: while it is open, the read loop would never
  // see the end of the pipe.
  close(fds[1]);
  // The pipe is drained before waitpid. In the other order a child with more output than the pipe
  // holds would block in write while the parent waits for it.
  std::string captured;
  char buf[512];
  ssize_t r;
  while ((r = read(fds[0], buf, sizeof buf)) > 0) captured.append(buf, static_cast<size_t>(r));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out != nullptr) *out = captured;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// Packs the date into the high 16 bits and the time into the low 16, with seconds halved.
// 2020-06-15 12:34:56 gives date 40<<9 | 6<<5 | 15 = 0x50CF and time 12<<11 | 34<<5 | 28 = 0x645C,
// so 0x50CF645C. No field is checked, which lets the tests build impossible stamps such as month
// 13 or hour 24.
uint32_t DosStamp(int year, int month, int day, int hour, int minute, int second) {
  uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | (month << 5) | day);
  uint32_t time = static_cast<uint32_t>((hour << 11) | (minute << 5) | (second / 2));
  return (date << 16) | time;
}

// Each test works in a directory of its own, which is also the current directory, so plain names
// such as "file" land there. The platform's state is process-wide, hence a reset on both sides of
// each test.
class PlatformFiles : public HostDirTest {
 protected:
  void SetUp() override {
    PlatformReset();
    MakeTestDir("platform_test", true);
  }
  // The reset comes before the base class's part, so that temporary files still registered are
  // removed first.
  void TearDown() override {
    PlatformReset();
    HostDirTest::TearDown();
  }
  // An absolute path, so that checks find the file even after a test has changed the current
  // directory.
  std::string P(const std::string& name) const { return dir_ + "/" + name; }

};

TEST_F(PlatformFiles, ErrorCodesOfOpenCreateAndDirectories) {
  // One object of each kind that can stand in the way of a name: a plain file, a directory, a fifo
  // and a link to a directory.
  WriteFile("file", "data");
  ASSERT_EQ(mkdir("dir", 0755), 0);
  ASSERT_EQ(mkfifo("fifo", 0644), 0);
  ASSERT_EQ(symlink("dir", "dirlink"), 0);
  struct Case {
    const char* what;
    std::function<bool()> op;  // true when the operation reports success
    int code;
  };
  // The cases share one directory, so each must fail without changing it. A drive designator gives
  // kIoInvalidDrive from ChangeDir but kIoPathNotFound from open, create and MakeDir. A name that
  // ends in a separator or a dot is kIoAccessDenied even where its directory exists.
  const Case cases[] = {
      {"open missing file", [] { return OpenExisting("missing", 0x40) != kNoFile; }, kIoFileNotFound},
      {"open below a file", [] { return OpenExisting("file/x", 0x40) != kNoFile; }, kIoPathNotFound},
      {"open drive path", [] { return OpenExisting("C:\\file", 0x40) != kNoFile; }, kIoPathNotFound},
      {"open a directory", [] { return OpenExisting("dir", 0x40) != kNoFile; }, kIoAccessDenied},
      {"create in missing dir", [] { return CreateTruncate("nodir\\x") != kNoFile; }, kIoPathNotFound},
      {"create below missing dirs", [] { return CreateTruncate("a/b/c/x") != kNoFile; }, kIoPathNotFound},
      {"create below a file", [] { return CreateTruncate("file\\x") != kNoFile; }, kIoPathNotFound},
      {"create drive path", [] { return CreateTruncate("C:\\x") != kNoFile; }, kIoPathNotFound},
      {"create drive root", [] { return CreateTruncate("c:x") != kNoFile; }, kIoPathNotFound},
      {"create empty name", [] { return CreateTruncate("") != kNoFile; }, kIoAccessDenied},
      {"create a directory", [] { return CreateTruncate("dir") != kNoFile; }, kIoAccessDenied},
      {"create dir name + /", [] { return CreateTruncate("dir/") != kNoFile; }, kIoAccessDenied},
      {"create new name + \\", [] { return CreateTruncate("dir\\new\\") != kNoFile; }, kIoAccessDenied},
      {"create over a fifo", [] { return CreateTruncate("fifo") != kNoFile; }, kIoAccessDenied},
      {"create over a link to a dir", [] { return CreateTruncate("dirlink") != kNoFile; }, kIoAccessDenied},
      {"create dot", [] { return CreateTruncate("dir\\.") != kNoFile; }, kIoAccessDenied},
      {"create name too long", [] { return CreateTruncate(std::string(300, 'n').c_str()) != kNoFile; },
       kIoPathNotFound},
      {"chdir drive", [] { return ChangeDir("C:\\"); }, kIoInvalidDrive},
      {"chdir drive alone", [] { return ChangeDir("z:"); }, kIoInvalidDrive},
      {"chdir missing", [] { return ChangeDir("missing"); }, kIoPathNotFound},
      {"chdir into a file", [] { return ChangeDir("file"); }, kIoPathNotFound},
      {"mkdir existing", [] { return MakeDir("dir"); }, kIoAccessDenied},
      {"mkdir below missing", [] { return MakeDir("nodir\\sub"); }, kIoPathNotFound},
      {"mkdir drive", [] { return MakeDir("C:\\new"); }, kIoPathNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.op());
    // Reading the code also clears it, so the first read must take the value and the second must
    // find 0.
    EXPECT_EQ(LastIoError(), c.code);
    EXPECT_EQ(LastIoError(), 0) << "read once, the code is gone";
  }
  // Nothing of the failures was left behind.
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"dir", "dirlink", "fifo", "file"}));
  // Several cases aim inside "dir", where the listing above would not show a leftover.
  EXPECT_EQ(Listing(P("dir")), std::vector<std::string>{});
}

TEST(DriveDesignator, OnlyALetterAndAColonFirst) {
  for (const char* path : {"C:", "C:\\x", "C:x", "c:/x", "a:b/c", "Z:\\", "z:"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(NamesDrive(path));
  }
  // '@', '[', '`' and '{' are the ASCII neighbours of A-Z and a-z, so a letter range that is off
  // by one is caught. In the case that starts with \xC3\x89 a two-byte character precedes the
  // colon, which must not pass for a drive letter.
  for (const char* path : {"", "C", ":x", "1:x.txt", "::", "\\C:x", "/c:x", "x/C:y", "dir\\x:",
                           "Foo::Bar.3pm", "@:x", "[:x", "`:x", "{:x", "\xC3\x89:x", "CC:x"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(NamesDrive(path));
  }
}

// A ':' that is no drive designator is an ordinary character of a name.
TEST_F(PlatformFiles, ColonsThatNameNoDrive) {
  // The second call shows both rules at once: the backslash separates, and the colons on either
  // side of it belong to the names "1:d" and "x:".
  EXPECT_TRUE(MakeDir("1:d"));
  EXPECT_EQ(LastIoError(), 0);
  EXPECT_TRUE(MakeDir("1:d\\x:"));
  EXPECT_EQ(LastIoError(), 0);
  for (const char* name : {"1:d\\x:\\Foo::Bar.3pm", "::", "9:"}) {
    SCOPED_TRACE(name);
    FileHandle h = CreateTruncate(name);
    ASSERT_NE(h, kNoFile);
    EXPECT_EQ(LastIoError(), 0);
    // A created file is closed first and committed afterwards; closing alone does not finish it.
    CloseFile(h);
    EXPECT_TRUE(CommitFile(h));
    EXPECT_EQ(LastIoError(), 0);
    FileHandle r = OpenExisting(name, 0x40);
    EXPECT_NE(r, kNoFile);
    EXPECT_EQ(LastIoError(), 0);
    CloseFile(r);
  }
  // The listing is in byte order: '1' (0x31), '9' (0x39), ':' (0x3A). It also shows that no
  // temporary names remain.
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"1:d", "9:", "::"}));
  EXPECT_EQ(Listing(P("1:d/x:")), std::vector<std::string>{"Foo::Bar.3pm"});
  EXPECT_TRUE(ChangeDir("1:d"));
  EXPECT_EQ(LastIoError(), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), P("1:d"));
}

TEST_F(PlatformFiles, BackslashesAreSeparatorsAndEmptyChangeDirStays) {
  ASSERT_EQ(mkdir("sub", 0755), 0);
  FileHandle h = CreateTruncate("sub\\new.txt");
  ASSERT_NE(h, kNoFile);
  EXPECT_EQ(WriteBlock(h, "abc", 3), 3u);
  CloseFile(h);
  EXPECT_TRUE(CommitFile(h));
  EXPECT_EQ(LastIoError(), 0);
  EXPECT_EQ(ReadAll(P("sub/new.txt")), "abc");

  // An empty name succeeds and leaves the current directory where it was, which getcwd confirms
  // below.
  EXPECT_TRUE(ChangeDir(""));
  EXPECT_EQ(LastIoError(), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), dir_);
  EXPECT_TRUE(MakeDir("sub\\inner"));
  EXPECT_EQ(ModeOf(P("sub/inner")), 0755u) << "0777 less the umask 022";
  EXPECT_TRUE(ChangeDir("sub\\inner"));
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), P("sub/inner"));
}

TEST_F(PlatformFiles, EraseKeepsTheEarlierFileAndCommitReplacesItWithItsPermissions) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "erase");
    // The mode 0640 differs from the 0644 that a new file would get under umask 022, so the mode
    // check below tells kept permissions from fresh ones.
    WriteFile("out.txt", "earlier", 0640);
    FileHandle h = CreateTruncate("out.txt");
    ASSERT_NE(h, kNoFile);
    ASSERT_EQ(LastIoError(), 0);
    EXPECT_EQ(WriteBlock(h, "new data", 8), 8u);
    // While it is written, the earlier file is as it was and the data go beside it.
    EXPECT_EQ(ReadAll(P("out.txt")), "earlier");
    // '.' sorts before 'o', so the temporary file is entry 0. rfind with position 0 can match only
    // at the start, which makes it a prefix test; the rest of the name is left open.
    std::vector<std::string> during = Listing(dir_);
    ASSERT_EQ(during.size(), 2u);
    EXPECT_EQ(during[0].rfind(".out.txt.dezip-", 0), 0u) << during[0];
    CloseFile(h);
    EXPECT_EQ(LastIoError(), 0);
    EXPECT_EQ(Listing(dir_).size(), 2u) << "closing keeps the slot and its temporary file";
    if (commit) {
      EXPECT_TRUE(CommitFile(h));
      EXPECT_EQ(LastIoError(), 0);
      EXPECT_EQ(ReadAll(P("out.txt")), "new data");
    } else {
      EraseFile(h);
      EXPECT_EQ(LastIoError(), 0);
      EXPECT_EQ(ReadAll(P("out.txt")), "earlier");
    }
    // Holds for both rounds: erase never touched the earlier file, and commit carried its
    // permission bits over to the new one.
    EXPECT_EQ(ModeOf(P("out.txt")), 0640u);
    EXPECT_EQ(Listing(dir_), std::vector<std::string>{"out.txt"});
    // The slot is free again: neither call works on it twice.
    EXPECT_FALSE(CommitFile(h));
    EXPECT_NE(LastIoError(), 0);
  }
}

TEST_F(PlatformFiles, NewFilesTakeTheUmask) {
  // Each mask is taken from 0666: 022 gives 0644, 077 gives 0600 and 0 gives 0666.
  for (mode_t mask : {022u, 077u, 0u}) {
    umask(mask);
    FileHandle h = CreateTruncate("n");
    ASSERT_NE(h, kNoFile);
    CloseFile(h);
    ASSERT_TRUE(CommitFile(h));
    EXPECT_EQ(ModeOf(P("n")), 0666u & ~mask) << "umask " << mask;
    // Without this the next round would replace an earlier file and keep its permission bits
    // instead of applying the new mask.
    ASSERT_EQ(unlink("n"), 0);
  }
}

TEST_F(PlatformFiles, ResetAndFatalErrorsRemoveRegisteredTemporaryFiles) {
  WriteFile("t", "earlier");
  FileHandle h = CreateTruncate("t");
  ASSERT_NE(h, kNoFile);
  WriteBlock(h, "half", 4);
  EXPECT_EQ(Listing(dir_).size(), 2u);
  // The handle is neither closed nor erased: the reset alone must remove the half-written file and
  // leave the earlier one.
  PlatformReset();
  EXPECT_EQ(Listing(dir_), std::vector<std::string>{"t"});
  EXPECT_EQ(ReadAll(P("t")), "earlier");

  std::string out;
  // RuntimeError ends the process, so it runs in a child. The lambda has no return after it, and
  // its code becomes the exit status, here 101; a death by signal would show as 1000 or more.
  int status = RunChild(
      [] {
        FileHandle c = CreateTruncate("t");
        if (c == kNoFile) return 1;
        WriteBlock(c, "half", 4);
        RuntimeError(kIoWriteFault, "test");
      },
      &out);
  EXPECT_EQ(status, 101);
  EXPECT_EQ(out, "Runtime error 101 at test.\n");
  EXPECT_EQ(Listing(dir_), std::vector<std::string>{"t"});
  EXPECT_EQ(ReadAll(P("t")), "earlier");
}

TEST_F(PlatformFiles, DenyWriteSharingRefusesReplacementDenyNoneAllowsIt) {
  WriteFile("arc.zip", "archive");
  // A hard link has the same inode under a second name, so the refusal below has to go by the
  // file's identity and not by its name.
  ASSERT_EQ(link("arc.zip", "alias.zip"), 0);  // the same file under another name
  FileHandle shared = OpenExisting("arc.zip", kOpenReadDenyNone);
  ASSERT_NE(shared, kNoFile);
  FileHandle held = OpenExisting("arc.zip", kOpenReadDenyWrite);
  ASSERT_NE(held, kNoFile) << "a second open beside a deny-none slot";
  EXPECT_EQ(LastIoError(), 0);
  for (const char* name : {"arc.zip", "alias.zip"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CreateTruncate(name), kNoFile);
    EXPECT_EQ(LastIoError(), kIoSharing);
  }
  CloseFile(held);
  // Only the deny-none slot is left: replacing is allowed.
  FileHandle h = CreateTruncate("arc.zip");
  ASSERT_NE(h, kNoFile);
  EXPECT_EQ(LastIoError(), 0);
  // Erased without a CloseFile before it: EraseFile also takes a handle that is still open.
  EraseFile(h);
  CloseFile(shared);
  EXPECT_EQ(LastIoError(), 0);
  EXPECT_EQ(ReadAll(P("arc.zip")), "archive");
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"alias.zip", "arc.zip"}));
}

TEST_F(PlatformFiles, UnwritableTargetsGiveAccessDenied) {
  // CI runs as root, for whom every file is writable: the checks run as nobody.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  ASSERT_EQ(mkdir("ro", 0555), 0);
  WriteFile("readonly", "keep", 0444);
  int status = RunChild([] {
    // The group is changed first, because after setuid the process no longer has the right to
    // change it. 90 marks a failed setup; the small numbers tell which check failed.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 90;
    if (CreateTruncate("readonly") != kNoFile) return 1;
    if (LastIoError() != kIoAccessDenied) return 2;
    if (CreateTruncate("ro/new") != kNoFile) return 3;
    if (LastIoError() != kIoAccessDenied) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadAll(P("readonly")), "keep");
  EXPECT_EQ(Listing(P("ro")), std::vector<std::string>{});
}

TEST_F(PlatformFiles, SetFileDateTimeTakesLocalTimeAndRefusesImpossibleStamps) {
  // The value is copied because setenv may invalidate the string that getenv returned. The pointer
  // is used later only to tell whether TZ was set at all.
  const char* oldTz = getenv("TZ");
  std::string savedTz = oldTz ? oldTz : "";
  struct Valid {
    const char* tz;
    uint32_t stamp;
    time_t expected;  // seconds since the epoch, from Python's calendar.timegm
  };
  // In a POSIX TZ string the sign counts west of UTC, so "ABC-2" is two hours ahead and the same
  // local time comes 7200 seconds earlier. The stamp of 2107 gives 4354819198, which is more than
  // 32 bits hold.
  const Valid valid[] = {
      {"UTC0", DosStamp(2020, 6, 15, 12, 34, 56), 1592224496},
      {"UTC0", DosStamp(2000, 2, 29, 0, 0, 0), 951782400},
      {"UTC0", DosStamp(1980, 1, 1, 0, 0, 0), 315532800},
      {"UTC0", DosStamp(2107, 12, 31, 23, 59, 58), 4354819198},
      {"ABC-2", DosStamp(2020, 6, 15, 12, 34, 56), 1592224496 - 2 * 3600},
  };
  // Each stamp breaks one field. 2100 is divisible by 100 but not by 400 and has no 29 February,
  // unlike 2000 in the valid list. Second 60 is stored as 30 in a field that may go up to 29.
  const uint32_t invalid[] = {
      DosStamp(2020, 0, 15, 12, 0, 0),  DosStamp(2020, 13, 15, 12, 0, 0),
      DosStamp(2020, 6, 0, 12, 0, 0),   DosStamp(2020, 6, 31, 12, 0, 0),
      DosStamp(2021, 2, 29, 12, 0, 0),  DosStamp(1900 + 200, 2, 29, 0, 0, 0),
      DosStamp(2020, 6, 15, 24, 0, 0),  DosStamp(2020, 6, 15, 12, 60, 0),
      DosStamp(2020, 6, 15, 12, 0, 60),
  };
  for (const Valid& v : valid) {
    SCOPED_TRACE(v.expected);
    setenv("TZ", v.tz, 1);
    // Makes the C library take up the changed TZ before the stamp is converted.
    tzset();
    FileHandle h = CreateTruncate("stamped");
    ASSERT_NE(h, kNoFile);
    // The stamp is set while the file is open, and must outlast both the close and the commit.
    EXPECT_TRUE(SetFileDateTime(h, v.stamp));
    CloseFile(h);
    ASSERT_TRUE(CommitFile(h));
    struct stat st;
    ASSERT_EQ(stat("stamped", &st), 0);
    EXPECT_EQ(st.st_mtime, v.expected);
  }
  for (uint32_t stamp : invalid) {
    SCOPED_TRACE(stamp);
    FileHandle h = CreateTruncate("stamped");
    ASSERT_NE(h, kNoFile);
    EXPECT_FALSE(SetFileDateTime(h, stamp));
    EXPECT_EQ(LastIoError(), 0) << "the failure is the result only";
    EraseFile(h);
  }
  if (oldTz) setenv("TZ", savedTz.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST_F(PlatformFiles, FileSizeLimitGivesShortCountAnd101) {
  std::string out;
  int status = RunChild([] {
    // By default SIGXFSZ kills the process at the limit; ignored, it lets write fail with an error
    // that the platform can report.
    signal(SIGXFSZ, SIG_IGN);
    // The hard limit is lowered too and an unprivileged process cannot raise it again, so this
    // belongs in a child.
    struct rlimit limit = {1000, 1000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
    FileHandle h = CreateTruncate("big");
    if (h == kNoFile) return 1;
    std::vector<char> data(4096, 'z');
    // 1000 of the 4096 bytes fit. The call must return that count and also set the write fault,
    // which is then cleared by the first read.
    size_t n = WriteBlock(h, data.data(), data.size());
    if (n != 1000) return 2;
    if (LastIoError() != kIoWriteFault) return 3;
    if (LastIoError() != 0) return 4;
    if (SpaceRanOut() || ThreadSpaceFailures() != 0) return 6;  // one file's limit: the disk has room
    CloseFile(h);
    EraseFile(h);
    return LastIoError() == 0 ? 0 : 5;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Listing(dir_), std::vector<std::string>{});
}

TEST_F(PlatformFiles, ReadSeekLengthOfHostFilesAndSlotExhaustion) {
  WriteFile("in", "0123456789");
  FileHandle h = OpenExisting("in", kOpenReadDenyWrite);
  ASSERT_NE(h, kNoFile);
  EXPECT_EQ(FileLength(h), 10u);
  // Three of the ten bytes are left after offset 7, so the request for eight comes back with
  // "789".
  SeekAbsolute(h, 7);
  char buf[8] = {};
  EXPECT_EQ(ReadBlock(h, buf, 8), 3u) << "a short count at the end is no error";
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(LastIoError(), 0);
  CloseFile(h);
  // The second close is deliberate. A read slot ends with its close, while a created file's slot
  // lasts until commit or erase.
  CloseFile(h);
  EXPECT_EQ(LastIoError(), kIoInvalidHandle) << "a closed read slot is gone";

  std::vector<FileHandle> open;
  for (;;) {
    FileHandle f = OpenExisting("in", kOpenReadDenyNone);
    if (f == kNoFile) break;
    open.push_back(f);
    // Ends the loop if slots never run out.
    ASSERT_LT(open.size(), 1000u);
  }
  EXPECT_EQ(LastIoError(), kIoTooManyOpen);
  EXPECT_GE(open.size(), 8u);
  for (FileHandle f : open) CloseFile(f);
  EXPECT_EQ(LastIoError(), 0);
  // Closing the files must have made their slots usable again.
  EXPECT_NE(OpenExisting("in", kOpenReadDenyNone), kNoFile);
}

TEST_F(PlatformFiles, DescriptorExhaustionIsTooManyOpen) {
  WriteFile("in", "x");
  int status = RunChild([] {
    struct rlimit limit = {16, 16};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 90;
    // Takes every descriptor left below the limit of 16, so that the next call needing one fails.
    // Here the process's limit is reached, not the platform's own slots as in the test before.
    while (dup(0) >= 0) {
    }
    if (OpenExisting("in", kOpenReadDenyNone) != kNoFile || LastIoError() != kIoTooManyOpen) return 1;
    if (CreateTruncate("out") != kNoFile || LastIoError() != kIoTooManyOpen) return 2;
    if (CurrentDir() >= 0 || LastIoError() != kIoTooManyOpen) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Listing(dir_), std::vector<std::string>{"in"});
}

TEST_F(PlatformFiles, DirectoryMarkReturnsEvenWhenTheDirectoryWasRenamed) {
  ASSERT_EQ(mkdir("a", 0755), 0);
  ASSERT_TRUE(ChangeDir("a"));
  int mark = CurrentDir();
  ASSERT_GE(mark, 0);
  EXPECT_EQ(LastIoError(), 0);
  // The process must be elsewhere before the rename, so that only the mark leads back. A stored
  // path "a" would no longer exist.
  ASSERT_TRUE(ChangeDir("/"));
  ASSERT_EQ(rename(P("a").c_str(), P("b").c_str()), 0);
  ReturnToDir(mark);
  EXPECT_EQ(LastIoError(), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), P("b"));
  // The mark is a file descriptor, and fcntl gives -1 once ReturnToDir has closed it.
  EXPECT_EQ(fcntl(mark, F_GETFD), -1) << "the mark is released";
}

TEST(PlatformMemory, MemoryFilesReadSeekAndShortWrite) {
  PlatformReset();
  const uint8_t data[] = {1, 2, 3, 4, 5};
  FileHandle in = OpenMemoryInput(data, sizeof data);
  ASSERT_NE(in, kNoFile);
  uint8_t got[8] = {};
  EXPECT_EQ(ReadBlock(in, got, 3), 3u);
  EXPECT_EQ(got[2], 3);
  // Two of the five bytes are left after the first read. The read after this one gives 0, and
  // neither counts as an error.
  EXPECT_EQ(ReadBlock(in, got, 8), 2u);
  EXPECT_EQ(got[0], 4);
  EXPECT_EQ(ReadBlock(in, got, 8), 0u);
  SeekAbsolute(in, 1);
  EXPECT_EQ(ReadBlock(in, got, 1), 1u);
  EXPECT_EQ(got[0], 2);
  // A seek past the end is accepted; the read there gives nothing, and the length stays 5.
  SeekAbsolute(in, 99);
  EXPECT_EQ(ReadBlock(in, got, 1), 0u);
  EXPECT_EQ(FileLength(in), 5u);
  EXPECT_EQ(LastIoError(), 0);
  CloseFile(in);

  uint8_t buffer[4];
  // Starts at 99 so that the check for 0 below shows that opening the output set it.
  size_t written = 99;
  FileHandle out = OpenMemoryOutput(buffer, sizeof buffer, &written);
  ASSERT_NE(out, kNoFile);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(WriteBlock(out, "ab", 2), 2u);
  EXPECT_EQ(LastIoError(), 0);
  // Two of the four bytes in the buffer are taken, so "cd" fits and "ef" is dropped: a count of 2
  // together with the write fault.
  EXPECT_EQ(WriteBlock(out, "cdef", 4), 2u);
  EXPECT_EQ(LastIoError(), kIoWriteFault);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");
  EXPECT_EQ(FileLength(out), 4u);
  CloseFile(out);
  PlatformReset();
}

TEST(PlatformMemory, ExhaustedMemoryIsFatal203) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator aborts instead of failing";
#endif
  std::string out;
  int status = RunChild(
      [] {
        // Half of the size_t range is more than any allocation can get. The failure ends the
        // process, so the return below it is reached only if the call wrongly succeeds.
        AllocBlock(static_cast<size_t>(-1) / 2);
        return 0;
      },
      &out);
  EXPECT_EQ(status, 203);
  EXPECT_EQ(out, "Runtime error 203 at AllocBlock.\n");
}

// Output larger than the console's buffer, with NUL bytes, comes out whole and
// in order; text without a line end is written at the exit.
TEST(PlatformConsole, WritesArriveWholeAndInOrder) {
  std::string expected;
  // The numbers 0 to 2999 make 10890 digits, and with one separator each 13890 bytes. The distinct
  // numbers make a lost or swapped piece visible, and a NUL follows each multiple of 7.
  for (int i = 0; i < 3000; i++) expected += std::to_string(i) + (i % 7 == 0 ? std::string(1, '\0') : " ");
  std::string out;
  int status = RunChild(
      [&expected] {
        PlatformStartup();
        PlatformReset();
        ConsoleWriteBytes(expected.data(), expected.size());
        ConsoleWriteLine();
        ConsoleWrite("no line end");
        // It has to be std::exit: returning to RunChild would end in _exit, which skips the exit
        // handlers.
        std::exit(0);  // the exit path writes what waits
        return 1;
      },
      &out);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, expected + "\nno line end");
}

// The line reader and the keys share one byte source; a reset forgets it.
TEST(PlatformConsole, KeysFollowTheAnswerAndResetForgetsThem) {
  PlatformReset();
  // Keeps the real standard input, which each round replaces with a pipe.
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  for (int round = 0; round < 2; round++) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // "\x1b" "C" is split because C is a hex digit and would be read as part of the escape.
    const char* input = round == 0 ? "answer\nAB" : "second\r\n\x1b" "C";
    ASSERT_EQ(write(fds[1], input, std::strlen(input)), static_cast<ssize_t>(std::strlen(input)));
    // With the write end closed, the reader meets the end of input after the last byte instead of
    // waiting for more.
    close(fds[1]);
    ASSERT_EQ(dup2(fds[0], 0), 0);
    close(fds[0]);
    char line[81];
    ConsoleReadLine(line, 80);
    EXPECT_STREQ(line, round == 0 ? "answer" : "second");
    // In round 1 the first key must be 27, so the line reader has to take both "\r" and "\n" with
    // the answer.
    ASSERT_TRUE(KeyAvailable());
    EXPECT_EQ(ReadKeyCode(), round == 0 ? 'A' : 27);
    // Round 0 leaves 'B' waiting; the reset must drop it.
    if (round == 1) {
      ASSERT_TRUE(KeyAvailable());
      EXPECT_EQ(ReadKeyCode(), 'C');
      EXPECT_FALSE(KeyAvailable()) << "end of input: no key waits";
    }
    // If 'B' outlived this reset, it would come ahead of the next round's input.
    PlatformReset();
  }
  dup2(saved, 0);
  close(saved);
}

}  // namespace
