// wake.h -- one thread sleeping until another changes a 32-bit word: the
// waits of the look-ahead, each on the word of the one thing it waits for,
// so that a change wakes only the thread that waits for it.
#pragma once

#include <atomic>
#include <cstdint>

// Sleeps while `word` holds `seen`, until WakeWord is called on it or, with
// timeoutMs >= 0, that many milliseconds pass. It may also return early; the
// caller looks at the word again.
void WaitWord(std::atomic<uint32_t>& word, uint32_t seen, int timeoutMs = -1);
// Wakes at most `count` threads waiting on `word` (its new value stored first).
void WakeWord(std::atomic<uint32_t>& word, int count = 1);
