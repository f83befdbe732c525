// unix_fields_test.cc -- the Unix mode of the external attributes and the
// exact times of the UT, NTFS, old Info-ZIP Unix and PKWARE Unix extra
// blocks, on fields built byte by byte.
#include "directory/unix_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Builds zip extra fields as byte strings, runs the modification-time parsers over them, and
// checks the Unix mode taken from external attributes. Le writes the numbers, Block wraps a
// payload in a tag and a length, and UtData, Times and NtfsData make the payloads. Time hands the
// finished field to a parser. Each time test walks a table, comparing the known flag first and the
// time only where one is expected. The tests share no mutable state, so they can run in any order.
std::string Le(uint64_t v, int bytes) {
  std::string out;
  // Lowest byte first: Le(0x5455, 2) gives 0x55 0x54, the letters "UT". At most 8 bytes may be
  // asked for, since shifting a 64-bit value by 64 is undefined.
  for (int i = 0; i < bytes; i++) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// A size of 0 or more replaces the declared length but leaves the data alone, so a block can claim
// more than it holds: UtData(1, {9}) is 5 bytes, and passing 9 declares 4 that are not there.
std::string Block(uint16_t tag, const std::string& data, int size = -1) {
  return Le(tag, 2) + Le(size < 0 ? data.size() : static_cast<uint64_t>(size), 2) + data;
}

// UT data: flags, then a 32-bit time per flag bit.
std::string UtData(uint8_t flags, std::vector<uint32_t> times) {
  // The flags are not checked against the number of times, which lets UtData(7, {42}) announce
  // three times and carry one.
  std::string out(1, static_cast<char>(flags));
  for (uint32_t t : times) out += Le(t, 4);
  return out;
}

// The first 32-bit times of the old Info-ZIP Unix and the PKWARE Unix blocks.
std::string Times(uint32_t atime, uint32_t mtime) { return Le(atime, 4) + Le(mtime, 4); }

// This is 11644473600 seconds of 10000000 ticks, hence the expected -11644473600 for tick 0.
constexpr uint64_t kTicks1970 = 116444736000000000ull;  // 100-ns ticks from 1601 to 1970

std::string NtfsData(uint64_t mtimeTicks, int attributeSize = 24, uint16_t tag = 1) {
  // The second and third times lie 100 and 200 ns after the first, so a parser that picks the
  // wrong one fails on the nanoseconds.
  std::string attr = Le(mtimeTicks, 8) + Le(mtimeTicks + 1, 8) + Le(mtimeTicks + 2, 8);
  // Cuts or zero-pads the attribute, and the length written below follows it: 16 keeps just two of
  // the three times, 32 adds 8 zero bytes.
  attr.resize(static_cast<size_t>(attributeSize), '\0');
  // The four leading zero bytes belong to the block, not to the attribute, so a second attribute
  // is chained on with substr(4).
  return Le(0, 4) + Le(tag, 2) + Le(static_cast<uint64_t>(attributeSize), 2) + attr;
}

// Takes the parser as a pointer so that one helper serves all four formats.
FileTime Time(FileTime (*parse)(const uint8_t*, size_t), const std::string& field) {
  return parse(reinterpret_cast<const uint8_t*>(field.data()), field.size());
}

struct TimeCase {
  const char* what;
  std::string field;
  bool known;
  // Signed and 64 bits wide, because the expectations run from -11644473600 to 4294967295.
  int64_t seconds;
  uint32_t nanos;
};

TEST(UnixFields, ExtendedTimestamp) {
  const std::vector<TimeCase> cases = {
      {"mtime only (central form)", Block(0x5455, UtData(1, {1700000001})), true, 1700000001, 0},
      {"mtime, atime, ctime (local form)", Block(0x5455, UtData(7, {5, 6, 7})), true, 5, 0},
      {"central copy: flags for three, one time", Block(0x5455, UtData(7, {42})), true, 42, 0},
      // 32 bits without a sign: the top bit set is after 2038, never before 1970.
      {"2039-01-01", Block(0x5455, UtData(1, {0x81C94B01u})), true, 2177452801ll, 0},
      {"2105-01-01", Block(0x5455, UtData(1, {4260211200u})), true, 4260211200ll, 0},
      {"the last second of 2106-02-07", Block(0x5455, UtData(1, {0xFFFFFFFFu})), true, 4294967295ll, 0},
      {"after another block", Block(0x7875, "abc") + Block(0x5455, UtData(1, {9})), true, 9, 0},
      {"no mtime bit", Block(0x5455, UtData(2, {9})), false, 0, 0},
      {"size 3", Block(0x5455, UtData(1, {9}).substr(0, 3)), false, 0, 0},
      {"flags only", Block(0x5455, UtData(1, {})), false, 0, 0},
      {"size past the field", Block(0x5455, UtData(1, {9}), 9), false, 0, 0},
      {"after a block past the field", Block(0x7875, "abc", 200) + Block(0x5455, UtData(1, {9})), false, 0, 0},
      {"a UX block is not UT", Block(0x5855, Le(1, 4) + Le(2, 4)), false, 0, 0},
      {"empty field", "", false, 0, 0},
      {"three stray bytes", "UT\x05", false, 0, 0},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.what);
    FileTime t = Time(UtModTime, c.field);
    EXPECT_EQ(t.known, c.known);
    // Rows that expect no time hold zeros as fillers, which are not compared.
    if (c.known) {
      EXPECT_EQ(t.seconds, c.seconds);
      EXPECT_EQ(t.nanos, 0u);
    }
  }
}

