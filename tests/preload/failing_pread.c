/* failing_pread.c -- preloaded into dezip by diagnostics_test: the archive's
 * bytes in one range cannot be read, as on a damaged disk. With
 * FAILING_PREAD="START,LENGTH" in the environment, a pread that starts inside
 * [START, START + LENGTH) fails with EIO, and one that starts before it and
 * reaches into it reads only up to START. Every other pread is the C
 * library's. dezip reads regular files with pread only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*PreadCall)(int, void*, size_t, off_t);

static ssize_t Through(const char* name, int fd, void* buffer, size_t n, off_t offset) {
  static long long start = -1, length = 0;
  static int parsed = 0;
  if (!parsed) {
    const char* text = getenv("FAILING_PREAD");
    char* end = NULL;
    if (text != NULL) {
      start = strtoll(text, &end, 10);
      length = *end == ',' ? strtoll(end + 1, NULL, 10) : 0;
    }
    parsed = 1;
  }
  void* found = dlsym(RTLD_NEXT, name);
  PreadCall real;
  memcpy(&real, &found, sizeof real); /* ISO C has no cast from object to function pointer */
  if (start >= 0 && offset >= start && offset < start + length) {
    errno = EIO;
    return -1;
  }
  if (start >= 0 && offset < start && offset + (long long)n > start) n = (size_t)(start - offset);
  return real(fd, buffer, n, offset);
}

ssize_t pread(int fd, void* buffer, size_t n, off_t offset) { return Through("pread", fd, buffer, n, offset); }
ssize_t pread64(int fd, void* buffer, size_t n, off_t offset) { return Through("pread64", fd, buffer, n, offset); }
