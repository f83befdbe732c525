// ahead_sweep.cc -- the sweep lists of what workers made ahead.
#include "platform/ahead_sweep.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// Records what workers make in numbered slots, so that a sweep can unlink whatever is still live.
// TakeItem reserves a slot as making and SetItemState settles it as live or free. SweepListOut
// waits for that outcome before it acts.
SweepList g_madeFiles{};
SweepList g_madeDirs{};
std::atomic<int> g_sweeping{0};
std::mutex g_madeLock;
PathKeyMap<uint32_t> g_made;

SweepItem* ItemAt(SweepList& list, uint32_t index) {
  // Index 5000 lands in chunk 1, item 904.
  SweepItem* chunk = list.chunks[index / kChunkItems].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk[index % kChunkItems];
}

int TakeItem(SweepList& list, const std::string& name) {
  const uint32_t index = list.count.fetch_add(1);
  if (index >= kChunks * kChunkItems) return -1;
  std::atomic<SweepItem*>& chunk = list.chunks[index / kChunkItems];
  if (chunk.load(std::memory_order_acquire) == nullptr) {
    std::lock_guard<std::mutex> hold(list.grow);
    // Looked at again under the lock, as another thread may have filled it meanwhile; the ()
    // zeroes the items, so unfilled ones read as free.
    if (chunk.load() == nullptr) chunk.store(new SweepItem[kChunkItems]());
  }
  SweepItem* item = ItemAt(list, index);
  item->name = strdup(name.c_str());
  if (item->name == nullptr) return -1;
  item->state.store(kItemMaking);
  // A sweep that began before this point has passed or waits for the item;
  // one that begins later sees it making and waits.
  if (g_sweeping.load()) {
    item->state.store(kItemFree);
    return -1;
  }
  return static_cast<int>(index);
}

void SetItemState(SweepList& list, int index, int state) {
  if (index < 0) return;
  SweepItem* item = ItemAt(list, static_cast<uint32_t>(index));
  if (item != nullptr) item->state.store(state);
}

void SweepListOut(SweepList& list, int base, int flags) {
  uint32_t count = list.count.load();
  // TakeItem raises the count even when the list is full.
  if (count > kChunks * kChunkItems) count = kChunks * kChunkItems;
  // A directory made inside another must go before its parent, which can be removed only once
  // empty.
  for (uint32_t i = count; i-- > 0;) {
    SweepItem* item = ItemAt(list, i);
    if (item == nullptr) continue;
    int state;
    // Ends only when the maker settles the item, so every path after TakeItem must do so.
    while ((state = item->state.load()) == kItemMaking) {
    }
    if (state == kItemLive) {
      unlinkat(base, item->name, flags);
      item->state.store(kItemFree);
    }
  }
}

void FreeList(SweepList& list) {
  for (std::atomic<SweepItem*>& chunk : list.chunks) {
    SweepItem* items = chunk.load();
    if (items == nullptr) continue;
    for (uint32_t i = 0; i < kChunkItems; i++) std::free(items[i].name);
    delete[] items;
    chunk.store(nullptr);
  }
  list.count.store(0);
}
