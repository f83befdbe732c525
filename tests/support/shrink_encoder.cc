// shrink_encoder.cc -- LZW encoder for ZIP method 1 with its model of the
// decoder's free list, the bit writer and the ZIP wrapper.
#include "support/shrink_encoder.h"

#include <algorithm>

namespace {

constexpr int kFirstCode = 257;
constexpr int kLastCode = 8192;   // given out by the decoder, but 13 bits cannot send it
constexpr int kControl = 256;
constexpr int kMinSize = 9;
constexpr int kMaxSize = 13;

// The decoder's dictionary as the encoder predicts it, plus the encoder's
// own index from (string code, next byte) to the code of the longer string.
//
// Invariant shared with the decoder: codes below `head` are in use; a free
// code holds -(next free code). `child` holds exactly the codes in use that
// can be sent (not 8192), keyed by their prefix and suffix, so a match grown
// through it from a single byte walks the same chain the decoder will walk.
struct Model {
  std::vector<int16_t> prefix;   // by code 0..8192; only 257..8192 used
  std::vector<uint8_t> suffix;   // by code
  std::vector<uint16_t> child;   // (prefix * 256 + byte) -> code, 0 = none
  std::vector<uint8_t> referenced;  // scratch for PartialClear
  int head = kFirstCode;
};

void InitModel(Model& m) {
  m.prefix.assign(kLastCode + 1, 0);
  m.suffix.assign(kLastCode + 1, 0);
  m.child.assign(static_cast<size_t>(kLastCode + 1) * 256, 0);
  m.referenced.assign(kLastCode + 1, 0);
  for (int c = kFirstCode; c <= kLastCode; c++) m.prefix[c] = static_cast<int16_t>(-(c + 1));
  m.head = kFirstCode;
}

inline size_t ChildIndex(int prefix, uint8_t byte) { return static_cast<size_t>(prefix) * 256 + byte; }

// The entry the decoder adds after its next code: (previous code, first byte
// of the next string), at the free head. Returns the code, or -1 when none.
int AddEntry(Model& m, int previous, uint8_t byte) {
  if (m.head < kFirstCode || m.head > kLastCode) return -1;
  int c = m.head;
  m.head = -m.prefix[c];
  m.prefix[c] = static_cast<int16_t>(previous);
  m.suffix[c] = byte;
  if (c < (1 << kMaxSize)) m.child[ChildIndex(previous, byte)] = static_cast<uint16_t>(c);
  return c;
}

// Frees the leaves among codes 257..head-1 (references from other such codes
// count), lowest first, and puts them ahead of the former free list.
void ModelPartialClear(Model& m) {
  const int last = m.head - 1;
  if (last < kFirstCode) {  // nothing in use below the head: nothing freed
    m.head = -1;
    return;
  }
  std::fill(m.referenced.begin(), m.referenced.end(), 0);
  for (int c = kFirstCode; c <= last; c++) {
    if (m.prefix[c] > kControl) m.referenced[m.prefix[c]] = 1;
  }
  int newHead = -1;
  int lastFreed = 0;
  for (int c = kFirstCode; c <= last; c++) {
    if (m.referenced[c]) continue;
    size_t key = ChildIndex(m.prefix[c], m.suffix[c]);
    if (m.child[key] == c) m.child[key] = 0;
    if (lastFreed != 0) {
      m.prefix[lastFreed] = static_cast<int16_t>(-c);
    } else {
      newHead = c;
    }
    lastFreed = c;
  }
  if (lastFreed != 0) m.prefix[lastFreed] = static_cast<int16_t>(-(last + 1));
  m.head = newHead;
}

struct Encoder {
  Model model;
  ShrinkBitWriter out;
  ShrinkStats stats;
  int size = kMinSize;
  int lastAdded = -1;  // code added right before the current emission, -1 = none
};

void Emit(Encoder& e, int code) {
  if (code == e.lastAdded) e.stats.undefinedSent++;
  ShrinkPutCode(e.out, static_cast<uint32_t>(code), e.size);
  e.stats.codes++;
}

void EmitControl(Encoder& e, int control) {
  ShrinkPutCode(e.out, kControl, e.size);
  ShrinkPutCode(e.out, static_cast<uint32_t>(control), e.size);
}

}  // namespace

