// overlaps_test.cc -- the taken ranges against a plain list of every range taken.
#include "console/overlaps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace {

// The rule as stated: a range is refused when it shares a byte with one
// taken before, or starts where one did; *shared is then the first byte it
// shares (a start shared is that byte).
struct PlainList {
  std::vector<std::pair<uint64_t, uint64_t>> taken;
  bool Take(uint64_t start, uint64_t end, uint64_t* shared) {
    bool refused = false;
    for (const auto& [s, e] : taken) {
      if (s == start || (start < e && s < end)) {
        const uint64_t first = s > start ? s : start;
        if (!refused || first < *shared) *shared = first;
        refused = true;
      }
    }
    if (refused) return false;
    taken.emplace_back(start, end);
    return true;
  }
};

TEST(TakenRanges, SmallCases) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::vector<bool> taken;
  };
  const std::vector<Case> cases = {
      {"touching on both sides", {{100, 200}, {300, 400}, {200, 300}}, {true, true, true}},
      {"inside the joined range", {{100, 200}, {200, 300}, {150, 250}}, {true, true, false}},
      {"same start", {{100, 200}, {100, 130}}, {true, false}},
      {"one byte into the next", {{100, 200}, {50, 101}}, {true, false}},
      {"one byte into the previous", {{100, 200}, {199, 260}}, {true, false}},
      {"covering an earlier range", {{100, 200}, {0, 1000}}, {true, false}},
      {"gap of one byte", {{100, 200}, {201, 300}, {200, 201}, {150, 151}}, {true, true, true, false}},
      {"to the end of the offsets", {{100, UINT64_MAX}, {UINT64_MAX - 1, UINT64_MAX}, {0, 100}},
       {true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForgetRanges();
    for (size_t i = 0; i < c.ranges.size(); i++)
      EXPECT_EQ(TakeRange(c.ranges[i].first, c.ranges[i].second), c.taken[i]) << i;
  }
  ForgetRanges();
  EXPECT_TRUE(TakeRange(150, 250)) << "forgotten ranges take no bytes";
  ForgetRanges();
}

// Random ranges on a small span, so that touching, nesting and shared starts
// are frequent; every answer, and the first byte a refused range shares,
// must be the plain list's.
TEST(TakenRanges, AgreeWithThePlainList) {
  std::mt19937_64 random(12);
  for (int round = 0; round < 200; round++) {
    ForgetRanges();
    PlainList plain;
    const uint64_t span = 40 + static_cast<uint64_t>(round) * 10;
    for (int i = 0; i < 300; i++) {
      const uint64_t start = random() % span;
      const uint64_t length = 1 + random() % (round % 2 == 0 ? 4 : 40);
      uint64_t shared = UINT64_MAX, plainShared = UINT64_MAX;
      const bool taken = TakeRange(start, start + length, &shared);
      ASSERT_EQ(taken, plain.Take(start, start + length, &plainShared))
          << "round " << round << " range " << start << "+" << length;
      // The first shared byte names the range that took it: the console finds its entry by it.
      if (!taken) {
        ASSERT_EQ(shared, plainShared) << "round " << round << " range " << start << "+" << length;
      }
    }
  }
  ForgetRanges();
}

}  // namespace
