// directory_test.cc -- the end-record search, the directory load (whole and
// windowed) and entry parsing, on archives built byte by byte in the test.
#include "directory/directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace {

// ---- Archive bytes ----

struct Header {
  std::string name;
  uint16_t method = 0;
  uint32_t dateTime = 0x50CF6A3C;
  uint32_t compressedSize = 0;
  uint32_t uncompressedSize = 0;
  uint32_t offset = 0;
  uint8_t host = 0;
  uint32_t externalAttributes = 0;
  std::string extra;
  std::string comment;
};

void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

std::string CentralHeader(const Header& h) {
  std::string out = "PK\x01\x02";
  out += static_cast<char>(20);
  out += static_cast<char>(h.host);
  Put16(out, 20);              // version needed
  Put16(out, 0);               // flags
  Put16(out, h.method);
  Put32(out, h.dateTime);      // time, then date
  Put32(out, 0x12345678);      // CRC-32 (not read)
  Put32(out, h.compressedSize);
  Put32(out, h.uncompressedSize);
  Put16(out, static_cast<uint32_t>(h.name.size()));
  Put16(out, static_cast<uint32_t>(h.extra.size()));
  Put16(out, static_cast<uint32_t>(h.comment.size()));
  Put16(out, 0);               // disk number
  Put16(out, 0);               // internal attributes
  Put32(out, h.externalAttributes);
  Put32(out, h.offset);
  return out + h.name + h.extra + h.comment;
}

// `count` entries on this disk and in all.
std::string EndRecord(uint32_t start, const std::string& comment = "", uint32_t size = 0,
                      uint16_t count = 1) {
  std::string out = "PK\x05\x06";
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, count);
  Put16(out, count);
  Put32(out, size);
  Put32(out, start);
  Put16(out, static_cast<uint32_t>(comment.size()));
  return out + comment;
}

// `prefix` stands for the local headers and data; the directory starts behind it.
std::string Archive(const std::vector<Header>& headers, const std::string& prefix = "",
                    const std::string& comment = "") {
  std::string out = prefix;
  for (const Header& h : headers) out += CentralHeader(h);
  return out + EndRecord(static_cast<uint32_t>(prefix.size()), comment,
                         static_cast<uint32_t>(out.size() - prefix.size()),
                         static_cast<uint16_t>(headers.size()));
}

std::string Filler(size_t n) { return std::string(n, 'x'); }

void Put64(std::string& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}

// Extra block 0x0001 holding `values`, 8 bytes each.
std::string Zip64Extra(const std::vector<uint64_t>& values) {
  std::string out;
  Put16(out, 1);
  Put16(out, static_cast<uint32_t>(8 * values.size()));
  for (uint64_t v : values) Put64(out, v);
  return out;
}

struct Zip64Tail {
  uint64_t start = 0, size = 0, count = 1;
  uint64_t recordAt = 0;         // where the ZIP64 end record is written
  uint64_t locatorTarget = ~0ull;  // what the locator says; default: recordAt
  std::string extensible;        // data behind the record's fixed part
  int64_t recordSizeDelta = 0;   // added to the record's size field
};

// ZIP64 end record, locator, and a classic end record of markers.
std::string Zip64End(const Zip64Tail& t) {
  std::string out = "PK\x06\x06";
  Put64(out, static_cast<uint64_t>(44 + static_cast<int64_t>(t.extensible.size()) + t.recordSizeDelta));
  Put16(out, 45);
  Put16(out, 45);
  Put32(out, 0);
  Put32(out, 0);
  Put64(out, t.count);
  Put64(out, t.count);
  Put64(out, t.size);
  Put64(out, t.start);
  out += t.extensible;
  out += "PK\x06\x07";
  Put32(out, 0);
  Put64(out, t.locatorTarget == ~0ull ? t.recordAt : t.locatorTarget);
  Put32(out, 1);
  out += "PK\x05\x06";
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0xFFFF);
  Put16(out, 0xFFFF);
  Put32(out, 0xFFFFFFFF);
  Put32(out, 0xFFFFFFFF);
  Put16(out, 0);
  return out;
}

// `prefix` stands for the local data; the ZIP64 records follow the directory.
std::string Zip64Archive(const std::vector<Header>& headers, const std::string& prefix,
                         Zip64Tail t = {}) {
  std::string dir;
  for (const Header& h : headers) dir += CentralHeader(h);
  t.start = prefix.size();
  if (t.size == 0) t.size = dir.size();
  if (t.count == 1) t.count = headers.size();
  t.recordAt = prefix.size() + dir.size();
  return prefix + dir + Zip64End(t);
}

// A header whose sizes and offset are all in its ZIP64 field.
Header Zip64Header(const std::string& name, uint64_t usize, uint64_t csize, uint64_t offset) {
  Header h;
  h.name = name;
  h.uncompressedSize = h.compressedSize = h.offset = 0xFFFFFFFF;
  h.extra = Zip64Extra({usize, csize, offset});
  return h;
}

