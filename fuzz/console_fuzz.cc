// console_fuzz.cc -- a user's whole run over an archive made of the input bytes.
//
// Layout, made once under a fresh temporary root R:
//   R/d1/d2/d3/w/            working directory of the run (deep, so that a name
//                            climbing out of the target stays inside R)
//   R/d1/d2/d3/w/a.zip       the input, typed as the archive's name
//   R/d1/d2/d3/w/keep.txt    a file beside the target that nothing may touch
//   R/d1/d2/d3/w/t/          the target, typed as "t"
//   R/d1/d2/d3/w/t/OLD.TXT   an earlier file: may only be replaced by an entry
//                            whose whole name is OLD.TXT
// After each input R holds exactly that, plus in t/ only the paths the entries'
// whole names give, and no descriptor is left open. t/ is then emptied again.
// Every write of the run goes through a budget, so no input fills the disk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "console/console.h"
#include "directory/directory.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kWriteBudget = 4u << 20;  // bytes one input may write to files
const char kKeep[] = "beside the target\n";
const char kOld[] = "written before the run\n";

std::string g_root, g_work;
bool g_budgetOn = false;
size_t g_budgetLeft = 0;

void WriteWhole(const std::string& path, const void* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) FuzzFail("cannot create a harness file");
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t r = write(fd, p, size);
    if (r <= 0) FuzzFail("cannot write a harness file");
    p += r;
    size -= static_cast<size_t>(r);
  }
  close(fd);
}

bool ReadWhole(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  ssize_t r;
  while ((r = read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(r));
  close(fd);
  return r == 0;
}

// Removes everything below dir (not dir itself), whatever its modes.
void EmptyDirectory(const std::string& dir) {
  chmod(dir.c_str(), 0700);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) FuzzFail("cannot open a directory to empty it");
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string& n : names) {
    std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      EmptyDirectory(p);
      if (rmdir(p.c_str()) != 0) FuzzFail("cannot remove a directory");
    } else if (unlink(p.c_str()) != 0) {
      FuzzFail("cannot remove a file");
    }
  }
}

// Every path below dir, relative to base, directories marked by a final '/'.
void ListTree(const std::string& dir, const std::string& rel, std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) FuzzFail("cannot list a directory");
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string& n : names) {
    std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) FuzzFail("a listed path vanished");
    if (S_ISDIR(st.st_mode)) {
      out->push_back(rel + n + "/");
      ListTree(p, rel + n + "/", out);
    } else if (S_ISREG(st.st_mode)) {
      out->push_back(rel + n);
    } else {
      FuzzFail("the run made something that is neither a file nor a directory");
    }
  }
}

int OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// A whole name as the host resolves it below the target: '\' separated,
// empty and "." components vanish. Empty when nothing is left.
std::vector<std::string> Components(const std::string& whole) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = whole.find('\\', start);
    std::string part = whole.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// What t/ may hold after the run: each entry's path and the directories on it.
void AllowedPaths(const char* archive, std::set<std::string>* files, std::set<std::string>* dirs) {
  DirectoryCursor cursor;
  int r = OpenDirectory(archive, &cursor);
  size_t guard = 0;
  while (r == kDirEntry && guard++ < 100000) {
    std::vector<std::string> parts = Components(cursor.EntryWholeName);
    std::string path;
    for (size_t i = 0; i < parts.size(); i++) {
      path += parts[i];
      if (i + 1 < parts.size()) {
        dirs->insert(path + "/");
        path += "/";
      }
    }
    if (!path.empty()) {
      files->insert(path);
      dirs->insert(path + "/");  // a directory entry, or a name made a directory
    }
    r = NextEntry(&cursor);
  }
  CloseDirectory(&cursor);
  FuzzResetModules();
}

void Prepare() {
  EmptyDirectory(g_work + "/t");
  WriteWhole(g_work + "/t/OLD.TXT", kOld, sizeof kOld - 1);
}

}  // namespace

