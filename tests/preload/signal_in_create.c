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
#include <sys/syscall.h>
#include <unistd.h>
#ifdef SYS_openat2
#include <linux/openat2.h>
#endif

typedef int (*OpenatFn)(int, const char*, int, ...);

static const char kOthers[] = "another program's file\n";

typedef long (*SyscallFn)(long, ...);

static OpenatFn RealOpenat(const char* symbol) {
  void* found = dlsym(RTLD_NEXT, symbol);
  OpenatFn real;
  memcpy(&real, &found, sizeof real); /* ISO C has no cast from object to function pointer */
  return real;
}

/* Acts on a matching exclusive create before the real call makes it. */
static void BeforeCreate(int dirfd, const char* path, int flags) {
  OpenatFn real = RealOpenat("openat");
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
}

static int Forward(const char* symbol, int dirfd, const char* path, int flags, mode_t mode) {
  BeforeCreate(dirfd, path, flags);
  return RealOpenat(symbol)(dirfd, path, flags, mode);
}

/* openat2 has no libc wrapper: it is reached through syscall(). */
long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; i++) a[i] = va_arg(ap, long);
  va_end(ap);
#ifdef SYS_openat2
  if (number == SYS_openat2) {
    const struct open_how* how = (const struct open_how*)a[2];
    BeforeCreate((int)a[0], (const char*)a[1], (int)how->flags);
  }
#endif
  void* found = dlsym(RTLD_NEXT, "syscall");
  SyscallFn real;
  memcpy(&real, &found, sizeof real);
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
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