// A header of exactly `length` bytes (at least 52).
Header HeaderOfLength(uint32_t length, uint32_t index, const std::string& name = "") {
  Header h;
  char numbered[16];
  std::snprintf(numbered, sizeof numbered, "f%05u", index);
  h.name = name.empty() ? numbered : name;
  h.offset = index * 7;
  h.method = static_cast<uint16_t>(index % 9);
  h.compressedSize = index;
  h.uncompressedSize = index * 2;
  // The comment takes up the rest, then the extra field, then the name (each 65535 at most).
  uint32_t rest = length - 46 - static_cast<uint32_t>(h.name.size());
  if (rest > 2 * 65535) {
    h.name += Filler(rest - 2 * 65535);
    rest = 2 * 65535;
  }
  h.comment = Filler(std::min<uint32_t>(rest, 65535));
  h.extra = Filler(rest - h.comment.size());
  return h;
}

// Headers of `each` bytes, the last one longer, summing to `total` bytes.
std::vector<Header> HeadersSumming(uint32_t total, uint32_t each) {
  std::vector<Header> out;
  uint32_t count = total / each;
  for (uint32_t i = 0; i < count; i++) {
    out.push_back(HeaderOfLength(i + 1 < count ? each : each + total % each, i));
  }
  return out;
}

// ---- Running the reader ----

struct Seen {
  std::string name, wholeName;
  uint16_t method;
  uint32_t dateTime;
  uint64_t compressedSize, uncompressedSize, offset;
  uint8_t attributes;
  bool compressedZip64, uncompressedZip64;
};

Seen Snapshot(const DirectoryCursor& c) {
  return {c.EntryName, c.EntryWholeName, c.EntryMethod, c.EntryDateTime,
          c.EntryCompressedSize, c.EntryUncompressedSize, c.EntryOffset, c.EntryAttributes,
          c.EntryCompressedZip64, c.EntryUncompressedZip64};
}

struct Walk {
  int openResult = 99;
  int endResult = 99;           // the first non-zero result
  uint16_t bufferSize = 0;      // as the first entry left it
  bool keptOpen = false;        // archive kept open (windowed mode)
  std::vector<Seen> entries;
  bool closedAtEnd = false;
};

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformReset();
    dir_ = std::filesystem::temp_directory_path() /
           ("dezip-directory-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    PlatformReset();
    std::filesystem::remove_all(dir_);
  }

  std::string Write(const std::string& bytes, const std::string& name = "a.zip") {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                  static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  Walk Run(const std::string& path) {
    Walk w;
    DirectoryCursor c;
    w.openResult = OpenDirectory(path.c_str(), &c);
    int r = w.openResult;
    if (r == kDirEntry) {
      w.bufferSize = c.BufferSize;
      w.keptOpen = c.Archive != kNoFile;
    }
    while (r == kDirEntry) {
      w.entries.push_back(Snapshot(c));
      r = NextEntry(&c);
    }
    w.endResult = r;
    w.closedAtEnd = c.Buffer == nullptr;
    CloseDirectory(&c);
    return w;
  }

  Walk RunBytes(const std::string& bytes) { return Run(Write(bytes)); }

  std::filesystem::path dir_;
};

std::vector<std::string> Names(const Walk& w) {
  std::vector<std::string> out;
  for (const Seen& s : w.entries) out.push_back(s.name);
  return out;
}

std::vector<std::string> Names(const std::vector<Header>& hs) {
  std::vector<std::string> out;
  for (const Header& h : hs) out.push_back(h.name);
  return out;
}

// ---- Files that are not archives ----

TEST_F(DirectoryTest, UnreadableFilesGiveMinusOne) {
  struct Case { const char* what; std::string bytes; };
  const Case cases[] = {
      {"empty file", ""},
      {"fewer than 22 bytes, signature at 0", std::string("PK\x05\x06", 4) + Filler(17)},
      {"no signature in one window", Filler(3000)},
      {"no signature in many windows", Filler(4096 * 5 + 1234)},
      // 21 bytes before the end: too close to be an end record.
      {"signature 21 bytes before the end", Filler(5000) + EndRecord(0).substr(0, 21)},
      {"signature 4 bytes before the end", Filler(100) + "PK\x05\x06"},
  };
  for (const Case& c : cases) {
    Walk w = RunBytes(c.bytes);
    EXPECT_EQ(w.openResult, kDirUnreadable) << c.what;
    EXPECT_TRUE(w.closedAtEnd) << c.what;
  }
  EXPECT_EQ(Run((dir_ / "missing.zip").string()).openResult, kDirUnreadable);
  EXPECT_EQ(Run(dir_.string()).openResult, kDirUnreadable) << "a directory";
}

TEST_F(DirectoryTest, MissingFileLeavesCursorUntouched) {
  DirectoryCursor c;
  c.EntryOffset = 77;
  c.EntryName[0] = 'q';
  EXPECT_EQ(OpenDirectory((dir_ / "missing.zip").string().c_str(), &c), kDirUnreadable);
  EXPECT_EQ(c.EntryOffset, 77u);
  EXPECT_EQ(c.EntryName[0], 'q');
  EXPECT_EQ(c.Buffer, nullptr);
}

