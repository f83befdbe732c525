/* failing_fchdir.c -- preloaded into dezip by console_test: every fchdir
 * fails (EACCES), so that the way back to the current directory after the
 * directories of an entry were made fails, a fatal step whose DOS error
 * code (5) lies below 100. */
#include <errno.h>
#include <unistd.h>

int fchdir(int fd) {
  (void)fd;
  errno = EACCES;
  return -1;
}
