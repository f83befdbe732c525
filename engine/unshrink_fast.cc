// unshrink_fast.cc -- the shrink (method 1) decoder's fast loop: the same
// tables, results and output bytes as the careful loop and PartialClear,
// with strings copied rather than walked.
//
// While FastDecoding is on, all output is first written to a history of its
// own (module storage beside the Window), and a table tells for each code
// where its string was last written and how long it is, so decoding a code
// is one copy. Invariant: an entry of nonzero length holds exactly the
// string that the careful walk of its code gives now. The Window's tables
// change only where a free code is defined (a walk that meets a free code
// in a chain stops, unless it is the free head, which it reads as the
// string this turn defines there) and in partial clearing, which drops the
// entries of the codes it frees, and all entries when codes in use lie above
// its range (their references do not keep codes alive, so their chains may
// break).
// A code without an entry is walked as WriteString does and then recorded.
#include <array>
#include <cstring>
#include <new>

#include "engine/bits_fast.h"
#include "engine/copy_fast.h"
#include "engine/streams.h"
#include "engine/unshrink.h"



namespace {

constexpr uint32_t kHistorySize = 1u << 18;
constexpr uint32_t kHistoryStart = 256;  // below it, byte b stands at offset b
constexpr uint32_t kOffsetBits = 18;
constexpr uint32_t kOffsetMask = (1u << kOffsetBits) - 1;
static_assert(kHistorySize <= (1u << kOffsetBits), "offsets fit their field");
// A walk writes the first byte and at most 8193 pushed ones; a recorded
// string is no longer, as its chain holds distinct codes.
constexpr uint32_t kLongestString = kUnshrinkStackTop + 2;
static_assert(kLongestString < (1u << (32 - kOffsetBits)), "lengths fit their field");
constexpr uint32_t kCopyChunk = kCopyChunks16Slop + 1;  // room for a copy's slop past a string
// Past this end, after a flush, the history slides down, keeping its last
// kHistoryKeep bytes: until the next flush fewer than 767 bytes and one
// string (with a copy's overshoot) are added.
constexpr uint32_t kSlideAt = kHistorySize - kUnshrinkOutSize - kLongestString - kCopyChunk;
constexpr uint32_t kHistoryKeep = 1u << 17;
static_assert(kHistoryKeep >= kUnshrinkOutSize + kLongestString, "the keep holds the pending bytes");
static_assert(kHistoryStart + kHistoryKeep < kSlideAt, "a slide makes room");

// The fast path's tables, in one object so that one base register reaches
// them all.
struct FastTables {
  // Per code: offset | length << kOffsetBits of its string in `history`;
  // length 0 = unknown.
  uint32_t strings[kShrinkLastCode + 1];
  // The free list in order from UnshrinkFreeHead (at order[u.cursors.order])
  // to its end mark, 8193, or -1 when a partial clearing freed nothing: the
  // next code to define is known without a load from the code defined last.
  int16_t order[kShrinkCodeCount + 1];
  // Codes freed by a partial clearing, in order, and the former list's
  // head; stores run up to 7 entries past them.
  int16_t freed[kShrinkCodeCount + 8];
  alignas(64) uint8_t history[kHistorySize];
};

// The history's cursors between calls, while FastDecoding is on: output
// written up to `end`, of which the 767 bytes before `flushAt` are flushed
// when it is reached (fewer are waiting). `nextEntry` is the entry of the
// code that the last string written and one more byte make: its offset is
// always the last string's (which starts with the first byte that the careful
// loop keeps), its length 0 when that string is not known to be its code's
// string now.
struct HistoryCursors {
  uint32_t end;
  uint32_t flushAt;
  uint32_t nextEntry;
  uint32_t order;  // index in u.fast.order of UnshrinkFreeHead
};

}  // namespace

// An engine's fast-loop state: taken at the first shrunk entry, kept.
struct UnshrinkTables {
  FastTables fast;
  HistoryCursors cursors;
  uint32_t orderEnd;  // index of the end mark in fast.order
};

