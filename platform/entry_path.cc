// entry_path.cc -- an entry's target path split once (entry_path.h).
#include "platform/entry_path.h"

#include <cstring>

#include "platform/platform.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Keys one component further; "." stays where it is. `atRoot`: Keys is "/"
// alone, which the next component follows without a separator.
void JoinKey(EntryPath& p, bool& atRoot, size_t start, size_t length) {
  if (length == 1 && p.Text[start] == '.') return;
  if (!p.Keys.empty() && !atRoot) p.Keys += '/';
  p.Keys.append(p.Text, start, length);
  atRoot = false;
}

}  // namespace

std::string EntryPath::Component(const PathStep& step) const {
  switch (step.Step) {
    case PathStep::kRoot: return "/";
    case PathStep::kDrive: return Text.substr(step.Start, step.Length) + "\\";
    default: return Text.substr(step.Start, step.Length);
  }
}

// It runs for every entry: one pass, no allocation.
void SplitEntryPath(EntryPath* path, size_t rootLength) {
  EntryPath& p = *path;
  const char* const chars = p.Text.data();
  const size_t size = p.Text.size();
  const bool rooted = rootLength != std::string::npos && rootLength <= size;
  const size_t nameStart = rooted ? rootLength : 0;
  p.NameStart = nameStart;
  p.Beneath = rooted;
  p.Complete = false;
  p.DirectoryEntry = size > 0 && IsSeparator(chars[size - 1]);
  p.LeavesTarget = (nameStart < size && IsSeparator(chars[nameStart])) || NamesDrive(chars + nameStart);
  // The name's components; names hold no NUL, so the scan for a separator
  // stops at the text's end.
  size_t start = nameStart;
  for (;;) {
    const size_t end = start + std::strcspn(chars + start, "\\/");
    if (end - start == 2 && chars[start] == '.' && chars[start + 1] == '.') p.LeavesTarget = true;
    if (end >= size) break;
    start = end + 1;
  }
  // The output's own name follows the last separator; when the name holds
  // none, that one may lie in the root's part.
  if (start == nameStart) {
    while (start > 0 && !IsSeparator(chars[start - 1])) start--;
  }
  p.FinalStart = start;
}

void CompletePath(EntryPath* path) {
  EntryPath& p = *path;
  if (p.Complete) return;
  p.Steps.clear();
  p.Keys.clear();
  p.FileKeyLength = 0;
  bool atRoot = false;
  const char* const chars = p.Text.data();
  for (size_t start = 0, index = 0; start < p.FinalStart; index++) {
    size_t end = start;
    while (!IsSeparator(chars[end])) end++;  // the final component follows a separator
    const size_t length = end - start;
    PathStep step{PathStep::kDirectory, static_cast<uint32_t>(start), static_cast<uint32_t>(length), 0,
                  p.Beneath && start >= p.NameStart};
    if (index == 0 && length == 0) {
      // A leading separator: the steps start at the root.
      step.Step = PathStep::kRoot;
      step.Length = 1;
      p.Keys.assign(1, '/');
      atRoot = true;
    } else if (index == 0 && NamesDrive(chars)) {
      // The drive step: the root of the named drive, then the next
      // component. Any other first component with a ':' ("1:x") is an
      // ordinary directory.
      step.Step = PathStep::kDrive;
      step.Length = 2;
      p.Keys.assign(p.Text, 0, 2);
    } else if (length != 0) {
      JoinKey(p, atRoot, start, length);
    }
    start = end + 1;
    if (step.Length == 0) continue;  // an empty component is no step
    step.KeyLength = static_cast<uint32_t>(p.Keys.size());
    p.Steps.push_back(step);
  }
  const size_t finalLength = p.Text.size() - p.FinalStart;
  if (finalLength != 0 && !(finalLength == 1 && chars[p.FinalStart] == '.')) {
    JoinKey(p, atRoot, p.FinalStart, finalLength);
    p.FileKeyLength = p.Keys.size();
  }
  p.Complete = true;
}

size_t EntryPath::RootKeyEnd() const {
  size_t end = 0;
  for (const PathStep& s : Steps) {
    if (s.Beneath) break;
    end = s.KeyLength;
  }
  // The separator after it, unless the root's key is "/" alone.
  return end > 0 && Keys[end - 1] != '/' ? end + 1 : end;
}

std::string EntryPath::KeyBelowRoot(size_t keyLength) const {
  const size_t rootEnd = RootKeyEnd();
  return keyLength <= rootEnd ? std::string() : Keys.substr(rootEnd, keyLength - rootEnd);
}

const EntryPath& CompletedPath(const EntryPath& path, EntryPath* room) {
  if (path.Complete) return path;
  *room = path;
  CompletePath(room);
  return *room;
}

EntryPath MakeEntryPath(std::string_view text, size_t rootLength) {
  EntryPath p;
  p.Text.assign(text);
  SplitEntryPath(&p, rootLength);
  CompletePath(&p);
  return p;
}
