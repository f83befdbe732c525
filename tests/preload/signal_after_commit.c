/* signal_after_commit.c -- preloaded into dezip by faults_test: raises a
 * signal in the moments between an entry's commit and the end of its line,
 * where a run that ends leaves a file in the tree that its transcript must
 * account for.
 *
 * Environment:
 *   DEZIP_SHIM_SIGNAL   the signal's number
 *   DEZIP_SHIM_RENAMED  raise right after a rename whose new name contains
 *                       this text has succeeded (the commit of an output
 *                       that replaces an earlier file, or of a link)
 *   DEZIP_SHIM_WRITTEN  raise at a write to standard output whose bytes
 *                       contain this text: the next thing after a commit
 *                       that leaves no other trace (a new file's, or one
 *                       made ahead by a worker thread)
 *   DEZIP_SHIM_WHEN     "before" (the default) or "after" that write
 *   DEZIP_SHIM_SKIP     how many matching events to let pass first
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*RenameatFn)(int, const char*, int, const char*);
typedef ssize_t (*WriteFn)(int, const void*, size_t);

static int g_passed = 0; /* matching events let pass so far (main thread only) */

static void* Real(const char* symbol) { return dlsym(RTLD_NEXT, symbol); }

/* True when this matching event is the one to act on. */
static int Acting(void) {
  const char* skip = getenv("DEZIP_SHIM_SKIP");
  if (skip != NULL && g_passed < atoi(skip)) {
    g_passed++;
    return 0;
  }
  return getenv("DEZIP_SHIM_SIGNAL") != NULL;
}

static void Raise(void) { raise(atoi(getenv("DEZIP_SHIM_SIGNAL"))); }

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  RenameatFn real;
  void* found = Real("renameat");
  memcpy(&real, &found, sizeof real); /* ISO C has no cast from object to function pointer */
  const int r = real(fromDir, from, toDir, to);
  const char* match = getenv("DEZIP_SHIM_RENAMED");
  if (r == 0 && match != NULL && strstr(to, match) != NULL && Acting()) Raise();
  return r;
}

ssize_t write(int fd, const void* buffer, size_t n) {
  WriteFn real;
  void* found = Real("write");
  memcpy(&real, &found, sizeof real);
  const char* match = getenv("DEZIP_SHIM_WRITTEN");
  if (fd != 1 || match == NULL || memmem(buffer, n, match, strlen(match)) == NULL || !Acting())
    return real(fd, buffer, n);
  const char* when = getenv("DEZIP_SHIM_WHEN");
  const int after = when != NULL && strcmp(when, "after") == 0;
  if (!after) Raise();
  const ssize_t r = real(fd, buffer, n);
  if (after) Raise();
  return r;
}
