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
#include <string>
#include <vector>

// One directory the steps to an entry's output pass through.
struct PathStep {
  enum Kind { kRoot, kDrive, kDirectory };
  Kind Step = kDirectory;
  // What is entered: "/" (the root), a drive's root ("C:\"), or one
  // component as it stands in the path.
  std::string Component;
  // The directory reached, in one spelling for all its spellings: the
  // components from where the path starts, empty and "." ones left out,
  // joined by '/', behind "/" for a path from the root.
  std::string Key;
  // Below the output root: no link on the way may be followed.
  bool Beneath = false;
};

struct EntryPath {
  std::string Text;               // the whole path, as joined
  size_t NameStart = 0;           // where the entry's name begins in Text (the root's length)
  std::vector<PathStep> Steps;    // the directories before the final component, in order
  std::string FileKey;            // the final component's key, as Key; empty when it names no file
  bool DirectoryEntry = false;    // Text ends in a separator
  // The name, from NameStart on, would leave the target: it begins with a
  // separator or a drive designator, or holds a ".." component.
  bool LeavesTarget = false;
};

// `rootLength`: the length of the output root's prefix of `text` (the target
// directory as typed, its separator included), or std::string::npos when no
// root holds the path (then no step is Beneath, and the whole text is the
// name).
EntryPath MakeEntryPath(const std::string& text, size_t rootLength);