namespace {


inline uint32_t StringEntry(uint32_t offset, uint32_t length) {
  return offset | length << kOffsetBits;
}

void HistoryBegin(Engine& e, int firstCode) {
  if (e.Unshrink == nullptr) e.Unshrink = new (AllocBlock(sizeof(UnshrinkTables))) UnshrinkTables;
  UnshrinkTables& u = *e.Unshrink;
  for (uint32_t b = 0; b < 256; b++) {
    u.fast.history[b] = static_cast<uint8_t>(b);
    u.fast.strings[b] = StringEntry(b, 1);
  }
  std::memset(u.fast.strings + kShrinkControlCode, 0, sizeof(uint32_t) * (kShrinkLastCode + 1 - kShrinkControlCode));
  u.fast.history[kHistoryStart] = static_cast<uint8_t>(firstCode & 0xFF);
  // A first code above 255 is taken as a byte, but a code defined from it
  // walks through that code itself.
  const uint32_t next = StringEntry(kHistoryStart, firstCode < kShrinkControlCode ? 2 : 0);
  u.cursors = {kHistoryStart + 1, kHistoryStart + kUnshrinkOutSize, next, 0};
  for (int i = 0; i < kShrinkCodeCount; i++) u.fast.order[i] = static_cast<int16_t>(kShrinkFirstCode + i);
  u.fast.order[kShrinkCodeCount] = kShrinkEndOfList;
  u.orderEnd = kShrinkCodeCount;
}

void HistoryLeave(Engine& e) {
  const UnshrinkTables& u = *e.Unshrink;
  const uint32_t outStart = u.cursors.flushAt - kUnshrinkOutSize;
  const uint32_t count = u.cursors.end - outStart;
  std::memcpy(UnshrinkOutBuffer(e), u.fast.history + outStart, count);
  e.UnshrinkOutCount = static_cast<uint16_t>(count);
}

// Moves the history's last kHistoryKeep bytes down to kHistoryStart and
// drops the strings that began before them. Gives the distance moved.
[[gnu::noinline]] uint32_t SlideHistory(UnshrinkTables& u, uint32_t end) {
  const uint32_t keepFrom = end - kHistoryKeep;
  const uint32_t shift = keepFrom - kHistoryStart;
  std::memmove(u.fast.history + kHistoryStart, u.fast.history + keepFrom, kHistoryKeep);
  for (int code = kShrinkFirstCode; code <= kShrinkLastCode; code++) {
    const uint32_t entry = u.fast.strings[code];
    u.fast.strings[code] = (entry & kOffsetMask) >= keepFrom ? entry - shift : 0;
  }
  return shift;
}

struct FlushResult {
  bool ok;
  uint32_t flushAt;  // before the slide
  uint32_t shift;    // the slide's distance, 0 when the history stayed
};

// Flushes 767 bytes for each time `end` reached flushAt, as UnshrinkPutByte
// does, then slides the history when its end is near.
[[gnu::noinline]] FlushResult FlushHistory(Engine& e, UnshrinkTables& u, uint32_t flushAt, uint32_t end) {
  while (end >= flushAt) {
    std::memcpy(UnshrinkOutBuffer(e), u.fast.history + flushAt - kUnshrinkOutSize, kUnshrinkOutSize);
    e.UnshrinkOutCount = kUnshrinkOutSize;
    const bool ok = UnshrinkFlush(e);
    e.UnshrinkOutCount = 0;
    if (!ok) return {false, flushAt, 0};
    flushAt += kUnshrinkOutSize;
  }
  return {true, flushAt, end > kSlideAt ? SlideHistory(u, end) : 0};
}

struct WalkResult {
  int result;       // 0 or 4
  uint32_t length;  // bytes written at the history's end
  uint8_t first;    // the string's first byte
  bool known;       // the bytes are the string the walk of the code gives now
};

// WriteString into the history: the same walk (UnshrinkWalk), written at
// the history's end. A code walked while in use gets its entry; one that
// runs through the free head keeps the string walked here, as the head is
// defined as exactly that string this turn.
[[gnu::noinline]] WalkResult WalkString(Engine& e, UnshrinkTables& u, int code, int previous, uint8_t first, int head,
                                         uint32_t end) {
  const bool free = UnshrinkPrefix(e, code) < 0;
  int pos;
  uint8_t walked = first;
  if (UnshrinkWalk(e, code, previous, head, pos, walked) != kExtractOk) return {kExtractBadData, 0, first, false};
  const uint32_t length = static_cast<uint32_t>(kUnshrinkStackTop - pos) + 1;
  u.fast.history[end] = walked;
  std::memcpy(u.fast.history + end + 1, UnshrinkStack(e) + pos + 1, length - 1);
  if (!free) {
    u.fast.strings[code] = StringEntry(end, length);
    return {kExtractOk, length, walked, true};
  }
  // A free code is its string only once the head it is becomes defined.
  const bool defined = code == head;
  return {kExtractOk, length, walked, defined};
}

// The decoder's state in locals for the loops; Load and Store move it
// from and to the engine's record.
struct FastState {
  HistoryCursors h;
  int previous;
};

inline uint8_t LastFirstByte(const UnshrinkTables& u, const HistoryCursors& h) { return u.fast.history[h.nextEntry & kOffsetMask]; }

inline FastState FastStateLoad(const UnshrinkTables& u, int previous) { return FastState{u.cursors, previous}; }
inline void FastStateStore(Engine& e, UnshrinkTables& u, const FastState& st, int& previous, uint8_t& first) {
  u.cursors = st.h;
  previous = st.previous;
  first = LastFirstByte(u, st.h);
  e.UnshrinkFreeHead = u.fast.order[st.h.order];
}

// DecodeCode's answer for the control code, which its caller reads on.
constexpr int kControlTurn = -1;

// One code: its string written, its dictionary entry added. Gives 0, 2 or 4
// like the careful loop's turn, or kControlTurn for 256 (nothing done).
[[gnu::always_inline]] inline int DecodeCode(Engine& e, UnshrinkTables& u, FastState& st, uint8_t* window, int code) {
  const uint32_t entry = u.fast.strings[code];
  uint32_t length = entry >> kOffsetBits;
  uint32_t nextEntry;
  uint8_t first;
  if (length != 0) {
    const uint8_t* src = u.fast.history + (entry & kOffsetMask);
    uint8_t* dst = u.fast.history + st.h.end;
    // The string lies wholly before `dst`: a chunk may read bytes that this
    // copy stored, but only past the string's end.
    first = src[0];
    CopyChunks16(dst, src, length);
    nextEntry = StringEntry(st.h.end, length + 1);
  } else {
    if (code == kShrinkControlCode) return kControlTurn;  // its entry is always 0
    const WalkResult walk =
        WalkString(e, u, code, st.previous, LastFirstByte(u, st.h), u.fast.order[st.h.order], st.h.end);
    if (walk.result != kExtractOk) return walk.result;
    length = walk.length;
    first = walk.first;
    nextEntry = StringEntry(st.h.end, walk.known ? length + 1 : 0);
  }

  st.h.end += length;
  if (st.h.end >= st.h.flushAt) {
    // A failed flush ends the turn before its definition, as in the careful loop.
    const FlushResult flush = FlushHistory(e, u, st.h.flushAt, st.h.end);
    if (!flush.ok) {
      st.h.flushAt = st.h.end + kUnshrinkOutSize;  // the careful loop's count is 0 after a failed flush
      return kExtractWriteError;
    }
    st.h.end -= flush.shift;
    st.h.flushAt = flush.flushAt - flush.shift;
    // Both strings lie in the bytes kept.
    st.h.nextEntry -= flush.shift;
    nextEntry -= flush.shift;
  }

  const int defined = u.fast.order[st.h.order];
  if (static_cast<unsigned>(defined - kShrinkFirstCode) < static_cast<unsigned>(kShrinkCodeCount)) {
    st.h.order++;  // the link in the entry of `defined`, which the careful loop follows
    const int16_t prefix = static_cast<int16_t>(st.previous);
    std::memcpy(window + kUnshrinkPrefixOffset + 2 * (defined - kShrinkFirstCode), &prefix, 2);
    window[kUnshrinkSuffixOffset + (defined - kShrinkFirstCode)] = first;
    // The new code is the previous string and this string's first byte,
    // which follow each other in the history.
    u.fast.strings[defined] = st.h.nextEntry;
  }
  st.h.nextEntry = nextEntry;
  st.previous = code;
  return kExtractOk;
}


// PartialClear in straight passes. Every code 257..last is in use, so its
// entry is its prefix, 0..8191, and carries no marks. The first pass marks
// each prefix in a byte array laid over the decode stack (empty between
// codes; one byte for every value 0..8192, of which only 257..last count).
// The second lists the unmarked codes, the freed ones, and drops their
// recorded strings; the third links them.
// For each 8-bit mask, the positions of its set bits, lowest first, and
// their number (a table: without a popcount instruction std::popcount is a
// library call).
struct BitPositions {
  std::array<std::array<uint16_t, 8>, 256> at;
  std::array<uint8_t, 256> count;
};
constexpr BitPositions kBitPositions = [] {
  BitPositions t{};
  for (int m = 0; m < 256; m++) {
    int n = 0;
    for (int b = 0; b < 8; b++) {
      if ((m >> b) & 1) t.at[m][n++] = static_cast<uint16_t>(b);
    }
    t.count[m] = static_cast<uint8_t>(n);
  }
  return t;
}();

// Gives the new u.cursors.order, 0: u.fast.order is rebuilt from the list's
// head at index `order`.
uint32_t PartialClearFast(Engine& e, UnshrinkTables& u, uint32_t order) {
  const int last = u.fast.order[order] - 1;
  if (last < kShrinkFirstCode) {
    u.fast.order[0] = -1;
    u.orderEnd = 0;
    e.UnshrinkFreeHead = -1;
    return 0;
  }
  uint8_t* const window = e.Window;
  uint8_t* const prefix = window + kUnshrinkPrefixOffset;  // entry of code c at 2 (c - 257)
  uint8_t* const marks = window + kUnshrinkStackOffset;    // mark of value v at v
  const uint32_t codes = static_cast<uint32_t>(last - kShrinkFirstCode + 1);
  uint32_t* const strings = u.fast.strings + kShrinkFirstCode;
  // Codes in use above the range can keep strings on codes freed here.
  bool usedAbove = false;
  for (uint32_t i = codes; i < kShrinkCodeCount; i++) {
    int16_t link;
    std::memcpy(&link, prefix + 2 * i, 2);
    usedAbove |= link >= 0;
  }
  if (usedAbove) std::memset(strings, 0, sizeof(uint32_t) * kShrinkCodeCount);

  std::memset(marks, 0, kUnshrinkStackTop + 1);
  for (uint32_t i = 0; i < codes; i++) {
    uint16_t link;
    std::memcpy(&link, prefix + 2 * i, 2);
    marks[link] = 1;
  }
  const uint8_t* const used = marks + kShrinkFirstCode;
  for (uint32_t i = 0; i < codes; i++) strings[i] &= 0u - used[i];
  // Eight codes at a time: their freed flags as the bits of freedBits, whose
  // positions the table lists, lowest first. A group may read marks past
  // `last` (within the Window) but keeps only the bits of codes up to it.
  int16_t* const list = u.fast.freed;
  uint32_t freed = 0;
  for (uint32_t i = 0; i < codes; i += 8) {
    const uint64_t marks8 = FastLoad64(used + i);  // mark of code 257 + i + j in byte j
    uint32_t freedBits = static_cast<uint32_t>(((~marks8 & 0x0101010101010101u) * 0x0102040810204080u) >> 56);
    if (codes - i < 8) freedBits &= (1u << (codes - i)) - 1;
    // Four 16-bit positions per word, each below 8 + 8192: no carries between them.
    const uint64_t base = uint64_t{i + kShrinkFirstCode} * 0x0001000100010001u;
    uint64_t low, high;
    std::memcpy(&low, &kBitPositions.at[freedBits][0], 8);
    std::memcpy(&high, &kBitPositions.at[freedBits][4], 8);
    low += base;
    high += base;
    std::memcpy(list + freed, &low, 8);
    std::memcpy(list + freed + 4, &high, 8);
    freed += kBitPositions.count[freedBits];
  }
  if (freed == 0) {
    u.fast.order[0] = -1;
    u.orderEnd = 0;
    e.UnshrinkFreeHead = -1;
    return 0;
  }
  // The freed codes go ahead of the former list, which began at last + 1.
  list[freed] = static_cast<int16_t>(last + 1);
  for (uint32_t k = 0; k < freed; k++) {
    const int16_t link = static_cast<int16_t>(-list[k + 1]);
    std::memcpy(prefix + 2 * (list[k] - kShrinkFirstCode), &link, 2);
  }
  // The former list, u.fast.order[order..end], follows the freed codes.
  const uint32_t rest = u.orderEnd - order + 1;
  std::memmove(u.fast.order + freed, u.fast.order + order, sizeof(int16_t) * rest);
  std::memcpy(u.fast.order, list, sizeof(int16_t) * freed);
  u.orderEnd = freed + rest - 1;
  e.UnshrinkFreeHead = u.fast.order[0];
  return 0;
}

// Fast loop entry condition: a code and the control code after a 256 take at
// most 2 x 13 = 26 bits, and the careful path reads exactly the bits it uses,
// so for one turn of the loop it loads at most 4 bytes past its InputPos. The
// reader holds at least 26 bits at the head of a turn, and with 4 valid bytes
// from its pos on the careful path would not refill: AbortRequested and
// InputExhausted cannot change, and the careful loop's tests of them are no-ops.
constexpr int kFastCodeBytes = 4;
constexpr uint32_t kFastTurnBits = 2 * kShrinkMaxCodeSize;
static_assert(kFastCodeBytes * 8 >= kFastTurnBits, "a code and its control code");
static_assert(kFastTurnBits <= 56, "a refill covers a turn");

// Runs codes while the input in hand allows no refill. Gives 0 to go on with
// the careful loop (or to end, when the budget is spent), else the careful
// loop's result at the same code: 2 or 4.
int UnshrinkFast(Engine& e, int& codeSize, int& previousCode, uint8_t& firstByte, int64_t& budget) {
  UnshrinkTables& u = *e.Unshrink;
  const int32_t posLimit = FastInputLimit(e, kFastCodeBytes);
  FastBits reader = FastBitsBegin(e);
  // One bound on the bits used stands for both tests of a turn's head: a
  // budget of a whole code at the largest size, and pos <= posLimit, as the
  // reader never holds more than 63 bits: 8 pos <= start + used + 63.
  const int64_t start = 8 * static_cast<int64_t>(FastPos(reader)) - reader.count;
  const int64_t byBudget = budget - kShrinkMaxCodeSize;
  const int64_t byInput = 8 * static_cast<int64_t>(posLimit) - 63 - start;
  const int64_t limit = byBudget < byInput ? byBudget : byInput;
  if (limit < 0) return kExtractOk;

  FastState st = FastStateLoad(u, previousCode);
  uint8_t* const window = e.Window;
  uint32_t size = static_cast<uint32_t>(codeSize);
  uint64_t mask = (uint64_t{1} << size) - 1;
  int64_t left = limit;  // limit less the bits used
  int result = kExtractOk;
  while (left >= 0) {
    if (reader.count < kFastTurnBits) FastRefill(reader);
    const int code = static_cast<int>(reader.buffer & mask);
    FastSkip(reader, size);
    left -= size;
    result = DecodeCode(e, u, st, window, code);
    if (result == kExtractOk) continue;
    if (result != kControlTurn) break;
    result = kExtractOk;
    const int control = static_cast<int>(reader.buffer & mask);
    FastSkip(reader, size);
    left -= size;
    if (control == 1) {
      if (++size > kShrinkMaxCodeSize) {
        result = kExtractBadData;
        break;
      }
      mask = (uint64_t{1} << size) - 1;
    } else if (control == 2) {
      st.h.order = PartialClearFast(e, u, st.h.order);
      st.h.nextEntry &= kOffsetMask;  // the previous code may be freed
    } else {
      result = kExtractBadData;
      break;
    }
  }

  const int64_t used = limit - left;
  budget -= used;
  codeSize = static_cast<int>(size);
  FastStateStore(e, u, st, previousCode, firstByte);
  FastSettleNeed(reader, static_cast<uint64_t>(used));
  FastBitsEnd(e, reader);
  return result;
}

}  // namespace

void UnshrinkFastBegin(Engine& e, int firstCode) { HistoryBegin(e, firstCode); }

void UnshrinkFastEnd(Engine& e) { HistoryLeave(e); }

int UnshrinkFastCodes(Engine& e, int& codeSize, int& previous, uint8_t& first, int64_t& budget) {
  return UnshrinkFast(e, codeSize, previous, first, budget);
}

int UnshrinkFastCode(Engine& e, int code, int& previous, uint8_t& first) {
  UnshrinkTables& u = *e.Unshrink;
  FastState st = FastStateLoad(u, previous);
  const int r = DecodeCode(e, u, st, e.Window, code);
  FastStateStore(e, u, st, previous, first);
  return r;
}

void UnshrinkFastPartialClear(Engine& e) {
  UnshrinkTables& u = *e.Unshrink;
  u.cursors.order = PartialClearFast(e, u, u.cursors.order);
  u.cursors.nextEntry &= kOffsetMask;  // the previous code may be freed
}

void UnshrinkFastReset(Engine& e) {
  if (e.Unshrink != nullptr) FreeBlock(e.Unshrink, sizeof(UnshrinkTables));
  e.Unshrink = nullptr;
}

