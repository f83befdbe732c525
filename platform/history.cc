// history.cc -- the earlier answers to each question, one file per question
// below the user's state directory.
//
// A file holds one answer a line, the bytes as typed, the newest last. It is
// never written in place: a new file is made beside it and renamed over it,
// so a reader sees the old lines or the new ones, never a part of either.
// Failures are silent: the history is a convenience, never a reason to stop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/line_editor.h"
#include "platform/platform_internal.h"

namespace {

// A file larger than any it could hold (kHistoryLines lines of kEditRoom
// bytes and their line ends) is read from this far before its end.
constexpr off_t kLongestHistory = static_cast<off_t>(kHistoryLines * (kEditRoom + 1));

const char* FileName(Question question) {
  return question == Question::kArchive ? "archive-history" : "target-history";
}

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// Makes `path` and any missing directory above it, each 0700. True when it
// is a directory at the end.
bool MakeDirectories(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash))) return false;
  if (mkdir(path.c_str(), 0700) == 0) return true;
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadFile(const std::string& path, std::string* bytes) {
  int fd = RetryInterrupted([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  off_t from = ok && st.st_size > kLongestHistory ? st.st_size - kLongestHistory : 0;
  char block[65536];
  while (ok) {
    ssize_t r = RetryInterrupted([&] { return pread(fd, block, sizeof block, from); });
    if (r < 0) ok = false;
    if (r <= 0) break;
    bytes->append(block, static_cast<size_t>(r));
    from += r;
  }
  close(fd);
  // Read from inside the file, the first line may be a part of one.
  if (ok && st.st_size > kLongestHistory) {
    size_t end = bytes->find('\n');
    bytes->erase(0, end == std::string::npos ? bytes->size() : end + 1);
  }
  return ok;
}

bool WriteWholeFile(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = RetryInterrupted([&] { return write(fd, bytes.data() + done, bytes.size() - done); });
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

std::string HistoryDirectory() {
  // The history is a user's: without a home directory there is none, even
  // where XDG_STATE_HOME names a place.
  const char* home = std::getenv("HOME");
  if (!IsAbsolute(home)) return "";
  const char* state = std::getenv("XDG_STATE_HOME");
  if (IsAbsolute(state)) return std::string(state) + "/dezip";
  return std::string(home) + "/.local/state/dezip";
}

std::string HistoryPath(Question question) {
  std::string dir = HistoryDirectory();
  return dir.empty() ? dir : dir + "/" + FileName(question);
}

std::vector<std::string> ParseHistory(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    size_t length = end - start;
    if (length > 0 && length <= kEditRoom) lines.emplace_back(bytes, start, length);
    start = end + 1;
  }
  if (lines.size() > kHistoryLines) lines.erase(lines.begin(), lines.end() - kHistoryLines);
  return lines;
}

void AddAnswer(std::vector<std::string>* lines, const std::string& answer) {
  // A line end inside an answer would make two lines of it.
  if (answer.empty() || answer.size() > kEditRoom || answer.find('\n') != std::string::npos) return;
  lines->erase(std::remove(lines->begin(), lines->end(), answer), lines->end());
  lines->push_back(answer);
  if (lines->size() > kHistoryLines) lines->erase(lines->begin(), lines->end() - kHistoryLines);
}

std::vector<std::string> LoadHistory(Question question) {
  std::string path = HistoryPath(question);
  std::string bytes;
  if (path.empty() || !ReadFile(path, &bytes)) return {};
  return ParseHistory(bytes);
}

void SaveAnswer(Question question, const std::string& answer) {
  std::string dir = HistoryDirectory();
  if (dir.empty()) return;
  std::string path = dir + "/" + FileName(question);
  // Read again: another run may have added answers since this one began.
  std::string bytes;
  std::vector<std::string> lines;
  if (ReadFile(path, &bytes)) lines = ParseHistory(bytes);
  std::vector<std::string> before = lines;
  AddAnswer(&lines, answer);
  if (lines == before || !MakeDirectories(dir)) return;

  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  std::string temp = dir + "/." + FileName(question) + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return;
  bool ok = WriteWholeFile(fd, text);
  if (close(fd) != 0) ok = false;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}
