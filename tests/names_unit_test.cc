// names_unit_test -- the UTF-8 reading behind the 79-character cut and the
// entry line, at the edges RFC 3629 draws.
#include <gtest/gtest.h>

#include <string>

#include "directory/names.h"

namespace {

// One input and the answer expected for it. The bytes are a std::string so that a NUL or a cut-off
// sequence carries its own length.
struct SequenceCase {
  const char* label;
  std::string bytes;
  int length;          // 0: no sequence begins here
  uint32_t codePoint;  // when length > 0
};

TEST(Utf8Sequence, WellFormedAndNot) {
  // The NUL case is built with std::string(1, '\0') because the literal "\0" would convert to an
  // empty string. "\xC3" "A" is split because a hex escape takes every hex digit after it, and A
  // is one.
  const SequenceCase cases[] = {
      {"NUL", std::string(1, '\0'), 1, 0},
      {"last ASCII", "\x7F", 1, 0x7F},
      {"first of two", "\xC2\x80", 2, 0x80},
      {"C1 control U+009B", "\xC2\x9B", 2, 0x9B},
      {"last of two", "\xDF\xBF", 2, 0x7FF},
      {"first of three", "\xE0\xA0\x80", 3, 0x800},
      {"before the surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
      {"after the surrogates", "\xEE\x80\x80", 3, 0xE000},
      {"last of three", "\xEF\xBF\xBF", 3, 0xFFFF},
      {"first of four", "\xF0\x90\x80\x80", 4, 0x10000},
      {"last code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"only the first sequence counts", "\xC3\xA9\xC3\xA9", 2, 0xE9},
      {"lone continuation", "\x80", 0, 0},
      {"C0 lead (overlong of two)", "\xC0\xAF", 0, 0},
      {"C1 lead (overlong of two)", "\xC1\xBF", 0, 0},
      {"overlong of three", "\xE0\x9F\xBF", 0, 0},
      {"overlong of four", "\xF0\x8F\xBF\xBF", 0, 0},
      {"first surrogate", "\xED\xA0\x80", 0, 0},
      {"last surrogate", "\xED\xBF\xBF", 0, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"F5 lead", "\xF5\x80\x80\x80", 0, 0},
      {"FF", "\xFF", 0, 0},
      {"cut off after one of three", "\xE6", 0, 0},
      {"cut off after two of three", "\xE6\x97", 0, 0},
      {"ASCII where a continuation belongs", "\xC3" "A", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.label);
    // No expected code point equals this seed, so a call that returns the right length without
    // storing the code point fails at the second check.
    uint32_t cp = 0xDEADBEEF;
    EXPECT_EQ(Utf8Sequence(c.bytes.data(), c.bytes.size(), &cp), c.length);
    if (c.length > 0) {
      EXPECT_EQ(cp, c.codePoint);
    }
  }
}

TEST(CharactersPrefix, CountsSequencesAndStrayBytesAsOneEach) {
  // The last column is the byte length of the prefix holding that many characters. FF FE C3 A9 cut
  // at 3 characters gives 1 + 1 + 2 = 4 bytes. Asking for more characters than the name has gives
  // its whole length, as in "abc" at 10.
  struct {
    std::string name;
    size_t characters;
    size_t bytes;
  } cases[] = {
      {"abc", 2, 2},
      {"abc", 3, 3},
      {"abc", 10, 3},
      {"\xC3\xA9\xC3\xA9x", 1, 2},
      {"\xE6\x97\xA5\xE6\x9C\xAC", 1, 3},
      {"\xF0\x9F\x98\x80z", 1, 4},
      {"\xFF\xFE\xC3\xA9", 2, 2},
      {"\xFF\xFE\xC3\xA9", 3, 4},
      {"\xE6\x97" "a", 1, 1},  // a cut-off sequence: each byte alone
      {"\xE6\x97" "a", 2, 2},
      {"", 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + std::to_string(c.characters));
    EXPECT_EQ(CharactersPrefix(c.name, c.characters), c.bytes);
  }
}

TEST(Cp437, TheLowerHalfIsAsciiAndTheUpperHalfUtf8) {
  std::string out;
  const uint8_t text[] = {'A', 0x7F, 0x80, 0x9B, 0xB3, 0xE1, 0xFF};
  // The seven input bytes become 13: one each for 'A' and 0x7F, three for 0xB3 and two for each of
  // the other four.
  AppendCp437AsUtf8(text, sizeof text, &out);
  // Ç, ¢, │, ß, NO-BREAK SPACE, as CP437.TXT maps them.
  EXPECT_EQ(out, "A\x7F\xC3\x87\xC2\xA2\xE2\x94\x82\xC3\x9F\xC2\xA0");
}

}  // namespace
