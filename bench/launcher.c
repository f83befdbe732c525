/* launcher.c -- runs one command and reports its wall time, CPU time and peak RSS.
 *
 * usage: launcher [-i STDIN_FILE] [-o STDOUT_FILE] [-e STDERR_FILE] [-t TIMEOUT_S] [-c CPUS]
 *                 -- CMD ARG...
 *
 * The child's standard input comes from STDIN_FILE (default /dev/null), its
 * standard output goes to STDOUT_FILE (default /dev/null) and its standard
 * error to STDERR_FILE (default: inherited). After the child ends, one line goes to our standard output:
 *   status=<exit code, or 128+signal> wall=<seconds> maxrss=<KiB> user=<seconds> sys=<seconds>
 * The peak RSS and the CPU times come from wait4() on this one child, so they
 * are the child's own and not those of whatever harness started us. The clock
 * runs from just before fork() to just after wait4(). A child still running
 * after TIMEOUT_S seconds is killed (status 128+SIGKILL, and timeout=1 is added).
 * With -c CPUS (a list such as 0-7 or 0,2,4) the child is bound to those CPUs
 * before it execs, as taskset would bind it, but without a second exec inside
 * the timed span.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t timed_out = 0;
static pid_t child = -1;

static void on_alarm(int sig) {
  (void)sig;
  timed_out = 1;
  if (child > 0) kill(child, SIGKILL);
}

static int open_or_die(const char* path, int flags) {
  int fd = open(path, flags, 0644);
  if (fd < 0) {
    fprintf(stderr, "launcher: %s: %s\n", path, strerror(errno));
    exit(125);
  }
  return fd;
}

/* Parses "0-3,8,10-11" into set; 0 on success. */
static int parse_cpus(const char* list, cpu_set_t* set) {
  CPU_ZERO(set);
  const char* p = list;
  while (*p) {
    char* end;
    unsigned long lo = strtoul(p, &end, 10), hi = lo;
    if (end == p) return -1;
    p = end;
    if (*p == '-') {
      hi = strtoul(++p, &end, 10);
      if (end == p || hi < lo) return -1;
      p = end;
    }
    if (hi >= CPU_SETSIZE) return -1;
    for (unsigned long c = lo; c <= hi; c++) CPU_SET(c, set);
    if (*p == ',') p++;
    else if (*p) return -1;
  }
  return CPU_COUNT(set) > 0 ? 0 : -1;
}

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  const char* in_path = "/dev/null";
  const char* out_path = "/dev/null";
  const char* err_path = NULL;
  unsigned timeout_s = 0;
  const char* cpus = NULL;
  int i = 1;
  for (; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0) {
      i++;
      break;
    }
    if (i + 1 >= argc) break;
    if (strcmp(argv[i], "-i") == 0) in_path = argv[++i];
    else if (strcmp(argv[i], "-o") == 0) out_path = argv[++i];
    else if (strcmp(argv[i], "-e") == 0) err_path = argv[++i];
    else if (strcmp(argv[i], "-t") == 0) timeout_s = (unsigned)strtoul(argv[++i], NULL, 10);
    else if (strcmp(argv[i], "-c") == 0) cpus = argv[++i];
    else break;
  }
  if (i >= argc) {
    fprintf(stderr, "usage: launcher [-i IN] [-o OUT] [-e ERR] [-t SECONDS] [-c CPUS] -- CMD ARG...\n");
    return 125;
  }
  cpu_set_t cpu_set;
  if (cpus && parse_cpus(cpus, &cpu_set) != 0) {
    fprintf(stderr, "launcher: bad CPU list %s\n", cpus);
    return 125;
  }

  /* Opened before the clock starts, so the timed span is fork, exec and run. */
  int in_fd = open_or_die(in_path, O_RDONLY | O_CLOEXEC);
  int out_fd = open_or_die(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  int err_fd = err_path ? open_or_die(err_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC) : -1;

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_alarm;
  sigaction(SIGALRM, &sa, NULL);

  double start = now_s();
  child = fork();
  if (child < 0) {
    perror("launcher: fork");
    return 125;
  }
  if (child == 0) {
    if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0) _exit(126);
    if (err_fd >= 0 && dup2(err_fd, 2) < 0) _exit(126);
    if (cpus && sched_setaffinity(0, sizeof cpu_set, &cpu_set) != 0) {
      perror("launcher: sched_setaffinity");
      _exit(126);
    }
    execvp(argv[i], argv + i);
    fprintf(stderr, "launcher: %s: %s\n", argv[i], strerror(errno));
    _exit(127);
  }
  if (timeout_s > 0) alarm(timeout_s);

  int status = 0;
  struct rusage ru;
  pid_t got;
  do got = wait4(child, &status, 0, &ru);
  while (got < 0 && errno == EINTR);
  double wall = now_s() - start;
  alarm(0);
  if (got < 0) {
    perror("launcher: wait4");
    return 125;
  }

  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("status=%d wall=%.6f maxrss=%ld user=%.6f sys=%.6f%s\n", code, wall, ru.ru_maxrss,
         (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6,
         (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec / 1e6,
         timed_out ? " timeout=1" : "");
  return 0;
}
