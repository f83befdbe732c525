// entry_path.cc -- an entry's target path split once (entry_path.h).
#include "platform/entry_path.h"

#include "platform/platform.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The key of `component` reached from `at` (see PathStep::Key).
std::string JoinKey(const std::string& at, const std::string& component) {
  if (component == ".") return at;
  if (at.empty()) return component;
  return at == "/" ? at + component : at + "/" + component;
}

}  // namespace

EntryPath MakeEntryPath(const std::string& text, size_t rootLength) {
  EntryPath p;
  p.Text = text;
  const bool rooted = rootLength != std::string::npos && rootLength <= text.size();
  p.NameStart = rooted ? rootLength : 0;
  p.DirectoryEntry = !text.empty() && IsSeparator(text.back());

  // The components, each with where it starts; the last one is the final
  // component, empty when the path ends in a separator.
  struct Part {
    size_t start;
    std::string text;
  };
  std::vector<Part> parts;
  for (size_t start = 0;;) {
    size_t end = start;
    while (end < text.size() && !IsSeparator(text[end])) end++;
    parts.push_back(Part{start, text.substr(start, end - start)});
    if (end == text.size()) break;
    start = end + 1;
  }

  const std::string name = text.substr(p.NameStart);
  p.LeavesTarget = (!name.empty() && IsSeparator(name[0])) || NamesDrive(name.c_str());
  for (const Part& part : parts) {
    if (part.start >= p.NameStart && part.text == "..") p.LeavesTarget = true;
  }

  std::string at;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    const Part& part = parts[i];
    if (i == 0 && part.text.empty()) {
      // A leading separator: the steps start at the root.
      at = "/";
      p.Steps.push_back(PathStep{PathStep::kRoot, "/", at, false});
      continue;
    }
    if (i == 0 && NamesDrive(part.text.c_str())) {
      // The drive step: the root of the named drive, then the next
      // component. Any other first component with a ':' ("1:x") is an
      // ordinary directory.
      at = part.text.substr(0, 2);
      p.Steps.push_back(PathStep{PathStep::kDrive, at + "\\", at, false});
      continue;
    }
    if (part.text.empty()) continue;
    at = JoinKey(at, part.text);
    p.Steps.push_back(PathStep{PathStep::kDirectory, part.text, at, rooted && part.start >= p.NameStart});
  }
  const std::string& last = parts.back().text;
  if (!last.empty() && last != ".") p.FileKey = JoinKey(at, last);
  return p;
}