// Every way out other than 0 must close the archive; a leaked handle would
// use up the platform's few file slots long before 100 rounds.
TEST_F(DirectoryTest, FailedOpensLeakNoHandles) {
  std::string noRecord = Write(Filler(9000), "none.zip");
  std::string onlyEnd = Write(EndRecord(0), "end.zip");
  std::string empty = Write(Filler(46) + EndRecord(46, "", 0, 0), "empty.zip");
  std::string negative = Write(Filler(100) + EndRecord(200), "neg.zip");
  for (int i = 0; i < 100; i++) {
    DirectoryCursor c;
    ASSERT_EQ(OpenDirectory(noRecord.c_str(), &c), kDirUnreadable);
    ASSERT_EQ(OpenDirectory(onlyEnd.c_str(), &c), kDirBadStructure);
    ASSERT_EQ(OpenDirectory(empty.c_str(), &c), kDirEnd);
    ASSERT_EQ(OpenDirectory(negative.c_str(), &c), kDirBadStructure);
  }
  Walk w = RunBytes(Archive({HeaderOfLength(60, 1)}));
  EXPECT_EQ(w.openResult, kDirEntry);
}

// ---- The end-record search ----

TEST_F(DirectoryTest, StructureErrorsGiveMinusTwo) {
  struct Case { const char* what; std::string bytes; };
  const Case cases[] = {
      {"end record only", EndRecord(0)},
      {"end record only, with a comment", EndRecord(0, Filler(300))},
      {"end record 45 bytes in", Filler(45) + EndRecord(0)},
      // A directory start beyond the end record's signature gives no directory.
      {"start offset beyond the end record", Filler(100) + EndRecord(105)},
      {"start offset far beyond the file", Filler(100) + EndRecord(0xFFFFFFF0)},
      // No entries in no bytes, but a start the record cannot have behind it.
      {"empty directory, start beyond the end record", Filler(100) + EndRecord(105, "", 0, 0)},
      {"empty directory, start far beyond the file", EndRecord(0xFFFFFFF0, "", 0, 0)},
      // The search reaches offset 0 through many windows and finds the record there.
      {"end record at offset 0 behind 50000 bytes", EndRecord(0, Filler(50000))},
  };
  for (const Case& c : cases) {
    Walk w = RunBytes(c.bytes);
    EXPECT_EQ(w.openResult, kDirBadStructure) << c.what;
    EXPECT_TRUE(w.closedAtEnd) << c.what;
  }
}

TEST_F(DirectoryTest, NoEntriesGiveOneAndCloseTheCursor) {
  struct Case { const char* what; std::string bytes; };
  const Case cases[] = {
      {"end record 46 bytes in, directory start at it", Filler(46) + EndRecord(46, "", 0, 0)},
      {"end record 46 bytes in, load length 0 (start behind its signature)", Filler(46) + EndRecord(50, "", 0, 0)},
      {"end record 46 bytes in, load length 2", Filler(46) + EndRecord(48, "", 0, 0)},
      {"not a central header at the start, record says empty", Filler(200) + EndRecord(10, "", 0, 0)},
      // An empty archive needs no room for a header in front of its record.
      {"end record of no entries only", EndRecord(0, "", 0, 0)},
      {"end record of no entries only, with a comment", EndRecord(0, Filler(300), 0, 0)},
      {"end record of no entries 45 bytes in", Filler(45) + EndRecord(0, "", 0, 0)},
      {"end record of no entries behind a stub, start unshifted", Filler(3) + EndRecord(0, "", 0, 0)},
      {"end record of no entries behind a stub, start at it", Filler(3) + EndRecord(3, "", 0, 0)},
      {"end record of no entries at offset 0 behind 50000 bytes", EndRecord(0, Filler(50000), 0, 0)},
      // Bytes at the stated start that look like a header are not read: the record says none.
      {"a header at the start, record says empty", Archive({HeaderOfLength(60, 1)}) + EndRecord(0, "", 0, 0)},
  };
  for (const Case& c : cases) {
    DirectoryCursor cur;
    EXPECT_EQ(OpenDirectory(Write(c.bytes).c_str(), &cur), kDirEnd) << c.what;
    EXPECT_EQ(cur.Buffer, nullptr) << c.what;
    CloseDirectory(&cur);  // harmless on a closed cursor
  }
}

// The record is placed at many distances from the end, across the 22-byte
// overlaps of the 4096-byte windows that step back 4074 bytes at a time.
TEST_F(DirectoryTest, EndRecordFoundAtAnyDistance) {
  Header h = HeaderOfLength(60, 3);
  // Enough in front that no window is cut short at offset 0.
  const std::string prefix = Filler(20000);
  const size_t distances[] = {22, 23, 100, 4095, 4096, 4097, 4096 + 2, 4096 + 21, 4074 + 22,
                              4074 + 4096, 4074 + 4096 + 1, 2 * 4074 + 4096 - 5,
                              2 * 4074 + 4096 + 10, 30000, 200000};
  for (size_t distance : distances) {
    std::string bytes = prefix + CentralHeader(h) + EndRecord(20000);
    // `distance` bytes from the signature to the end of the file.
    bytes += Filler(distance - 22);
    Walk w = RunBytes(bytes);
    ASSERT_EQ(w.openResult, kDirEntry) << distance;
    EXPECT_EQ(Names(w), std::vector<std::string>{"f00003"}) << distance;
    EXPECT_EQ(w.endResult, kDirEnd) << distance;
  }
}

