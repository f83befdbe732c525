// overlaps.cc -- the taken ranges of the archive.
#include "console/overlaps.h"

#include <iterator>
#include <map>

namespace {

// Disjoint ranges, start to end. Ranges that touch are kept as one: the
// union answers every later question as the parts would, and an archive
// whose entries follow one another without a gap needs a single node.
std::map<uint64_t, uint64_t> g_taken;

}  // namespace

bool TakeRange(uint64_t start, uint64_t end, uint64_t* shared) {
  auto next = g_taken.upper_bound(start);  // the first range starting after `start`
  auto prev = next == g_taken.begin() ? g_taken.end() : std::prev(next);
  // prev starts at or before `start`; a shared start is a shared byte, as
  // every range holds its local header at least.
  if (prev != g_taken.end() && (prev->second > start || prev->first == start)) {
    if (shared != nullptr) *shared = start;
    return false;
  }
  if (next != g_taken.end() && next->first < end) {
    if (shared != nullptr) *shared = next->first;
    return false;
  }
  const bool joinsPrev = prev != g_taken.end() && prev->second == start;
  const bool joinsNext = next != g_taken.end() && next->first == end;
  if (joinsPrev && joinsNext) {
    prev->second = next->second;
    g_taken.erase(next);
  } else if (joinsPrev) {
    prev->second = end;
  } else if (joinsNext) {
    const uint64_t nextEnd = next->second;
    next = g_taken.erase(next);
    g_taken.emplace_hint(next, start, nextEnd);
  } else {
    g_taken.emplace_hint(next, start, end);
  }
  return true;
}

void ForgetRanges() { g_taken.clear(); }
