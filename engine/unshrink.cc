// unshrink.cc -- the shrink (method 1) decoder, its output buffer and partial clearing.
//
// Dynamic LZW: codes 0..255 are bytes, 256 introduces a control code (1: one
// more bit per code, 2: partial clearing), 257..8192 are dictionary codes
// given out from a free list. Every table lives in the Window; strings are
// built backwards on a stack and written through a 767-byte buffer.
#include "engine/unshrink.h"

#include <array>
#include <cstring>

#include "engine/bits_fast.h"
#include "engine/extract.h"
#include "engine/streams.h"

int16_t UnshrinkFreeHead = kShrinkFirstCode;
uint16_t UnshrinkOutCount = 0;

static_assert(kUnshrinkPrefixOffset + 2 * kShrinkCodeCount == kUnshrinkSuffixOffset);
static_assert(kUnshrinkSuffixOffset + kShrinkCodeCount == kUnshrinkStackOffset);
static_assert(kUnshrinkStackOffset + kUnshrinkStackTop + 1 == kUnshrinkOutOffset);
static_assert(kUnshrinkOutOffset + kUnshrinkOutSize == kWindowSize);

namespace {

constexpr int kControlCode = 256;
constexpr int kMinCodeSize = 9;
constexpr int kMaxCodeSize = 13;
constexpr int16_t kUnreferenced = static_cast<int16_t>(0x8000);  // PartialClear's mark

// Table access for dictionary codes 257..8192 only; callers check the range.
// memcpy keeps the 16-bit entries free of alignment and aliasing concerns.
inline int16_t Prefix(int code) {
  int16_t v;
  std::memcpy(&v, Window + kUnshrinkPrefixOffset + 2 * (code - kShrinkFirstCode), 2);
  return v;
}
inline void SetPrefix(int code, int16_t v) {
  std::memcpy(Window + kUnshrinkPrefixOffset + 2 * (code - kShrinkFirstCode), &v, 2);
}
inline uint8_t& Suffix(int code) { return Window[kUnshrinkSuffixOffset + (code - kShrinkFirstCode)]; }
inline uint8_t* Stack() { return Window + kUnshrinkStackOffset; }
inline uint8_t* OutBuf() { return Window + kUnshrinkOutOffset; }

inline int ReadCode(int size) {
  NeedBits(size);
  int code = static_cast<int>(BitBuffer & MaskBits[size]);
  DumpBits(size);
  return code;
}

// Writes the string of dictionary code `code` (above 256) and sets `first` to
// its first byte. A code still free is the string of `previous` followed by
// that string's first byte (the encoder sent the code it was about to define).
// Inside the chain the same holds for the free head, the code this turn
// defines as exactly that string (after a partial clearing a code in use may
// extend it); any other free code there is bad data (4), as are a value
// outside 0..8192 and a walk that would push more than the stack's 8193
// positions (how a looping chain ends, also one through the free head): every
// step pushes, so the stack bound ends every walk within 8193 steps.
int WriteString(int code, int previous, uint8_t& first) {
  uint8_t* stack = Stack();
  int pos = kUnshrinkStackTop;  // a push stores at pos, then lowers it
  int cur = code;
  if (Prefix(cur) < 0) {
    stack[pos--] = first;
    cur = previous;
  }
  while (cur > kControlCode) {
    if (cur > kShrinkLastCode) return kExtractBadData;
    if (pos < 0) return kExtractBadData;  // longer than any valid string: a loop
    int16_t p = Prefix(cur);
    if (p >= 0) {
      stack[pos--] = Suffix(cur);
      cur = p;
    } else if (cur == UnshrinkFreeHead) {
      stack[pos--] = first;
      cur = previous;
    } else {
      return kExtractBadData;  // a free code inside a chain that this turn does not define
    }
  }
  first = static_cast<uint8_t>(cur & 0xFF);
  if (!UnshrinkPutByte(first)) return kExtractWriteError;
  for (int i = pos + 1; i <= kUnshrinkStackTop; i++) {
    if (!UnshrinkPutByte(stack[i])) return kExtractWriteError;
  }
  return kExtractOk;
}

}  // namespace