// Odd file lengths make the last window start at offset 0 with an overlap of
// its own; a directory right at the front of the file is still found.
TEST_F(DirectoryTest, SearchReachesOffsetZeroForEveryLength) {
  Header h = HeaderOfLength(60, 9);
  for (size_t tail : {0, 1, 21, 22, 4000, 4073, 4074, 4075, 8148, 8149, 12345}) {
    std::string bytes = CentralHeader(h) + EndRecord(0) + Filler(tail);
    Walk w = RunBytes(bytes);
    ASSERT_EQ(w.openResult, kDirEntry) << tail;
    EXPECT_EQ(Names(w), std::vector<std::string>{"f00009"}) << tail;
  }
}

// A second, fake end record inside the archive comment points at a central
// header that is also inside the comment: being nearer the end, it wins.
TEST_F(DirectoryTest, NearestSignatureToTheEndWins) {
  Header real = HeaderOfLength(60, 1);
  Header fake = HeaderOfLength(70, 2);
  fake.name = "fake.txt";
  std::string prefix = Filler(40);
  std::string dir = CentralHeader(real);
  size_t commentStart = prefix.size() + dir.size() + 22;
  std::string comment = "hi" + CentralHeader(fake);
  comment += EndRecord(static_cast<uint32_t>(commentStart + 2)) + "bye";
  Walk w = RunBytes(prefix + dir + EndRecord(static_cast<uint32_t>(prefix.size()), comment));
  ASSERT_EQ(w.openResult, kDirEntry);
  EXPECT_EQ(Names(w), std::vector<std::string>{"fake.txt"});
  EXPECT_EQ(w.endResult, kDirEnd);

  // A signature closer than 22 bytes to the end is not a record: the real one is found.
  w = RunBytes(prefix + dir + EndRecord(40, Filler(5)) + "PK\x05\x06" + Filler(17));
  ASSERT_EQ(w.openResult, kDirEntry);
  EXPECT_EQ(Names(w), std::vector<std::string>{"f00001"});
}

// ---- Entries ----

TEST_F(DirectoryTest, EntryFieldsAndNames) {
  std::vector<Header> hs(7);
  hs[0].name = "plain.txt";
  hs[0].method = 8;
  hs[0].dateTime = 0xA1B2C3D4;
  hs[0].compressedSize = 0x89ABCDEF;
  hs[0].uncompressedSize = 0xFEDCBA98;
  hs[0].offset = 0x76543210;
  hs[0].externalAttributes = 0xFFFF0021;  // host 0: low byte only
  hs[0].comment = "a file comment that must be stepped over";
  hs[0].extra = std::string("\x55\x54\x05\x00\x01\x02\x03\x04\x05", 9);
  hs[1].name = "dir/sub/file";
  hs[1].method = 12;
  hs[1].host = 3;  // Unix: no DOS attributes
  hs[1].externalAttributes = 0x81A40021;
  hs[1].comment = "c";
  hs[2].name = std::string(100, 'n');
  hs[2].name[50] = '/';
  hs[2].name[90] = '/';
  hs[3].name = std::string("abc\0def/ghi", 11);
  hs[4].name = std::string(85, 'z') + std::string("\0tail", 5);  // NUL past the 79th
  hs[5].name = "";
  hs[6].name = std::string(79, 'e');
  hs[6].host = 11;
  hs[6].externalAttributes = 0x10;

  Walk w = RunBytes(Archive(hs, Filler(333), "archive comment"));
  ASSERT_EQ(w.openResult, kDirEntry);
  ASSERT_EQ(w.entries.size(), hs.size());
  EXPECT_EQ(w.endResult, kDirEnd);
  EXPECT_TRUE(w.closedAtEnd);

  const Seen& a = w.entries[0];
  EXPECT_EQ(a.name, "plain.txt");
  EXPECT_EQ(a.wholeName, "plain.txt");
  EXPECT_EQ(a.method, 8);
  EXPECT_EQ(a.dateTime, 0xA1B2C3D4u);
  EXPECT_EQ(a.compressedSize, 0x89ABCDEFu);
  EXPECT_EQ(a.uncompressedSize, 0xFEDCBA98u);
  EXPECT_EQ(a.offset, 0x76543210u);
  EXPECT_EQ(a.attributes, 0x21);

  const Seen& b = w.entries[1];  // follows a header with extra field and comment
  EXPECT_EQ(b.name, "dir\\sub\\file");
  EXPECT_EQ(b.wholeName, "dir\\sub\\file");
  EXPECT_EQ(b.method, 12);
  EXPECT_EQ(b.attributes, 0);

  std::string longName(100, 'n');
  longName[50] = '\\';
  longName[90] = '\\';
  EXPECT_EQ(w.entries[2].name, longName.substr(0, 79));
  EXPECT_EQ(w.entries[2].wholeName, longName);

  EXPECT_EQ(w.entries[3].name, "abc");
  EXPECT_EQ(w.entries[3].wholeName, "abc");

  EXPECT_EQ(w.entries[4].name, std::string(79, 'z'));
  EXPECT_EQ(w.entries[4].wholeName, std::string(85, 'z'));

  EXPECT_EQ(w.entries[5].name, "");
  EXPECT_EQ(w.entries[6].name, std::string(79, 'e'));
  EXPECT_EQ(w.entries[6].wholeName, std::string(79, 'e'));
  EXPECT_EQ(w.entries[6].attributes, 0);
}

