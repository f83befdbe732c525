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
//   R/transcript             the run's standard output
//   R/diagnostics            its standard error
// The transcript must be the header, one line per entry as the directory
// reader hands them out, and a closing line; standard error one line for each
// failed entry and for a closing line of the walk's own. After each input R holds exactly
// the layout above, plus in t/ the files of entries that came out "Ok" and
// the directories on the entries' paths: no partial or temporary file. No
// descriptor is left open. t/ is then emptied again. Every write of the run
// goes through a budget, so no input fills the disk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "console/console.h"
#include "directory/directory.h"
#include "fuzz/fuzz_names.h"
#include "fuzz/fuzz_support.h"
#include "supported_methods.h"

namespace {

constexpr size_t kWriteBudget = 4u << 20;  // bytes one input may write to files
const char kKeep[] = "beside the target\n";
const char kOld[] = "written before the run\n";

std::string g_root, g_work, g_transcript, g_diagnostics;
// Worker threads write too: the budget is shared by every thread of the run.
std::atomic<bool> g_budgetOn{false};
std::atomic<size_t> g_budgetLeft{0};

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

// The names in dir but "." and ".."; a directory that cannot be read fails the run.
std::vector<std::string> NamesIn(const std::string& dir, const char* failure) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) FuzzFail(failure);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

// Removes everything below dir (not dir itself), whatever its modes.
void EmptyDirectory(const std::string& dir) {
  chmod(dir.c_str(), 0700);
  const std::vector<std::string> names = NamesIn(dir, "cannot open a directory to empty it");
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
  const std::vector<std::string> names = NamesIn(dir, "cannot list a directory");
  for (const std::string& n : names) {
    std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) FuzzFail("a listed path vanished");
    if (S_ISDIR(st.st_mode)) {
      out->push_back(rel + n + "/");
      ListTree(p, rel + n + "/", out);
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      // A link entry that came out Ok is a link; it is never followed here.
      out->push_back(rel + n);
    } else {
      FuzzFail("the run made something that is neither a file, a link nor a directory");
    }
  }
}

struct WalkEntry {
  std::string shown;              // EntryName
  uint16_t method;
  std::vector<std::string> dirs;  // directories on the way, "a/", "a/b/", ...
  std::string file;               // the file below t/; "" for a directory entry or
                                  // a name whose last component is "" or "."
};

// A whole name as the host resolves it below the target: '\' separated; every
// component but the last is a directory to enter or make, where "" and "."
// stand for the directory already reached.
WalkEntry Resolve(const std::string& shown, uint16_t method, const std::string& whole) {
  WalkEntry e{shown, method, {}, ""};
  std::string prefix;
  size_t start = 0;
  for (;;) {
    size_t end = whole.find('\\', start);
    std::string part = whole.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) {
      if (!part.empty() && part != ".") e.file = prefix + part;
      return e;
    }
    if (!part.empty() && part != ".") {
      prefix += part + "/";
      e.dirs.push_back(prefix);
    }
    start = end + 1;
  }
}

// The entries as the directory reader hands them out, and its final result.
std::vector<WalkEntry> Entries(const char* archive, int* final) {
  std::vector<WalkEntry> out;
  DirectoryCursor cursor;
  int r = OpenDirectory(archive, &cursor);
  while (r == kDirEntry) {
    out.push_back(Resolve(cursor.EntryName, cursor.EntryMethod, cursor.EntryWholeName));
    r = NextEntry(&cursor);
  }
  *final = r;
  CloseDirectory(&cursor);
  FuzzResetModules();
  return out;
}

// The banner of the methods this build decodes, as the build lists them, and the questions.
const std::string kHeader = [] {
  std::string h = "Supported ZIP methods:\n";
  for (const BuiltMethod& m : kBuiltMethods) h += std::string(m.Name) + "\n";
  return h + "\nPlease enter ZIP filename:Please enter target directory:Press ESC to abort!\n";
}();
const char* const kVerbs[9] = {"copying",      "unshrinking",  "unreducing 1",
                               "unreducing 2", "unreducing 3", "unreducing 4",
                               "exploding",    "un-tokenizing", "inflating"};

// Above 8 a method has a verb only where the build decodes it: Deflate64
// inflates, the library methods decode.
std::string Verb(unsigned method) {
  if (method < 9) return kVerbs[method];
  for (const BuiltMethod& m : kBuiltMethods) {
    if (m.Number == method) return method == 9 ? "inflating" : "decoding";
  }
  return "unpacking";
}

bool IsStop(const std::string& m) {
  return m == "Read error!" || m == "Error in Zip file structure!" || m == "Aborted by user!";
}

