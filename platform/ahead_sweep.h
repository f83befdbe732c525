// ahead_sweep.h -- the lists of what workers made ahead of the walk, which a
// sweep (a stop, a signal's handler) removes unless the committer took it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/entry_path.h"

// A list that a sweep may have to remove, append-only, in chunks that are
// never moved: a signal handler walks it while workers add to it. An item's
// `state` is written last by whoever fills it.
enum ItemState : int { kItemFree = 0, kItemMaking = 1, kItemLive = 2 };
struct SweepItem {
  std::atomic<int> state;
  char* name;  // relative to the run's base directory, or absolute; freed by the main thread only
};
constexpr uint32_t kChunkItems = 4096;
constexpr uint32_t kChunks = 1024;  // 4 M items: far beyond any look-ahead's reach
struct SweepList {
  std::atomic<SweepItem*> chunks[kChunks];
  std::atomic<uint32_t> count;
  std::mutex grow;  // guards the allocation of chunks
};

// Files and directories made ahead.
extern SweepList g_madeFiles;
extern SweepList g_madeDirs;
// Set once a sweep begins: from then on no worker makes a file or directory.
extern std::atomic<int> g_sweeping;
// Directories made ahead and not yet committed: their walk path to their
// sweep slot. Workers add; the committer takes out.
extern std::mutex g_madeLock;
extern PathKeyMap<uint32_t> g_made;

SweepItem* ItemAt(SweepList& list, uint32_t index);
// A new item in the making, or -1 when the list is full or a sweep began.
int TakeItem(SweepList& list, const std::string& name);
void SetItemState(SweepList& list, int index, int state);
// Removes the live items against `base`, newest first; waits for items still
// in the making. Async-signal-safe.
void SweepListOut(SweepList& list, int base, int flags);
// Frees every item and chunk (main thread, no worker running).
void FreeList(SweepList& list);