// A header the walk cannot take, met before the directory's stated end
// (start + size), is damage: -2, the last entry's fields kept, nothing
// behind it handed out. Met at or behind the stated end, the directory has
// simply run out: 1, as before.
TEST_F(DirectoryTest, HeaderItCannotTakeBeforeTheStatedEnd) {
  Header first = HeaderOfLength(60, 1);
  Header after = HeaderOfLength(60, 2);
  std::string bad = CentralHeader(HeaderOfLength(60, 5));
  bad[3] = 0x03;  // local header signature, not a central one
  std::string tooLong = CentralHeader(HeaderOfLength(60, 6));
  tooLong[28] = static_cast<char>(0xFF);  // the name claims more bytes than the directory holds
  // Position 60000 plus a claimed length of 5636 is 65636: in 16 bits it
  // would wrap to 100 and the header would seem to fit.
  std::string wraps = CentralHeader(HeaderOfLength(52, 7));
  wraps[32] = static_cast<char>(5584 & 0xFF);
  wraps[33] = static_cast<char>(5584 >> 8);
  const std::string big = CentralHeader(HeaderOfLength(60000, 1));
  const std::string one = CentralHeader(first);

  struct Case {
    const char* what;
    std::string dir;
    uint32_t statedSize;  // 0: the directory's whole length
    int end;
    size_t entries;
  };
  const Case cases[] = {
      {"not a central signature", one + bad + CentralHeader(after), 0, kDirBadStructure, 1},
      {"name runs past the loaded bytes", one + tooLong, 0, kDirBadStructure, 1},
      {"length wraps in 16 bits", big + wraps, 0, kDirBadStructure, 1},
      // An end record's signature ends the walk wherever it stands.
      {"end record before the stated end", one, 200, kDirEnd, 1},
      {"first header damaged", bad + one, 0, kDirBadStructure, 0},
      // The end record says the directory ends behind the first header.
      {"bad header at the stated end", one + bad + CentralHeader(after), 60, kDirEnd, 1},
      {"bad header behind the stated end", one + CentralHeader(after) + bad, 60, kDirEnd, 2},
      // Records that may follow a directory end it wherever they stand.
      {"ZIP64 end record", one + std::string("PK\x06\x06", 4) + Filler(60), 0, kDirEnd, 1},
      {"ZIP64 locator", one + std::string("PK\x06\x07", 4) + Filler(60), 0, kDirEnd, 1},
      {"digital signature", one + std::string("PK\x05\x05", 4) + Filler(60), 0, kDirEnd, 1},
  };
  const std::string prefix = Filler(10);
  for (const Case& c : cases) {
    uint32_t size = c.statedSize != 0 ? c.statedSize : static_cast<uint32_t>(c.dir.size());
    Walk w = RunBytes(prefix + c.dir + EndRecord(10, "", size, 3));
    if (c.entries == 0) {
      EXPECT_EQ(w.openResult, c.end) << c.what;
    } else {
      ASSERT_EQ(w.openResult, kDirEntry) << c.what;
      EXPECT_EQ(w.endResult, c.end) << c.what;
    }
    EXPECT_EQ(w.entries.size(), c.entries) << c.what;
    EXPECT_TRUE(w.closedAtEnd) << c.what;
  }
  {
    // A failed parse leaves the entry fields as the last entry gave them.
    DirectoryCursor c;
    std::string dir = one + bad;
    ASSERT_EQ(OpenDirectory(Write(prefix + dir + EndRecord(10, "", static_cast<uint32_t>(dir.size()))).c_str(), &c),
              kDirEntry);
    EXPECT_EQ(NextEntry(&c), kDirBadStructure);
    EXPECT_STREQ(c.EntryName, "f00001");
    EXPECT_EQ(c.EntryOffset, first.offset);
    EXPECT_EQ(c.EntryMethod, first.method);
    EXPECT_EQ(c.Buffer, nullptr);
  }
}

// Windowed mode: an archive cut while the walk reads it is damage by the
// same offset rule; a read that fails is an unreadable archive.
TEST_F(DirectoryTest, WindowedWalkThatCannotReadOn) {
  std::vector<Header> hs = HeadersSumming(200000, 1000);
  std::string bytes = Archive(hs, Filler(500));
  {
    std::string path = Write(bytes);
    DirectoryCursor c;
    ASSERT_EQ(OpenDirectory(path.c_str(), &c), kDirEntry);
    ASSERT_EQ(c.BufferSize, kDirectoryWindow);
    std::filesystem::resize_file(path, 500 + 100000);
    int r = kDirEntry;
    size_t count = 1;
    while ((r = NextEntry(&c)) == kDirEntry) count++;
    EXPECT_EQ(r, kDirBadStructure);
    EXPECT_EQ(count, 100u);  // the entries wholly before the cut
  }
  {
    DirectoryCursor c;
    ASSERT_EQ(OpenDirectory(Write(bytes).c_str(), &c), kDirEntry);
    CloseFile(c.Archive);  // the next refill's read fails
    LastIoError();
    int r = kDirEntry;
    size_t count = 1;
    while ((r = NextEntry(&c)) == kDirEntry) count++;
    EXPECT_EQ(r, kDirUnreadable);
    EXPECT_EQ(count, 64u);  // the entries of the first window
    EXPECT_EQ(c.Buffer, nullptr);
  }
}