bool IsResult(const std::string& m) {
  if (m == "Ok" || m == "CRC-Error!" || m == "Write error!" || IsStop(m) ||
      m == "File encrypted, skipped!" || m == "Unsafe path, skipped!")
    return true;
  if (m.rfind("Format ", 0) == 0 && m.size() > 22 && m.compare(m.size() - 15, 15, " not supported!") == 0)
    return true;
  return m.rfind("Unknown pack method ", 0) == 0 && m.back() == '!';
}

// Splits the transcript into one message per entry shown; fails on anything else.
std::vector<std::string> Results(const std::string& t, const std::vector<WalkEntry>& entries, int final) {
  if (t.compare(0, kHeader.size(), kHeader) != 0) FuzzFail("transcript header");
  size_t pos = kHeader.size();
  std::vector<std::string> results;
  bool stopped = false;
  for (const WalkEntry& e : entries) {
    std::string line = e.shown + " ... ";
    size_t columns = FuzzColumns(e.shown);
    if (columns <= 20) line += std::string(21 - columns, ' ');
    line += Verb(e.method);
    line += " ... ";
    if (t.compare(pos, line.size(), line) != 0) FuzzFail("an entry line differs");
    pos += line.size();
    size_t end = t.find('\n', pos);
    if (end == std::string::npos) FuzzFail("an entry line without its end");
    std::string message = t.substr(pos, end - pos);
    if (!IsResult(message)) FuzzFail("an entry line without a known result");
    results.push_back(message);
    pos = end + 1;
    if (IsStop(message)) {
      stopped = true;
      break;
    }
  }
  std::string closing = t.substr(pos);
  const char* walkClosing = final == kDirUnreadable      ? "Error reading Zipfile!\n"
                        : final == kDirBadStructure ? "Error in Zip file structure!\n"
                                                    : "";
  if (closing != (stopped ? "Unzipping aborted!\n" : walkClosing)) FuzzFail("the transcript's end differs");
  return results;
}

// The exit status the manual page gives for these results and the walk's
// end: the highest of 0 (Ok), 1 (skipped), 2 (failed, or the directory
// damaged), 3 (the archive unreadable) and 4 (stopped by the user).
// One line on standard error for each failed entry and for a closing line
// of the walk's own, each "dezip: " and printable text (names escaped).
void CheckDiagnostics(const std::vector<std::string>& results, int final) {
  size_t failures = 0;
  for (const std::string& m : results)
    failures += m == "CRC-Error!" || m == "Write error!" || m == "Read error!" || m == "Error in Zip file structure!";
  if ((results.empty() || !IsStop(results.back())) && (final == kDirUnreadable || final == kDirBadStructure))
    failures++;
  std::string text;
  if (!ReadWhole(g_diagnostics, &text)) FuzzFail("cannot read the diagnostics");
  size_t lines = 0;
  for (size_t at = 0; at < text.size(); lines++) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) FuzzFail("a diagnostic without its line end");
    if (text.compare(at, 7, "dezip: ") != 0) FuzzFail("a diagnostic without \"dezip: \"");
    for (size_t i = at; i < end; i++)
      if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7F) FuzzFail("a control byte in a diagnostic");
    at = end + 1;
  }
  if (lines != failures) FuzzFail("not one diagnostic for each failure");
}