// Budget for the run's writes to files; the standard descriptors are free.
extern "C" ssize_t __real_write(int fd, const void* buf, size_t n);
extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t n) {
  if (!g_budgetOn || fd <= 2) return __real_write(fd, buf, n);
  if (g_budgetLeft == 0) {
    errno = ENOSPC;
    return -1;
  }
  if (n > g_budgetLeft) n = g_budgetLeft;
  ssize_t r = __real_write(fd, buf, n);
  if (r > 0) g_budgetLeft -= static_cast<size_t>(r);
  return r;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = std::getenv("TMPDIR");
  struct stat st;
  std::string parent = stat("/dev/shm", &st) == 0 && access("/dev/shm", W_OK) == 0
                           ? "/dev/shm"
                           : (base != nullptr ? base : "/tmp");
  std::string tmpl = parent + "/dezip-console-fuzz.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) FuzzFail("mkdtemp");
  g_root = buf.data();
  g_work = g_root + "/d1/d2/d3/w";
  for (const char* d : {"/d1", "/d1/d2", "/d1/d2/d3", "/d1/d2/d3/w", "/d1/d2/d3/w/t"}) {
    if (mkdir((g_root + d).c_str(), 0755) != 0) FuzzFail("mkdir");
  }
  WriteWhole(g_work + "/keep.txt", kKeep, sizeof kKeep - 1);
  WriteWhole(g_work + "/answers", "a.zip\nt\n", 8);
  if (chdir(g_work.c_str()) != 0) FuzzFail("chdir");
  // The run's console output is not looked at; libFuzzer talks on stderr.
  int null = open("/dev/null", O_WRONLY);
  if (null < 0 || dup2(null, 1) < 0) FuzzFail("/dev/null");
  close(null);
  signal(SIGPIPE, SIG_IGN);
  std::atexit([] {
    EmptyDirectory(g_root);
    rmdir(g_root.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzResetModules();
  Prepare();
  WriteWhole(g_work + "/a.zip", data, size);
  int in = open("answers", O_RDONLY);
  if (in < 0 || dup2(in, 0) < 0) FuzzFail("answers");
  close(in);

  std::set<std::string> files, dirs;
  AllowedPaths("a.zip", &files, &dirs);

  int descriptors = OpenDescriptors();
  g_budgetLeft = kWriteBudget;
  g_budgetOn = true;
  int code = RunConsole();
  g_budgetOn = false;
  if (code != 0) FuzzFail("the run did not end with exit code 0");
  if (OpenDescriptors() != descriptors) FuzzFail("the run left a descriptor open");
  if (Window != nullptr) FuzzFail("the window outlived the run");

  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr || g_work != cwd) FuzzFail("the run moved the current directory");

  // R holds the harness's own layout and nothing more.
  std::vector<std::string> all;
  ListTree(g_root, "", &all);
  const std::string w = "d1/d2/d3/w/";
  bool oldSeen = false;
  for (const std::string& p : all) {
    if (p == "d1/" || p == "d1/d2/" || p == "d1/d2/d3/" || p == w || p == w + "a.zip" ||
        p == w + "answers" || p == w + "keep.txt" || p == w + "t/")
      continue;
    if (p.compare(0, w.size() + 2, w + "t/") != 0) FuzzFail("the run wrote outside the target");
    std::string rel = p.substr(w.size() + 2);
    if (rel == "OLD.TXT") {
      oldSeen = true;
      continue;
    }
    bool isDir = rel.back() == '/';
    if (isDir ? dirs.count(rel) == 0 : files.count(rel) == 0)
      FuzzFail("the target holds a path no entry's name gives (a temporary file?)");
  }
  if (!oldSeen) FuzzFail("the earlier file OLD.TXT is gone");
  std::string text;
  if (!ReadWhole(g_work + "/keep.txt", &text) || text != kKeep) FuzzFail("keep.txt was changed");
  if (files.count("OLD.TXT") == 0 && (!ReadWhole(g_work + "/t/OLD.TXT", &text) || text != kOld))
    FuzzFail("OLD.TXT was changed though no entry bears its name");
  if (!ReadWhole(g_work + "/a.zip", &text) || text.size() != size ||
      (size > 0 && std::memcmp(text.data(), data, size) != 0))
    FuzzFail("the archive was changed");
  return 0;
}