TEST_F(DirectoryTest, NextEntryOnAClosedCursorParsesNothing) {
  DirectoryCursor c;
  EXPECT_EQ(NextEntry(&c), kDirEnd);
  EXPECT_EQ(c.Buffer, nullptr);

  ASSERT_EQ(OpenDirectory(Write(Archive({HeaderOfLength(60, 4), HeaderOfLength(60, 8)})).c_str(), &c),
            kDirEntry);
  CloseDirectory(&c);
  EXPECT_EQ(NextEntry(&c), kDirEnd);
  EXPECT_STREQ(c.EntryName, "f00004");  // the second entry was not parsed
  EXPECT_EQ(c.EntryOffset, 4u * 7);
  CloseDirectory(&c);
  CloseDirectory(&c);
}

// ---- Whole and windowed loads ----

// The load length is the directory's length + 4 (the end record's signature).
TEST_F(DirectoryTest, LengthDecidesWindowedMode) {
  struct Case { const char* what; uint32_t directoryBytes; uint32_t each; bool windowed; };
  const Case cases[] = {
      {"load length 63999: read whole", 63995, 1000, false},
      {"load length 64000: windowed", 63996, 1000, true},
      {"load length 64001: windowed", 63997, 1000, true},
      {"load length above 65535: windowed", 70000, 997, true},
      {"load length above 128000: several refills", 200000, 611, true},
  };
  for (const Case& c : cases) {
    std::vector<Header> hs = HeadersSumming(c.directoryBytes, c.each);
    Walk w = RunBytes(Archive(hs, Filler(1234), "zip comment"));
    ASSERT_EQ(w.openResult, kDirEntry) << c.what;
    EXPECT_EQ(w.bufferSize, c.windowed ? 64000 : c.directoryBytes + 4) << c.what;
    EXPECT_EQ(w.keptOpen, c.windowed) << c.what;
    EXPECT_EQ(Names(w), Names(hs)) << c.what;
    EXPECT_EQ(w.endResult, kDirEnd) << c.what;
    ASSERT_EQ(w.entries.size(), hs.size());
    for (size_t i = 0; i < hs.size(); i++) {
      EXPECT_EQ(w.entries[i].offset, hs[i].offset) << c.what << " " << i;
      EXPECT_EQ(w.entries[i].method, hs[i].method) << c.what << " " << i;
    }
  }
}

// Headers that cross the 64000-byte window are handed out whole after a
// refill, and the walk goes on to the end record.
TEST_F(DirectoryTest, HeaderStraddlingTheWindowAfterRefill) {
  struct Case { const char* what; std::vector<uint32_t> lengths; size_t expected; };
  const Case cases[] = {
      {"whole header crosses 64000", {63980, 200, 300}, 3},
      {"fixed part crosses 64000", {63990, 146, 60}, 3},
      {"header starts exactly at 64000", {64000, 100}, 2},
      {"end signature crosses 64000", {63998}, 1},
      {"header ends exactly at 64000", {63900, 100, 5000}, 3},
      // After the refill the window holds exactly this header.
      {"header of 64000 bytes after a refill", {100, 64000, 60}, 3},
      // Longer than the whole window: read whole, and the walk goes on.
      {"header longer than 64000", {100, 64100, 60}, 3},
      {"header of the longest length", {100, 46 + 3 * 65535, 60, 63990, 70}, 5},
  };
  for (const Case& c : cases) {
    std::vector<Header> hs;
    for (size_t i = 0; i < c.lengths.size(); i++) {
      // The header after the first carries a long name, to be seen whole.
      std::string name = i == 1 ? std::string(std::min<uint32_t>(100, c.lengths[i] - 46), 'L') : "";
      hs.push_back(HeaderOfLength(c.lengths[i], static_cast<uint32_t>(i), name));
    }
    Walk w = RunBytes(Archive(hs, Filler(77)));
    ASSERT_EQ(w.openResult, kDirEntry) << c.what;
    EXPECT_EQ(w.bufferSize, 64000) << c.what;
    ASSERT_EQ(w.entries.size(), c.expected) << c.what;
    for (size_t i = 0; i < c.expected; i++) {
      EXPECT_EQ(w.entries[i].wholeName, hs[i].name) << c.what << " " << i;
      EXPECT_EQ(w.entries[i].offset, hs[i].offset) << c.what << " " << i;
    }
    EXPECT_EQ(w.endResult, kDirEnd) << c.what;
    EXPECT_TRUE(w.closedAtEnd) << c.what;
  }
}