int ExpectedStatus(const std::vector<std::string>& results, int final) {
  int status = 0;
  for (const std::string& m : results) {
    const bool skipped = m == "File encrypted, skipped!" || m == "Unsafe path, skipped!" ||
                         m.rfind("Format ", 0) == 0 || m.rfind("Unknown pack method ", 0) == 0;
    status = std::max(status, m == "Ok" ? 0 : m == "Aborted by user!" ? 4 : skipped ? 1 : 2);
  }
  if (results.empty() || !IsStop(results.back())) {
    if (final == kDirUnreadable) status = std::max(status, 3);
    if (final == kDirBadStructure) status = std::max(status, 2);
  }
  return status;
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
  // Taken before the write, given back for what it did not write.
  size_t left = g_budgetLeft.load();
  size_t take;
  do {
    if (left == 0) {
      errno = ENOSPC;
      return -1;
    }
    take = n < left ? n : left;
  } while (!g_budgetLeft.compare_exchange_weak(left, left - take));
  ssize_t r = __real_write(fd, buf, take);
  g_budgetLeft += take - (r > 0 ? static_cast<size_t>(r) : 0);
  return r;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Two threads: the work ahead and the ordered commit are fuzzed too, at a
  // cost per input that stays small.
  setenv("DEZIP_THREADS", "2", 0);
  const char* base = std::getenv("TMPDIR");
  struct stat st;
  std::string parent = stat("/dev/shm", &st) == 0 && access("/dev/shm", W_OK) == 0
                           ? "/dev/shm"
                           : (base != nullptr ? base : "/tmp");
  std::string tmpl = parent + "/dezip-console-fuzz.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) FuzzFail("mkdtemp");
  char* real = realpath(buf.data(), nullptr);  // descriptors name real paths
  if (real == nullptr) FuzzFail("realpath");
  g_root = real;
  std::free(real);
  g_work = g_root + "/d1/d2/d3/w";
  g_transcript = g_root + "/transcript";
  g_diagnostics = g_root + "/diagnostics";
  for (const char* d : {"/d1", "/d1/d2", "/d1/d2/d3", "/d1/d2/d3/w", "/d1/d2/d3/w/t"}) {
    if (mkdir((g_root + d).c_str(), 0755) != 0) FuzzFail("mkdir");
  }
  WriteWhole(g_work + "/keep.txt", kKeep, sizeof kKeep - 1);
  WriteWhole(g_work + "/answers", "a.zip\nt\n", 8);
  if (chdir(g_work.c_str()) != 0) FuzzFail("chdir");
  // Standard output becomes the transcript for each input; libFuzzer talks on stderr.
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

  int walkEnd = kDirEnd;
  std::vector<WalkEntry> entries = Entries("a.zip", &walkEnd);
  int out = open(g_transcript.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || dup2(out, 1) < 0) FuzzFail("transcript");
  close(out);

  std::map<int, std::string> descriptors = FuzzOpenDescriptors();
  // The run's diagnostics go to a file of their own, to be held to the
  // transcript; libFuzzer's standard error is put back before any check.
  const int savedErr = dup(2);
  int err = open(g_diagnostics.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (savedErr < 0 || err < 0 || dup2(err, 2) < 0) FuzzFail("diagnostics");
  close(err);
  g_budgetLeft = kWriteBudget;
  g_budgetOn = true;
  int code = RunConsole();
  g_budgetOn = false;
  if (dup2(savedErr, 2) < 0) FuzzFail("diagnostics");
  close(savedErr);
  FuzzCheckDescriptors(descriptors, FuzzOpenDescriptors(), g_work + "/a.zip");
  if (TestEngine().Window != nullptr) FuzzFail("the window outlived the run");

  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr || g_work != cwd) FuzzFail("the run moved the current directory");

  std::string text;
  if (!ReadWhole(g_transcript, &text)) FuzzFail("cannot read the transcript");
  std::vector<std::string> results = Results(text, entries, walkEnd);
  if (code != ExpectedStatus(results, walkEnd)) FuzzFail("the exit status is not the one the lines call for");
  CheckDiagnostics(results, walkEnd);

  // What t/ may hold: a file only where an entry came out whole, a directory
  // on any entry's path (missing ones are made before the data is tried).
  std::set<std::string> files, dirs;
  for (size_t i = 0; i < results.size(); i++) {
    const WalkEntry& e = entries[i];
    if (results[i] == "Unsafe path, skipped!") continue;
    dirs.insert(e.dirs.begin(), e.dirs.end());
    if (!e.file.empty() && results[i] == "Ok") files.insert(e.file);
  }

  // R holds the harness's own layout and nothing more.
  std::vector<std::string> all;
  ListTree(g_root, "", &all);
  const std::string w = "d1/d2/d3/w/";
  bool oldSeen = false;
  std::set<std::string> present;
  for (const std::string& p : all) {
    if (p == "d1/" || p == "d1/d2/" || p == "d1/d2/d3/" || p == w || p == w + "a.zip" ||
        p == w + "answers" || p == w + "keep.txt" || p == w + "t/" || p == "transcript" ||
        p == "diagnostics")
      continue;
    if (p.compare(0, w.size() + 2, w + "t/") != 0) FuzzFail("the run wrote outside the target");
    std::string rel = p.substr(w.size() + 2);
    if (rel == "OLD.TXT") {
      oldSeen = true;
      continue;
    }
    bool isDir = rel.back() == '/';
    if (isDir ? dirs.count(rel) == 0 : files.count(rel) == 0)
      FuzzFail("the target holds a path that no entry made whole (partial or temporary file?)");
    present.insert(rel);
  }
  for (const std::string& f : files) {
    if (f != "OLD.TXT" && present.count(f) == 0) FuzzFail("an entry came out Ok, yet its file is missing");
  }
  if (!oldSeen) FuzzFail("the earlier file OLD.TXT is gone");
  if (!ReadWhole(g_work + "/keep.txt", &text) || text != kKeep) FuzzFail("keep.txt was changed");
  if (files.count("OLD.TXT") == 0 && (!ReadWhole(g_work + "/t/OLD.TXT", &text) || text != kOld))
    FuzzFail("OLD.TXT was changed, yet no entry of that name came out Ok");
  if (!ReadWhole(g_work + "/a.zip", &text) || text.size() != size ||
      (size > 0 && std::memcmp(text.data(), data, size) != 0))
    FuzzFail("the archive was changed");
  return 0;
}
