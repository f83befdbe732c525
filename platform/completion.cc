// completion.cc -- what Tab offers at a question: the names in the directory
// the answer so far names, and how a list of them is laid out.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "directory/names.h"
#include "platform/line_editor.h"
#include "platform/platform_internal.h"

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  return home != nullptr && home[0] == '/' ? std::string(home) : std::string();
}

std::string ExpandHome(const std::string& answer) {
  if (answer.empty() || answer[0] != '~' || (answer.size() > 1 && answer[1] != '/')) return answer;
  std::string home = HomeDirectory();
  if (home.empty()) return answer;
  return home + answer.substr(1);
}

Completion CompletePath(const std::string& typed, bool directoriesOnly) {
  Completion result;
  if (typed == "~") {
    if (!HomeDirectory().empty()) {
      result.candidates.push_back({"~", true});
      result.typedLength = 1;
    }
    return result;
  }
  size_t split = typed.find_last_of("/\\");
  std::string base = split == std::string::npos ? typed : typed.substr(split + 1);
  std::string dir = split == std::string::npos ? std::string() : typed.substr(0, split + 1);
  result.typedLength = base.size();
  std::string hostDir = dir.empty() ? std::string(".") : HostPath(ExpandHome(dir).c_str());

  DIR* listing = opendir(hostDir.c_str());
  if (listing == nullptr) return result;
  bool hidden = !base.empty() && base[0] == '.';
  while (struct dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (name[0] == '.' && !hidden) continue;
    if (std::strncmp(name, base.c_str(), base.size()) != 0) continue;
    bool directory = entry->d_type == DT_DIR;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      // A link is offered as what it leads to; a dangling one not at all.
      struct stat st;
      if (fstatat(dirfd(listing), name, &st, 0) != 0) continue;
      directory = S_ISDIR(st.st_mode);
      regular = S_ISREG(st.st_mode);
    }
    if (directory || (regular && !directoriesOnly)) result.candidates.push_back({name, directory});
  }
  closedir(listing);
  std::sort(result.candidates.begin(), result.candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  return result;
}

std::string CommonPrefix(const std::vector<Candidate>& candidates) {
  if (candidates.empty()) return "";
  std::string prefix = candidates[0].name;
  for (const Candidate& c : candidates) {
    size_t n = 0;
    while (n < prefix.size() && n < c.name.size() && prefix[n] == c.name[n]) n++;
    prefix.resize(n);
  }
  // Two names may share a character's first bytes and differ in its last:
  // the prefix ends on a boundary of the first name's characters.
  const std::string& first = candidates[0].name;
  size_t keep = 0;
  for (size_t at = 0; at < prefix.size();) {
    uint32_t codePoint = 0;
    int length = Utf8Sequence(first.data() + at, first.size() - at, &codePoint);
    at += length == 0 ? 1 : static_cast<size_t>(length);
    if (at <= prefix.size()) keep = at;
  }
  prefix.resize(keep);
  return prefix;
}

std::vector<std::string> CandidateRows(const std::vector<Candidate>& candidates, int columns) {
  std::vector<std::string> shown;
  std::vector<int> widths;
  int widest = 0;
  for (const Candidate& c : candidates) {
    std::string name = c.directory ? c.name + "/" : c.name;
    std::string text;
    int width = 0;
    for (const Cell& cell : SplitCells(name)) {
      if (cell.masked) {
        text += '?';
      } else {
        text.append(name, cell.start, cell.length);
      }
      width += cell.columns;
    }
    shown.push_back(text);
    widths.push_back(width);
    widest = std::max(widest, width);
  }
  // The last column's names need not be followed by the two spaces, and no
  // row reaches the screen's last column, where some terminals wrap at once.
  const int step = widest + 2;
  int across = 1;
  if (columns - 1 > widest) across = std::max(1, (columns - 1 - widest) / step + 1);
  size_t perColumn = (shown.size() + static_cast<size_t>(across) - 1) / static_cast<size_t>(across);
  std::vector<std::string> rows;
  for (size_t row = 0; row < perColumn; row++) {
    std::string line;
    for (size_t i = row; i < shown.size(); i += perColumn) {
      if (i != row) line.append(static_cast<size_t>(step - widths[i - perColumn]), ' ');
      line += shown[i];
    }
    rows.push_back(line);
  }
  return rows;
}