// In windowed mode the reader keeps the archive open; another deny-write
// opening of the same file (as the engine makes for each entry) still works.
TEST_F(DirectoryTest, WindowedModeAllowsASecondOpening) {
  std::string path = Write(Archive(HeadersSumming(70000, 1000), Filler(10)));
  DirectoryCursor c;
  ASSERT_EQ(OpenDirectory(path.c_str(), &c), kDirEntry);
  ASSERT_NE(c.Archive, kNoFile);
  FileHandle again = OpenExisting(path.c_str(), kOpenReadDenyWrite);
  EXPECT_EQ(LastIoError(), 0);
  EXPECT_NE(again, kNoFile);
  CloseFile(again);
  LastIoError();
  int r = kDirEntry;
  size_t count = 1;
  while ((r = NextEntry(&c)) == kDirEntry) count++;
  EXPECT_EQ(r, kDirEnd);
  EXPECT_EQ(count, 70u);
}

// ---- ZIP64 ----

TEST_F(DirectoryTest, Zip64RecordsAndFields) {
  Header a = Zip64Header("big.bin", 0x123456789AULL, 0x100000001ULL, 0x200000000ULL);
  Header b;  // only the offset in the field, behind another block
  b.name = "b";
  b.compressedSize = 7;
  b.uncompressedSize = 9;
  b.offset = 0xFFFFFFFF;
  b.extra = std::string("\x55\x54\x01\x00\x00", 5) + Zip64Extra({0x300000000ULL});
  Header c;  // no markers: the field, though there, is not read
  c.name = "c";
  c.compressedSize = 5;
  c.uncompressedSize = 6;
  c.offset = 77;
  c.extra = Zip64Extra({1, 2, 3});
  Header d;  // a marker with no ZIP64 block: the 32-bit value stands
  d.name = "d";
  d.compressedSize = 0xFFFFFFFF;
  d.offset = 12;
  Header e;  // only the uncompressed size in the field
  e.name = "e";
  e.compressedSize = 3;
  e.uncompressedSize = 0xFFFFFFFF;
  e.offset = 13;
  e.extra = Zip64Extra({0x100000005ULL});
  const std::vector<Header> hs = {a, b, c, d, e};

  Zip64Tail withData;
  withData.extensible = Filler(30);
  for (const Zip64Tail& t : {Zip64Tail{}, withData}) {
    Walk w = RunBytes(Zip64Archive(hs, Filler(300), t));
    ASSERT_EQ(w.openResult, kDirEntry);
    EXPECT_EQ(w.endResult, kDirEnd);
    ASSERT_EQ(w.entries.size(), 5u);
    EXPECT_EQ(w.entries[0].uncompressedSize, 0x123456789AULL);
    EXPECT_EQ(w.entries[0].compressedSize, 0x100000001ULL);
    EXPECT_EQ(w.entries[0].offset, 0x200000000ULL);
    EXPECT_EQ(w.entries[1].compressedSize, 7u);
    EXPECT_EQ(w.entries[1].uncompressedSize, 9u);
    EXPECT_EQ(w.entries[1].offset, 0x300000000ULL);
    EXPECT_EQ(w.entries[2].offset, 77u);
    EXPECT_EQ(w.entries[2].compressedSize, 5u);
    EXPECT_EQ(w.entries[3].compressedSize, 0xFFFFFFFFu);
    EXPECT_EQ(w.entries[3].offset, 12u);
    EXPECT_EQ(w.entries[4].uncompressedSize, 0x100000005ULL);
    EXPECT_EQ(w.entries[4].compressedSize, 3u);
    EXPECT_EQ(w.entries[4].offset, 13u);
    // Which sizes the ZIP64 field gave: only those whose 32-bit field holds
    // the marker, and only when the field is there.
    const std::vector<std::pair<bool, bool>> fromZip64 = {{true, true}, {false, false}, {false, false},
                                                          {false, false}, {false, true}};
    for (size_t i = 0; i < fromZip64.size(); i++) {
      EXPECT_EQ(w.entries[i].compressedZip64, fromZip64[i].first) << w.entries[i].name;
      EXPECT_EQ(w.entries[i].uncompressedZip64, fromZip64[i].second) << w.entries[i].name;
    }
  }
  {
    // Markers without a locator: the classic start (0xFFFFFFFF) names no directory.
    std::string bytes = Zip64Archive(hs, Filler(300));
    bytes[bytes.size() - 42] = 'Q';  // the locator's signature
    EXPECT_EQ(RunBytes(bytes).openResult, kDirBadStructure);
  }
}