bool UnshrinkFlush() {
  size_t written = WriteBlock(OutputFile, OutBuf(), UnshrinkOutCount);
  bool ok = written == UnshrinkOutCount;
  if (LastIoError() != 0) ok = false;
  Crc32Update(OutBuf(), UnshrinkOutCount);
  return ok;
}

bool UnshrinkPutByte(uint8_t b) {
  OutBuf()[UnshrinkOutCount++] = b;
  if (UnshrinkOutCount < kUnshrinkOutSize) return true;
  bool ok = UnshrinkFlush();
  UnshrinkOutCount = 0;
  return ok;
}

// Only codes 257..last (all in use: every code below the head is) take part,
// both as candidates and as references. A code referred to from there but
// lying above `last` is left alone: marking or unmarking it would turn a free
// entry (negative link) into a bogus prefix and break the free list.
void PartialClear() {
  const int last = UnshrinkFreeHead - 1;  // head -1 gives -2: nothing takes part
  for (int c = kShrinkFirstCode; c <= last; c++) {
    SetPrefix(c, static_cast<int16_t>(Prefix(c) | kUnreferenced));
  }
  for (int c = kShrinkFirstCode; c <= last; c++) {
    int p = Prefix(c) & 0x7FFF;
    if (p > kControlCode && p <= last) SetPrefix(p, static_cast<int16_t>(Prefix(p) & 0x7FFF));
  }
  int16_t head = -1;
  int lastFreed = 0;
  for (int c = kShrinkFirstCode; c <= last; c++) {
    if ((Prefix(c) & static_cast<int16_t>(0xC000)) == 0) continue;
    if (lastFreed != 0) {
      SetPrefix(lastFreed, static_cast<int16_t>(-c));
    } else {
      head = static_cast<int16_t>(c);
    }
    lastFreed = c;
  }
  // The freed codes go ahead of the former list, which began at last + 1.
  if (lastFreed != 0) SetPrefix(lastFreed, static_cast<int16_t>(-(last + 1)));
  UnshrinkFreeHead = head;
}

namespace {

// ---- Fast paths: the same tables, results and output bytes as the plain
// loop and PartialClear, with strings copied rather than walked.
//
// While FastDecoding is on, all output is first written to a history of its
// own (module storage beside the Window), and a table tells for each code
// where its string was last written and how long it is, so decoding a code
// is one copy. Invariant: an entry of nonzero length holds exactly the
// string that the plain walk of its code gives now. The Window's tables
// change only where a free code is defined (a walk that meets a free code
// in a chain stops, unless it is the free head, which it reads as the string
// this turn defines there) and in partial clearing, which drops the entries of the
// codes it frees, and all entries when codes in use lie above its range
// (their references do not keep codes alive, so their chains may break).
// A code without an entry is walked as WriteString does and then recorded.

constexpr uint32_t kHistorySize = 1u << 18;
constexpr uint32_t kHistoryStart = 256;  // below it, byte b stands at offset b
constexpr uint32_t kOffsetBits = 18;
constexpr uint32_t kOffsetMask = (1u << kOffsetBits) - 1;
static_assert(kHistorySize <= (1u << kOffsetBits), "offsets fit their field");
// A walk writes the first byte and at most 8193 pushed ones; a recorded
// string is no longer, as its chain holds distinct codes.
constexpr uint32_t kLongestString = kUnshrinkStackTop + 2;
static_assert(kLongestString < (1u << (32 - kOffsetBits)), "lengths fit their field");
constexpr uint32_t kCopyChunk = 16;  // copies may store up to 15 bytes past a string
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
  // The free list in order from UnshrinkFreeHead (at order[g_cursors.order])
  // to its end mark, 8193, or -1 when a partial clearing freed nothing: the
  // next code to define is known without a load from the code defined last.
  int16_t order[kShrinkCodeCount + 1];
  // Codes freed by a partial clearing, in order, and the former list's
  // head; stores run up to 7 entries past them.
  int16_t freed[kShrinkCodeCount + 8];
  alignas(64) uint8_t history[kHistorySize];
};
FastTables g_fast;

