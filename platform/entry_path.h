// entry_path.h -- an entry's target path, split once into what every step
// that reads it must agree on.
//
// The console's test of a name that would leave the target, the scheduler's
// keys for entries that make the same names, the engine's directory steps
// and the sweep's list of directories made ahead all read this record, so
// the one-thread and the threaded runs split every path alike. '\' and '/'
// both separate; a drive designator (NamesDrive) counts only as the path's
// first component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

// One directory the steps to an entry's output pass through.
struct PathStep {
  enum Kind { kRoot, kDrive, kDirectory };
  Kind Step = kDirectory;
  // Its component in the path's Text (for the root, its leading separator;
  // for a drive, the letter and colon).
  uint32_t Start = 0;
  uint32_t Length = 0;
  // Its key is the first KeyLength bytes of the path's Keys.
  uint32_t KeyLength = 0;
  // Below the output root: no link on the way may be followed.
  bool Beneath = false;
};

struct EntryPath {
  std::string Text;             // the whole path, as joined
  size_t NameStart = 0;         // where the entry's name begins in Text (the root's length)
  size_t FinalStart = 0;        // where the final component begins in Text
  bool DirectoryEntry = false;  // Text ends in a separator
  // The name, from NameStart on, would leave the target: it begins with a
  // separator or a drive designator, or holds a ".." component.
  bool LeavesTarget = false;
  bool Beneath = false;         // the name lies below the output root (one was given)

  // Filled in by CompletePath: only making directories, and the comparison of
  // entries in flight on other threads, read them.
  bool Complete = false;
  std::vector<PathStep> Steps;  // the directories before the final component, in order
  // Every directory's key, in one spelling for all its spellings: the
  // components from where the path starts, empty and "." ones left out,
  // joined by '/', behind "/" for a path from the root. The keys of the steps
  // and of the final component are prefixes of Keys.
  std::string Keys;
  size_t FileKeyLength = 0;     // the final component's key; 0 when it names no file

  std::string_view Key(const PathStep& step) const { return {Keys.data(), step.KeyLength}; }
  // Where the keys of the directories below the output root begin: after the
  // key of the last step that is not Beneath (the root's own), 0 without one.
  size_t RootKeyEnd() const;
  // The first keyLength bytes of Keys relative to the output root: "" for
  // the root itself or a key within its own.
  std::string KeyBelowRoot(size_t keyLength) const;
  std::string_view FileKey() const { return {Keys.data(), FileKeyLength}; }
  // What a step enters: "/" for the root, "C:\" for a drive's root, else
  // its component.
  std::string Component(const PathStep& step) const;
};

// A map by path key, looked up with a std::string_view, without a copy.
struct PathKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
template <typename Value>
using PathKeyMap = std::unordered_map<std::string, Value, PathKeyHash, std::equal_to<>>;

// Judges path->Text, as the caller put it there, in the record's own
// buffers (the walk does so for every entry's path in one record), leaving
// it incomplete. `rootLength`: the length of the output root's prefix of the
// text (the target directory as typed, its separator included), or
// std::string::npos when no root holds the path (then no step is Beneath,
// and the whole text is the name).
void SplitEntryPath(EntryPath* path, size_t rootLength);
// Fills in a judged path's steps and keys (once; again it does nothing).
void CompletePath(EntryPath* path);
// `path`, or when it is incomplete its completed copy in *room.
const EntryPath& CompletedPath(const EntryPath& path, EntryPath* room);
// A judged and completed path.
EntryPath MakeEntryPath(std::string_view text, size_t rootLength);
