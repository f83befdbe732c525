/* signal_in_create.c -- preloaded into dezip by faults_test: raises a signal
 * inside an exclusive create of a name that already exists, the moment a
 * signal would find the sweep's table wrong if a name were listed before its
 * create succeeded.
 *
 * Environment:
 *   DEZIP_SHIM_SIGNAL  the signal's number
 *   DEZIP_SHIM_MATCH   only paths that contain this text are acted on
 *   DEZIP_SHIM_TAKE    when set, a matching name is first created here, as
 *                      another program's file, so that the create finds it
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int (*OpenatFn)(int, const char*, int, ...);

static const char kOthers[] = "another program's file\n";

static int Forward(const char* symbol, int dirfd, const char* path, int flags, mode_t mode) {
  void* found = dlsym(RTLD_NEXT, symbol);
  OpenatFn real;
  memcpy(&real, &found, sizeof real); /* ISO C has no cast from object to function pointer */
  const char* match = getenv("DEZIP_SHIM_MATCH");
  const char* sig = getenv("DEZIP_SHIM_SIGNAL");
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && match != NULL && sig != NULL &&
      strstr(path, match) != NULL) {
    if (getenv("DEZIP_SHIM_TAKE") != NULL) {
      int fd = real(dirfd, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        if (write(fd, kOthers, sizeof kOthers - 1) < 0) abort();
        close(fd);
      }
    }
    struct stat st;
    if (fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0) raise(atoi(sig));
  }
  return real(dirfd, path, flags, mode);
}

static mode_t ModeArgument(int flags, va_list ap) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArgument(flags, ap);
  va_end(ap);
  return Forward("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArgument(flags, ap);
  va_end(ap);
  return Forward("openat64", dirfd, path, flags, mode);
}