// The history's cursors between calls, while FastDecoding is on: output
// written up to `end`, of which the 767 bytes before `flushAt` are flushed
// when it is reached (fewer are waiting). `nextEntry` is the entry of the
// code that the last string written and one more byte make: its offset is
// always the last string's (which starts with the first byte that the plain
// loop keeps), its length 0 when that string is not known to be its code's
// string now.
struct HistoryCursors {
  uint32_t end;
  uint32_t flushAt;
  uint32_t nextEntry;
  uint32_t order;  // index in g_fast.order of UnshrinkFreeHead
};
HistoryCursors g_cursors{};

uint32_t g_orderEnd;  // index of the end mark in g_fast.order

inline uint32_t StringEntry(uint32_t offset, uint32_t length) {
  return offset | length << kOffsetBits;
}

// Called right after the first code's byte went into UnshrinkOutBuf.
void HistoryBegin(int firstCode) {
  for (uint32_t b = 0; b < 256; b++) {
    g_fast.history[b] = static_cast<uint8_t>(b);
    g_fast.strings[b] = StringEntry(b, 1);
  }
  std::memset(g_fast.strings + kControlCode, 0, sizeof(uint32_t) * (kShrinkLastCode + 1 - kControlCode));
  g_fast.history[kHistoryStart] = static_cast<uint8_t>(firstCode & 0xFF);
  // A first code above 255 is taken as a byte, but a code defined from it
  // walks through that code itself.
  const uint32_t next = StringEntry(kHistoryStart, firstCode < kControlCode ? 2 : 0);
  g_cursors = {kHistoryStart + 1, kHistoryStart + kUnshrinkOutSize, next, 0};
  for (int i = 0; i < kShrinkCodeCount; i++) g_fast.order[i] = static_cast<int16_t>(kShrinkFirstCode + i);
  g_fast.order[kShrinkCodeCount] = kShrinkEndOfList;
  g_orderEnd = kShrinkCodeCount;
}

// Leaves UnshrinkOutBuf and UnshrinkOutCount as the plain loop would.
void HistoryLeave() {
  const uint32_t outStart = g_cursors.flushAt - kUnshrinkOutSize;
  const uint32_t count = g_cursors.end - outStart;
  std::memcpy(OutBuf(), g_fast.history + outStart, count);
  UnshrinkOutCount = static_cast<uint16_t>(count);
}