void ShrinkPutCode(ShrinkBitWriter& w, uint32_t code, int size) {
  w.pending |= static_cast<uint64_t>(code & ((1u << size) - 1)) << w.pendingCount;
  w.pendingCount += size;
  while (w.pendingCount >= 8) {
    w.bytes.push_back(static_cast<uint8_t>(w.pending));
    w.pending >>= 8;
    w.pendingCount -= 8;
  }
}

void ShrinkFinishBits(ShrinkBitWriter& w) {
  if (w.pendingCount > 0) w.bytes.push_back(static_cast<uint8_t>(w.pending));
  w.pending = 0;
  w.pendingCount = 0;
}

std::vector<uint8_t> ShrinkCodesToBytes(const std::vector<ShrinkCode>& codes) {
  ShrinkBitWriter w;
  for (const ShrinkCode& c : codes) ShrinkPutCode(w, c.code, c.size);
  ShrinkFinishBits(w);
  return w.bytes;
}

// Greedy LZW. After each code the encoder decides the control sequences that
// precede the next code, then makes the entry the decoder will add once it
// has read that next code: control codes between the two would otherwise
// change where that entry lands. A string equal to the entry just made may be
// sent at once (the decoder's "code not yet defined" case).
std::vector<uint8_t> ShrinkBytes(const uint8_t* data, size_t size, const ShrinkOptions& options,
                                 ShrinkStats* stats) {
  Encoder e;
  if (size == 0) {
    if (stats != nullptr) *stats = e.stats;
    return {};
  }
  InitModel(e.model);
  e.out.bytes.reserve(size / 2 + 16);
  size_t nextClear = 0;
  int cur = data[0];
  for (size_t i = 1; i < size; i++) {
    const uint8_t x = data[i];
    const uint16_t longer = e.model.child[ChildIndex(cur, x)];
    // With clearWhenFull, a clearing follows the next code once the table is
    // full. Info-ZIP rejects a stream that sends the entry just made (not yet
    // defined for the decoder) right before that clearing, so such a match
    // stops one byte short.
    const bool refuse = options.clearWhenFull && longer == e.lastAdded && e.model.head >= kLastCode;
    if (longer != 0 && !refuse) {
      cur = longer;
      continue;
    }
    Emit(e, cur);
    bool clear = false;
    while (nextClear < options.clearAt.size() && options.clearAt[nextClear] <= i) {
      clear = true;
      nextClear++;
    }
    // Full: 8191, the highest code 13 bits can send, is taken. Peers keep no
    // entry 8192 and reject a stream that would make one, so the clearing
    // comes before the decoder gives 8192 out.
    if (options.clearWhenFull && e.model.head >= kLastCode) clear = true;
    if (clear) {
      EmitControl(e, 2);
      ModelPartialClear(e.model);
      e.stats.clears++;
    }
    e.lastAdded = AddEntry(e.model, cur, x);
    if (e.model.head >= kLastCode) e.stats.tableFilled = true;
    if (e.model.head >= kFirstCode && e.model.head <= kLastCode && e.model.head >= (1 << e.size) &&
        e.size < kMaxSize) {
      EmitControl(e, 1);
      e.size++;
      e.stats.sizeSteps++;
    }
    cur = x;
  }
  Emit(e, cur);
  ShrinkFinishBits(e.out);
  e.stats.finalCodeSize = e.size;
  e.stats.finalFreeHead = e.model.head;
  if (stats != nullptr) *stats = e.stats;
  return std::move(e.out.bytes);
}