TEST(UnixFields, NtfsTimes) {
  // The last term is 1234567 ticks of 100 ns, expected back as 123456700 ns.
  const uint64_t t = kTicks1970 + 1300000003ull * 10000000 + 1234567;
  const std::vector<TimeCase> cases = {
      {"tag 1", Block(0x000A, NtfsData(t)), true, 1300000003, 123456700},
      {"the epoch", Block(0x000A, NtfsData(kTicks1970)), true, 0, 0},
      {"1601 itself", Block(0x000A, NtfsData(0)), true, -11644473600ll, 0},
      {"after another attribute", Block(0x000A, Le(0, 4) + Le(2, 2) + Le(3, 2) + "xyz" +
                                                  NtfsData(t).substr(4)), true, 1300000003, 123456700},
      {"attribute longer than 24", Block(0x000A, NtfsData(t, 32)), true, 1300000003, 123456700},
      {"attribute shorter than 24", Block(0x000A, NtfsData(t, 16)), false, 0, 0},
      {"attribute past the block", Block(0x000A, NtfsData(t).substr(0, 20)), false, 0, 0},
      {"only other tags", Block(0x000A, NtfsData(t, 24, 2)), false, 0, 0},
      {"reserved bytes only", Block(0x000A, Le(0, 4)), false, 0, 0},
      {"block past the field", Block(0x000A, NtfsData(t), 60), false, 0, 0},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.what);
    FileTime got = Time(NtfsModTime, c.field);
    EXPECT_EQ(got.known, c.known);
    if (c.known) {
      EXPECT_EQ(got.seconds, c.seconds);
      EXPECT_EQ(got.nanos, c.nanos);
    }
  }
}

// Both formats begin with access time, then modification time, so only the tag tells them apart;
// rows with the other format's tag must give no time.
TEST(UnixFields, OldInfoZipAndPkwareUnixTimes) {
  struct Case {
    const char* what;
    FileTime (*parse)(const uint8_t*, size_t);
    std::string field;
    bool known;
    int64_t seconds;
  };
  // Four bytes that follow the two times, making 12 in all.
  const std::string ids = Le(1000, 2) + Le(100, 2);
  const std::vector<Case> cases = {
      {"UX, local form with uid and gid", UxModTime, Block(0x5855, Times(5, 1509509517) + ids), true, 1509509517},
      {"UX, central form", UxModTime, Block(0x5855, Times(5, 1509509517)), true, 1509509517},
      {"UX after 2038", UxModTime, Block(0x5855, Times(5, 0xFFFFFFFFu)), true, 4294967295ll},
      {"UX after another block", UxModTime, Block(0x5455, UtData(1, {9})) + Block(0x5855, Times(1, 2)), true, 2},
      {"UX of 7 bytes", UxModTime, Block(0x5855, Times(5, 6).substr(0, 7)), false, 0},
      {"UX past the field", UxModTime, Block(0x5855, Times(5, 6), 12), false, 0},
      {"a UT block is not UX", UxModTime, Block(0x5455, Times(5, 6)), false, 0},
      {"a PKWARE block is not UX", UxModTime, Block(0x000D, Times(5, 6) + ids), false, 0},
      {"PKWARE with uid and gid", PkwareModTime, Block(0x000D, Times(5, 1300000003) + ids), true, 1300000003},
      {"PKWARE with a link's text", PkwareModTime, Block(0x000D, Times(5, 77) + ids + "target"), true, 77},
      {"PKWARE after 2038", PkwareModTime, Block(0x000D, Times(5, 0x81C94B01u) + ids), true, 2177452801ll},
      {"PKWARE after another block", PkwareModTime, Block(0x7875, "abc") + Block(0x000D, Times(1, 3) + ids), true, 3},
      {"PKWARE of 7 bytes", PkwareModTime, Block(0x000D, Times(5, 6).substr(0, 7)), false, 0},
      {"PKWARE past the field", PkwareModTime, Block(0x000D, Times(5, 6) + ids, 20), false, 0},
      {"a UX block is not PKWARE", PkwareModTime, Block(0x5855, Times(5, 6) + ids), false, 0},
      {"empty field", PkwareModTime, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileTime t = Time(c.parse, c.field);
    EXPECT_EQ(t.known, c.known);
    if (c.known) {
      EXPECT_EQ(t.seconds, c.seconds);
      EXPECT_EQ(t.nanos, 0u);
    }
  }
}

TEST(UnixFields, ModeOnlyFromAUnixHost) {
  // The mode sits in the upper 16 bits: 0100755 is 0x81ED, giving 0x81ED0000. The u suffix
  // matters, as that value does not fit in a signed 32-bit int.
  const uint32_t exec = 0100755u << 16;
  // The low bits set here must not leak into the mode.
  EXPECT_EQ(UnixModeOf(3, exec | 0x20), 0100755u);
  EXPECT_EQ(UnixModeOf(3, 0120777u << 16), 0120777u);
  EXPECT_EQ(UnixModeOf(3, 0x10), 0u);  // a Unix writer that left the mode out
  for (uint8_t host : {0, 6, 7, 10, 11, 14, 19}) {
    SCOPED_TRACE(host);
    // The attributes are the ones that gave a mode for host 3, so the zero comes from the host
    // number alone.
    EXPECT_EQ(UnixModeOf(host, exec), 0u);
  }
}

}  // namespace
