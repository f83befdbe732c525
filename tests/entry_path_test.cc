// entry_path_test -- how a target path is split: the steps to its directory,
// the keys that every spelling of one directory shares, and the verdict on a
// name that would leave the target.
#include "platform/entry_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr size_t kNoRoot = std::string::npos;

struct Step {
  PathStep::Kind kind;
  std::string component;
  std::string key;
  bool beneath;
  bool operator==(const Step&) const = default;
};

std::vector<Step> StepsOf(const EntryPath& p) {
  std::vector<Step> out;
  for (const PathStep& s : p.Steps) out.push_back({s.Step, p.Component(s), std::string(p.Key(s)), s.Beneath});
  return out;
}

constexpr PathStep::Kind kDir = PathStep::kDirectory;

TEST(EntryPath, StepsKeysAndFinalComponent) {
  struct Case {
    const char* text;
    size_t root;
    std::vector<Step> steps;
    const char* fileKey;
    bool directoryEntry;
  };
  const Case cases[] = {
      {"F", kNoRoot, {}, "F", false},
      {"OUT\\A\\F", 4, {{kDir, "OUT", "OUT", false}, {kDir, "A", "OUT/A", true}}, "OUT/A/F", false},
      {"OUT\\A\\F", kNoRoot, {{kDir, "OUT", "OUT", false}, {kDir, "A", "OUT/A", false}}, "OUT/A/F", false},
      // A leading separator starts at the root; its key is the absolute path.
      {"\\OUT\\f", kNoRoot, {{PathStep::kRoot, "/", "/", false}, {kDir, "OUT", "/OUT", false}}, "/OUT/f", false},
      // Empty components are no steps; both separators count.
      {"A\\\\B/c\\f", kNoRoot, {{kDir, "A", "A", false}, {kDir, "B", "A/B", false}, {kDir, "c", "A/B/c", false}},
       "A/B/c/f", false},
      // A trailing separator: a directory entry, every component a step, no file.
      {"out\\A\\B\\", 4, {{kDir, "out", "out", false}, {kDir, "A", "out/A", true}, {kDir, "B", "out/A/B", true}},
       "", true},
      // "." is entered where it stands and keys as the directory it is in.
      {"out\\.\\x\\f", 4, {{kDir, "out", "out", false}, {kDir, ".", "out", true}, {kDir, "x", "out/x", true}},
       "out/x/f", false},
      // A drive designator only first; then its root is the first step.
      {"C:\\OUT\\A", kNoRoot, {{PathStep::kDrive, "C:\\", "C:", false}, {kDir, "OUT", "C:/OUT", false}},
       "C:/OUT/A", false},
      {"1:d\\x:\\f", kNoRoot, {{kDir, "1:d", "1:d", false}, {kDir, "x:", "1:d/x:", false}}, "1:d/x:/f", false},
      {"\\", kNoRoot, {{PathStep::kRoot, "/", "/", false}}, "", true},
      // A root that ends inside a component: the component is the output's name whole.
      {"out\\dir\\sub", 6, {{kDir, "out", "out", false}, {kDir, "dir", "out/dir", false}}, "out/dir/sub", false},
      {"out\\dir\\sub", 9, {{kDir, "out", "out", false}, {kDir, "dir", "out/dir", false}}, "out/dir/sub", false},
      {"", kNoRoot, {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const EntryPath p = MakeEntryPath(c.text, c.root);
    EXPECT_EQ(p.Text, c.text);
    EXPECT_EQ(StepsOf(p), c.steps);
    EXPECT_EQ(p.FileKey(), c.fileKey);
    EXPECT_EQ(p.DirectoryEntry, c.directoryEntry);
  }
}

TEST(EntryPath, EverySpellingOfADirectoryHasOneKey) {
  const EntryPath a = MakeEntryPath("out\\sub\\dir\\f.txt", 4);
  const EntryPath b = MakeEntryPath("out\\sub/./dir//f.txt", 4);
  ASSERT_EQ(a.Steps.size(), 3u);
  ASSERT_EQ(b.Steps.size(), 4u);
  EXPECT_EQ(a.Key(a.Steps[2]), b.Key(b.Steps[3]));
  EXPECT_EQ(a.FileKey(), b.FileKey());
  // The directory entry of the same directory reaches it under the same key.
  const EntryPath d = MakeEntryPath("out\\sub\\dir\\", 4);
  EXPECT_EQ(d.Key(d.Steps.back()), a.Key(a.Steps[2]));
  // A record split again in its own buffers holds only the new path.
  EntryPath reused = MakeEntryPath("\\deep\\er\\and\\deeper\\f", kNoRoot);
  reused.Text = "out\\x";
  SplitEntryPath(&reused, 4);
  EXPECT_FALSE(reused.Complete) << "no steps until they are asked for";
  CompletePath(&reused);
  EXPECT_EQ(StepsOf(reused), (std::vector<Step>{{kDir, "out", "out", false}}));
  EXPECT_EQ(reused.FileKey(), "out/x");
  EXPECT_FALSE(reused.LeavesTarget);
}

TEST(EntryPath, NamesThatLeaveTheTarget) {
  struct Case {
    const char* name;
    bool leaves;
  };
  const Case cases[] = {
      {"a\\b.txt", false},      {"..\\x", true},       {"a\\..\\x", true},  {"x\\..", true},
      {"..", true},             {"a\\..b", false},     {"...\\x", false},   {"..a", false},
      {"\\x", true},            {"/x", true},          {"a/../x", true},    {"C:x", true},
      {"c:/x", true},           {"Z:", true},          {"1:x", false},      {"Dpkg::Changelog.3perl.gz", false},
      {"a\\C:x", false},        {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeEntryPath(std::string("out\\") + c.name, 4).LeavesTarget, c.leaves);
  }
  // Only the name is judged: the target as typed may be anywhere.
  EXPECT_FALSE(MakeEntryPath("..\\out\\a.txt", 7).LeavesTarget);
  EXPECT_FALSE(MakeEntryPath("\\tmp\\out\\a.txt", 9).LeavesTarget);
  EXPECT_TRUE(MakeEntryPath("\\tmp\\out\\a.txt", kNoRoot).LeavesTarget);
}

}  // namespace