// Moves the history's last kHistoryKeep bytes down to kHistoryStart and
// drops the strings that began before them. Gives the distance moved.
[[gnu::noinline]] uint32_t SlideHistory(uint32_t end) {
  const uint32_t keepFrom = end - kHistoryKeep;
  const uint32_t shift = keepFrom - kHistoryStart;
  std::memmove(g_fast.history + kHistoryStart, g_fast.history + keepFrom, kHistoryKeep);
  for (int c = kShrinkFirstCode; c <= kShrinkLastCode; c++) {
    const uint32_t e = g_fast.strings[c];
    g_fast.strings[c] = (e & kOffsetMask) >= keepFrom ? e - shift : 0;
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
[[gnu::noinline]] FlushResult FlushHistory(uint32_t flushAt, uint32_t end) {
  while (end >= flushAt) {
    std::memcpy(OutBuf(), g_fast.history + flushAt - kUnshrinkOutSize, kUnshrinkOutSize);
    UnshrinkOutCount = kUnshrinkOutSize;
    const bool ok = UnshrinkFlush();
    UnshrinkOutCount = 0;
    if (!ok) return {false, flushAt, 0};
    flushAt += kUnshrinkOutSize;
  }
  return {true, flushAt, end > kSlideAt ? SlideHistory(end) : 0};
}

struct WalkResult {
  int result;       // 0 or 4
  uint32_t length;  // bytes written at the history's end
  uint8_t first;    // the string's first byte
  bool known;       // the bytes are the string the walk of the code gives now
};

// WriteString into the history: the same walk, substitution and stops.
// A code walked while in use gets its entry.
[[gnu::noinline]] WalkResult WalkString(int code, int previous, uint8_t first, int head,
                                         uint32_t end) {
  uint8_t* stack = Stack();
  int pos = kUnshrinkStackTop;
  int cur = code;
  const bool free = Prefix(cur) < 0;
  if (free) {
    stack[pos--] = first;
    cur = previous;
  }
  while (cur > kControlCode) {
    if (cur > kShrinkLastCode || pos < 0) return {kExtractBadData, 0, first, false};
    const int16_t p = Prefix(cur);
    if (p >= 0) {
      stack[pos--] = Suffix(cur);
      cur = p;
    } else if (cur == head) {
      // Defined this turn as the previous string and its first byte, so a
      // code in use that runs through it keeps the string walked here.
      stack[pos--] = first;
      cur = previous;
    } else {
      return {kExtractBadData, 0, first, false};
    }
  }
  first = static_cast<uint8_t>(cur & 0xFF);
  const uint32_t length = static_cast<uint32_t>(kUnshrinkStackTop - pos) + 1;
  g_fast.history[end] = first;
  std::memcpy(g_fast.history + end + 1, stack + pos + 1, length - 1);
  if (!free) {
    g_fast.strings[code] = StringEntry(end, length);
    return {kExtractOk, length, first, true};
  }
  // A free code is its string only once the head it is becomes defined.
  const bool defined = code == head;
  return {kExtractOk, length, first, defined};
}

// The decoder's state in locals for the loops; Load and Store move it
// from and to the module state.
struct FastState {
  HistoryCursors h;
  int previous;
};

inline uint8_t LastFirstByte(const HistoryCursors& h) { return g_fast.history[h.nextEntry & kOffsetMask]; }

inline FastState FastStateLoad(int previous) { return FastState{g_cursors, previous}; }
inline void FastStateStore(const FastState& st, int& previous, uint8_t& first) {
  g_cursors = st.h;
  previous = st.previous;
  first = LastFirstByte(st.h);
  UnshrinkFreeHead = g_fast.order[st.h.order];
}

// Copies kCopyChunk bytes as two words, both loaded before either is stored
// (the regions may overlap past a string's end).
inline void CopyChunk(uint8_t* dst, const uint8_t* src) {
  uint64_t low, high;
  std::memcpy(&low, src, 8);
  std::memcpy(&high, src + 8, 8);
  std::memcpy(dst, &low, 8);
  std::memcpy(dst + 8, &high, 8);
}

// DecodeCode's answer for the control code, which its caller reads on.
constexpr int kControlTurn = -1;

// One code: its string written, its dictionary entry added. Gives 0, 2 or 4
// like the plain loop's turn, or kControlTurn for 256 (nothing done).
[[gnu::always_inline]] inline int DecodeCode(FastState& st, uint8_t* w, int code) {
  const uint32_t entry = g_fast.strings[code];
  uint32_t length = entry >> kOffsetBits;
  uint32_t nextEntry;
  uint8_t first;
  if (length != 0) {
    const uint8_t* src = g_fast.history + (entry & kOffsetMask);
    uint8_t* dst = g_fast.history + st.h.end;
    // Every source byte lies before `dst`: a chunk may read bytes that this
    // copy stored, but only past the string's end.
    first = src[0];
    CopyChunk(dst, src);
    for (uint32_t at = kCopyChunk; at < length; at += kCopyChunk) CopyChunk(dst + at, src + at);
    nextEntry = StringEntry(st.h.end, length + 1);
  } else {
    if (code == kControlCode) return kControlTurn;  // its entry is always 0
    const WalkResult r =
        WalkString(code, st.previous, LastFirstByte(st.h), g_fast.order[st.h.order], st.h.end);
    if (r.result != kExtractOk) return r.result;
    length = r.length;
    first = r.first;
    nextEntry = StringEntry(st.h.end, r.known ? length + 1 : 0);
  }

  st.h.end += length;
  if (st.h.end >= st.h.flushAt) {
    // A failed flush ends the turn before its definition, as in the plain loop.
    const FlushResult f = FlushHistory(st.h.flushAt, st.h.end);
    if (!f.ok) {
      st.h.flushAt = st.h.end + kUnshrinkOutSize;  // the plain loop's count is 0 after a failed flush
      return kExtractWriteError;
    }
    st.h.end -= f.shift;
    st.h.flushAt = f.flushAt - f.shift;
    // Both strings lie in the bytes kept.
    st.h.nextEntry -= f.shift;
    nextEntry -= f.shift;
  }

  const int c = g_fast.order[st.h.order];
  if (static_cast<unsigned>(c - kShrinkFirstCode) < static_cast<unsigned>(kShrinkCodeCount)) {
    st.h.order++;  // the link in c's entry, which the plain loop follows
    const int16_t p = static_cast<int16_t>(st.previous);
    std::memcpy(w + kUnshrinkPrefixOffset + 2 * (c - kShrinkFirstCode), &p, 2);
    w[kUnshrinkSuffixOffset + (c - kShrinkFirstCode)] = first;
    // The new code is the previous string and this string's first byte,
    // which follow each other in the history.
    g_fast.strings[c] = st.h.nextEntry;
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

// Gives the new g_cursors.order, 0: g_fast.order is rebuilt from the list's
// head at index `order`.
uint32_t PartialClearFast(uint32_t order) {
  const int last = g_fast.order[order] - 1;
  if (last < kShrinkFirstCode) {
    g_fast.order[0] = -1;
    g_orderEnd = 0;
    UnshrinkFreeHead = -1;
    return 0;
  }
  uint8_t* const w = Window;
  uint8_t* const prefix = w + kUnshrinkPrefixOffset;  // entry of code c at 2 (c - 257)
  uint8_t* const marks = w + kUnshrinkStackOffset;    // mark of value v at v
  const uint32_t codes = static_cast<uint32_t>(last - kShrinkFirstCode + 1);
  uint32_t* const strings = g_fast.strings + kShrinkFirstCode;
  // Codes in use above the range can keep strings on codes freed here.
  bool usedAbove = false;
  for (uint32_t i = codes; i < kShrinkCodeCount; i++) {
    int16_t v;
    std::memcpy(&v, prefix + 2 * i, 2);
    usedAbove |= v >= 0;
  }
  if (usedAbove) std::memset(strings, 0, sizeof(uint32_t) * kShrinkCodeCount);

  std::memset(marks, 0, kUnshrinkStackTop + 1);
  for (uint32_t i = 0; i < codes; i++) {
    uint16_t v;
    std::memcpy(&v, prefix + 2 * i, 2);
    marks[v] = 1;
  }
  const uint8_t* const used = marks + kShrinkFirstCode;
  for (uint32_t i = 0; i < codes; i++) strings[i] &= 0u - used[i];
  // Eight codes at a time: their freed flags as the bits of m, whose
  // positions the table lists, lowest first. A group may read marks past
  // `last` (within the Window) but keeps only the bits of codes up to it.
  int16_t* const list = g_fast.freed;
  uint32_t freed = 0;
  for (uint32_t i = 0; i < codes; i += 8) {
    const uint64_t x = FastLoad64(used + i);  // mark of code 257 + i + j in byte j
    uint32_t m = static_cast<uint32_t>(((~x & 0x0101010101010101u) * 0x0102040810204080u) >> 56);
    if (codes - i < 8) m &= (1u << (codes - i)) - 1;
    // Four 16-bit positions per word, each below 8 + 8192: no carries between them.
    const uint64_t base = uint64_t{i + kShrinkFirstCode} * 0x0001000100010001u;
    uint64_t low, high;
    std::memcpy(&low, &kBitPositions.at[m][0], 8);
    std::memcpy(&high, &kBitPositions.at[m][4], 8);
    low += base;
    high += base;
    std::memcpy(list + freed, &low, 8);
    std::memcpy(list + freed + 4, &high, 8);
    freed += kBitPositions.count[m];
  }
  if (freed == 0) {
    g_fast.order[0] = -1;
    g_orderEnd = 0;
    UnshrinkFreeHead = -1;
    return 0;
  }
  // The freed codes go ahead of the former list, which began at last + 1.
  list[freed] = static_cast<int16_t>(last + 1);
  for (uint32_t k = 0; k < freed; k++) {
    const int16_t link = static_cast<int16_t>(-list[k + 1]);
    std::memcpy(prefix + 2 * (list[k] - kShrinkFirstCode), &link, 2);
  }
  // The former list, g_fast.order[order..end], follows the freed codes.
  const uint32_t rest = g_orderEnd - order + 1;
  std::memmove(g_fast.order + freed, g_fast.order + order, sizeof(int16_t) * rest);
  std::memcpy(g_fast.order, list, sizeof(int16_t) * freed);
  g_orderEnd = freed + rest - 1;
  UnshrinkFreeHead = g_fast.order[0];
  return 0;
}

// Fast loop entry condition: a code and the control code after a 256 take at
// most 2 x 13 = 26 bits, and the plain path reads exactly the bits it uses,
// so for one turn of the loop it loads at most 4 bytes past its InputPos. The
// reader holds at least 26 bits at the head of a turn, and with 4 valid bytes
// from its pos on the plain path would not refill: AbortRequested and
// InputExhausted cannot change, and the plain loop's tests of them are no-ops.
constexpr int kFastCodeBytes = 4;
constexpr uint32_t kFastTurnBits = 2 * kMaxCodeSize;
static_assert(kFastCodeBytes * 8 >= kFastTurnBits, "a code and its control code");
static_assert(kFastTurnBits <= 56, "a refill covers a turn");

// Runs codes while the input in hand allows no refill. Gives 0 to go on with
// the plain loop (or to end, when the budget is spent), else the plain
// loop's result at the same code: 2 or 4.
int UnshrinkFast(int& codeSize, int& previousCode, uint8_t& firstByte, int64_t& budget) {
  const int32_t posLimit = FastInputLimit(kFastCodeBytes);
  FastBits s = FastBitsBegin();
  // One bound on the bits used stands for both tests of a turn's head: a
  // budget of a whole code at the largest size, and pos <= posLimit, as the
  // reader never holds more than 63 bits: 8 pos <= start + used + 63.
  const int64_t start = 8 * static_cast<int64_t>(s.pos) - s.count;
  const int64_t byBudget = budget - kMaxCodeSize;
  const int64_t byInput = 8 * static_cast<int64_t>(posLimit) - 63 - start;
  const int64_t limit = byBudget < byInput ? byBudget : byInput;
  if (limit < 0) return kExtractOk;

  FastState st = FastStateLoad(previousCode);
  uint8_t* const w = Window;
  uint32_t size = static_cast<uint32_t>(codeSize);
  uint64_t mask = (uint64_t{1} << size) - 1;
  int64_t left = limit;  // limit less the bits used
  int result = kExtractOk;
  while (left >= 0) {
    if (s.count < kFastTurnBits) FastRefill(s);
    const int code = static_cast<int>(s.buffer & mask);
    FastSkip(s, size);
    left -= size;
    result = DecodeCode(st, w, code);
    if (result == kExtractOk) continue;
    if (result != kControlTurn) break;
    result = kExtractOk;
    const int control = static_cast<int>(s.buffer & mask);
    FastSkip(s, size);
    left -= size;
    if (control == 1) {
      if (++size > kMaxCodeSize) {
        result = kExtractBadData;
        break;
      }
      mask = (uint64_t{1} << size) - 1;
    } else if (control == 2) {
      st.h.order = PartialClearFast(st.h.order);
      st.h.nextEntry &= kOffsetMask;  // the previous code may be freed
    } else {
      result = kExtractBadData;
      break;
    }
  }

  const int64_t used = limit - left;
  budget -= used;
  codeSize = static_cast<int>(size);
  FastStateStore(st, previousCode, firstByte);
  FastSettleNeed(s, static_cast<uint64_t>(used));
  FastBitsEnd(s);
  return result;
}

// The codes after the first, up to the end of the loop: 0 when it ended
// (by the budget, the input or an abort), else the plain loop's 2 or 4.
int DecodeCodes(int& previous, uint8_t& first) {
  int codeSize = kMinCodeSize;
  // 64 bits: 8 * CompressedSize overflows 32 from 2^28 bytes on; a size no
  // archive reaches (2^60 and beyond) counts as an endless budget.
  constexpr uint64_t kEndlessBytes = uint64_t{1} << 60;
  int64_t budget = CompressedSize >= kEndlessBytes ? INT64_MAX
                                                   : 8 * static_cast<int64_t>(CompressedSize) - kMinCodeSize;

  // The loop ends when the budget is spent or the input ran out (a code read
  // from stale bytes is not used); the CRC comparison then judges the output.
  while (!AbortRequested && !InputExhausted && budget >= codeSize) {
    if (FastDecoding) {
      int r = UnshrinkFast(codeSize, previous, first, budget);
      if (r != kExtractOk) return r;
      if (budget < codeSize) break;
    }
    int code = ReadCode(codeSize);
    budget -= codeSize;
    if (InputExhausted) break;

    if (code == kControlCode) {
      int control = ReadCode(codeSize);
      budget -= codeSize;
      if (InputExhausted) break;
      if (control == 1) {
        if (++codeSize > kMaxCodeSize) return kExtractBadData;
      } else if (control == 2) {
        if (FastDecoding) {
          g_cursors.order = PartialClearFast(g_cursors.order);
          g_cursors.nextEntry &= kOffsetMask;
        } else {
          PartialClear();
        }
      } else {
        return kExtractBadData;
      }
      continue;
    }

    if (FastDecoding) {
      FastState st = FastStateLoad(previous);
      int r = DecodeCode(st, Window, code);
      FastStateStore(st, previous, first);
      if (r != kExtractOk) return r;
      continue;
    }

    if (code < kControlCode) {
      first = static_cast<uint8_t>(code);
      if (!UnshrinkPutByte(first)) return kExtractWriteError;
    } else {
      int r = WriteString(code, previous, first);
      if (r != kExtractOk) return r;
    }

    if (UnshrinkFreeHead >= kShrinkFirstCode && UnshrinkFreeHead <= kShrinkLastCode) {
      int c = UnshrinkFreeHead;
      // Free entries hold -(next) with next in 258..8193, so the head stays valid.
      UnshrinkFreeHead = static_cast<int16_t>(-Prefix(c));
      SetPrefix(c, static_cast<int16_t>(previous));
      Suffix(c) = first;
    }
    previous = code;
  }
  return kExtractOk;
}

}  // namespace

int Unshrink() {
  if (CompressedSize == kUnknownSize) return kExtractUnsupported;
  // An empty file shrinks to no bytes at all; reading a first code would
  // invent a byte from stale input.
  if (CompressedSize == 0) return kExtractOk;

  InputPos = 0;
  InputLast = -1;
  BitBuffer = 0;
  BitCount = 0;
  std::memset(Window, 0, kWindowSize);
  uint8_t* const prefix = Window + kUnshrinkPrefixOffset;  // held: stores through it alias Window
  for (int c = kShrinkFirstCode; c <= kShrinkLastCode; c++) {
    const int16_t link = static_cast<int16_t>(-(c + 1));
    std::memcpy(prefix + 2 * (c - kShrinkFirstCode), &link, 2);
  }
  UnshrinkFreeHead = kShrinkFirstCode;
  UnshrinkOutCount = 0;

  // The first code is a byte; it defines nothing.
  int previous = ReadCode(kMinCodeSize);
  uint8_t first = static_cast<uint8_t>(previous & 0xFF);
  if (!UnshrinkPutByte(first)) return kExtractWriteError;
  const bool fast = FastDecoding;
  if (fast) HistoryBegin(previous);

  const int r = DecodeCodes(previous, first);
  if (fast) HistoryLeave();
  if (r != kExtractOk) return r;
  if (AbortRequested) return kExtractAborted;
  return UnshrinkFlush() ? kExtractOk : kExtractWriteError;
}

void UnshrinkReset() {
  UnshrinkFreeHead = kShrinkFirstCode;
  UnshrinkOutCount = 0;
  g_cursors = HistoryCursors{};
}