TEST_F(DirectoryTest, Zip64DamageIsAStructureError) {
  std::vector<Header> hs = {HeaderOfLength(60, 1), Zip64Header("z", 1, 1, 0)};
  const std::string prefix = Filler(300);
  const uint64_t dirSize = 60 + 46 + 1 + 28;
  struct Case { const char* what; Zip64Tail tail; };
  std::vector<Case> cases;
  auto add = [&](const char* what, auto change) {
    Zip64Tail t;
    change(t);
    cases.push_back({what, t});
  };
  add("locator past the file", [](Zip64Tail& t) { t.locatorTarget = 1ull << 40; });
  add("locator at the directory", [](Zip64Tail& t) { t.locatorTarget = 300; });
  add("locator too near itself", [&](Zip64Tail& t) { t.locatorTarget = 300 + dirSize + 10; });
  add("record size past the locator", [](Zip64Tail& t) { t.recordSizeDelta = 1; });
  add("record size below its fixed part", [](Zip64Tail& t) { t.recordSizeDelta = -1; });
  add("more entries than the size holds", [](Zip64Tail& t) { t.count = 3; });
  add("a count no directory holds", [](Zip64Tail& t) { t.count = ~0ull; });
  add("size larger than the record's position", [](Zip64Tail& t) { t.size = 1ull << 60; });
  for (const Case& c : cases) {
    Walk w = RunBytes(Zip64Archive(hs, prefix, c.tail));
    EXPECT_EQ(w.openResult, kDirBadStructure) << c.what;
    EXPECT_TRUE(w.closedAtEnd) << c.what;
  }
  // The field holds fewer values than the header's markers ask for.
  hs[1].extra = Zip64Extra({1, 1});
  Walk w = RunBytes(Zip64Archive(hs, prefix));
  ASSERT_EQ(w.openResult, kDirEntry);
  EXPECT_EQ(Names(w), std::vector<std::string>{"f00001"});
  EXPECT_EQ(w.endResult, kDirBadStructure);
  hs[1].extra = std::string("\x01\x00\x18\x00", 4) + Filler(10);  // a block past the field's end
  w = RunBytes(Zip64Archive(hs, prefix));
  EXPECT_EQ(w.entries.size(), 2u) << "a malformed field has no ZIP64 block: the markers stand";
}

// A stub in front moves the whole archive; its offsets were never adjusted.
TEST_F(DirectoryTest, StubInFrontShiftsEveryOffset) {
  std::vector<Header> hs = {HeaderOfLength(60, 1), HeaderOfLength(70, 2)};
  const std::string stub = Filler(1000);
  for (bool windowed : {false, true}) {
    if (windowed) hs = HeadersSumming(100000, 1000);
    SCOPED_TRACE(windowed ? "windowed" : "whole");
    Walk plain = RunBytes(Archive(hs, Filler(300)));
    Walk moved = RunBytes(stub + Archive(hs, Filler(300)));
    ASSERT_EQ(moved.openResult, kDirEntry);
    EXPECT_EQ(moved.endResult, kDirEnd);
    EXPECT_EQ(moved.keptOpen, windowed);
    ASSERT_EQ(moved.entries.size(), hs.size());
    for (size_t i = 0; i < hs.size(); i++) {
      EXPECT_EQ(plain.entries[i].offset, hs[i].offset);
      EXPECT_EQ(moved.entries[i].offset, hs[i].offset + stub.size());
    }
  }
  {
    // ZIP64: the record is not where the locator says, but right before it.
    std::vector<Header> zs = {Zip64Header("a", 5, 5, 0), Zip64Header("b", 6, 6, 0x100000000ULL)};
    Walk w = RunBytes(stub + Zip64Archive(zs, Filler(300)));
    ASSERT_EQ(w.openResult, kDirEntry);
    ASSERT_EQ(w.entries.size(), 2u);
    EXPECT_EQ(w.entries[0].offset, stub.size());
    EXPECT_EQ(w.entries[1].offset, 0x100000000ULL + stub.size());
    EXPECT_EQ(w.endResult, kDirEnd);
  }
  {
    // Offsets that are right see no shift, whatever stands in front.
    Header h = HeaderOfLength(60, 3);
    Walk w = RunBytes(Archive({h}, Filler(5000)));
    ASSERT_EQ(w.entries.size(), 1u);
    EXPECT_EQ(w.entries[0].offset, h.offset);
  }
  {
    // Neither place holds a header, and the record says there are entries.
    std::string bytes = stub + Archive(hs, Filler(300));
    bytes[stub.size() + 300 + 3] = 0x03;
    EXPECT_EQ(RunBytes(bytes).openResult, kDirBadStructure);
  }
}

// A directory beyond 4 GiB in a sparse file, long enough for windowed mode:
// its 64-bit start is seeked to and refilled from like any other.
TEST_F(DirectoryTest, WindowedDirectoryBeyondFourGiB) {
  const uint64_t start = (5ull << 30) + 123;
  std::vector<Header> hs = HeadersSumming(150000, 1000);
  for (size_t i = 0; i < hs.size(); i++) {
    hs[i].offset = 0xFFFFFFFF;
    hs[i].extra = Zip64Extra({(4ull << 30) + i});
    hs[i].comment.resize(hs[i].comment.size() - 12);
  }
  std::string dir;
  for (const Header& h : hs) dir += CentralHeader(h);
  ASSERT_EQ(dir.size(), 150000u);
  Zip64Tail t;
  t.start = start;
  t.size = dir.size();
  t.count = hs.size();
  t.recordAt = start + dir.size();
  std::string path = (dir_ / "sparse.zip").string();
  {
    std::ofstream f(path, std::ios::binary);
    f.seekp(static_cast<std::streamoff>(start));
    std::string tail = dir + Zip64End(t);
    f.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    ASSERT_TRUE(f.good()) << "no room for a sparse file here";
  }
  Walk w = Run(path);
  ASSERT_EQ(w.openResult, kDirEntry);
  EXPECT_TRUE(w.keptOpen);
  EXPECT_EQ(w.endResult, kDirEnd);
  ASSERT_EQ(w.entries.size(), hs.size());
  for (size_t i = 0; i < hs.size(); i++) EXPECT_EQ(w.entries[i].offset, (4ull << 30) + i) << i;
  std::filesystem::remove(path);
}

}  // namespace
