// wake.cc -- WaitWord and WakeWord: a futex on Linux, else the standard
// library's wait (untimed) or short sleeps (timed).
#include "platform/wake.h"

#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <climits>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is the atomic's own storage");

#ifdef __linux__

void WaitWord(std::atomic<uint32_t>& word, uint32_t seen, int timeoutMs) {
  timespec limit{};
  if (timeoutMs >= 0) {
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
  }
  // EAGAIN (the word changed), EINTR and ETIMEDOUT all send the caller back to the word.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen,
          timeoutMs >= 0 ? &limit : nullptr, nullptr, 0);
}

void WakeWord(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

#else

void WaitWord(std::atomic<uint32_t>& word, uint32_t seen, int timeoutMs) {
  if (timeoutMs < 0) {
    word.wait(seen);
    return;
  }
  const timespec step{0, 1000000L};
  for (int waited = 0; waited < timeoutMs && word.load() == seen; waited++) nanosleep(&step, nullptr);
}

void WakeWord(std::atomic<uint32_t>& word, int count) {
  if (count == 1) word.notify_one();
  else word.notify_all();
}

#endif
