/* ref_libdeflate.c -- the benchmark's speed-of-light extractor for deflate.
 *
 * usage: ref_libdeflate [-j N] ARCHIVE TARGET_DIR   extract every entry into TARGET_DIR
 *        ref_libdeflate [-j N] -t ARCHIVE           decompress and check CRCs, write nothing
 *
 * Reads the central directory, then for each stored or deflated entry reads
 * its whole compressed data with one pread(), decompresses it in one call to
 * libdeflate into a buffer of the entry's size, checks the CRC-32 and writes
 * the file with one write() and its DOS time stamp. No streaming: the least
 * work an extractor can do per entry. With -j N, N threads take entries in
 * turn from one counter, each with its own decompressor and buffers: the
 * parallel extractor to compare with, and without -j one thread.
 * Any entry it cannot handle (another method, Zip64, a bad CRC, an unsafe
 * name) makes it exit 1 after the walk; on success it prints
 *   entries=<n> files=<n> bytes=<total uncompressed>
 * It is a measuring tool for trusted corpora, not an extractor for users.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum {
  kEndRecordSize = 22,
  kMaxComment = 65535,
  kCentralHeaderSize = 46,
  kLocalHeaderSize = 30,
};
static const uint32_t kEndSignature = 0x06054b50;
static const uint32_t kCentralSignature = 0x02014b50;
static const uint32_t kLocalSignature = 0x04034b50;

static uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static uint32_t get32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static int read_at(int fd, void* buf, size_t n, uint64_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, (char*)buf + done, n - done, (off_t)(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    done += (size_t)r;
  }
  return 0;
}

static int write_all(int fd, const void* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = write(fd, (const char*)buf + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    done += (size_t)r;
  }
  return 0;
}

/* Grows *buf to at least n bytes (never shrinks). */
static void* reserve(void** buf, size_t* cap, size_t n) {
  if (n > *cap) {
    size_t want = n < 65536 ? 65536 : n;
    void* p = realloc(*buf, want);
    if (p == NULL) {
      fprintf(stderr, "ref_libdeflate: out of memory (%zu bytes)\n", want);
      exit(2);
    }
    *buf = p;
    *cap = want;
  }
  return *buf;
}

/* Makes every directory on path up to (not including) its last component. */
static void make_parents(char* path) {
  for (char* p = path + 1; *p != '\0'; p++) {
    if (*p != '/') continue;
    *p = '\0';
    if (mkdir(path, 0755) != 0 && errno != EEXIST) {
      /* the open that follows reports the failure */
    }
    *p = '/';
  }
}

/* A name that would leave the target directory. */
static int unsafe_name(const char* name) {
  if (name[0] == '/' || name[0] == '\0') return 1;
  const char* s = name;
  for (;;) {
    const char* e = strchr(s, '/');
    size_t len = e ? (size_t)(e - s) : strlen(s);
    if (len == 2 && s[0] == '.' && s[1] == '.') return 1;
    if (e == NULL) return 0;
    s = e + 1;
  }
}

static void set_dos_time(int fd, uint16_t dos_time, uint16_t dos_date) {
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_year = ((dos_date >> 9) & 0x7f) + 80;
  tm.tm_mon = ((dos_date >> 5) & 0x0f) - 1;
  tm.tm_mday = dos_date & 0x1f;
  tm.tm_hour = (dos_time >> 11) & 0x1f;
  tm.tm_min = (dos_time >> 5) & 0x3f;
  tm.tm_sec = (dos_time & 0x1f) * 2;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t == (time_t)-1) return;
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  futimens(fd, ts);
}

/* What every thread shares: set before they start, read-only after. */
static int g_fd;
static int g_decode_only;
static const char* g_target;
static size_t g_target_len;
static const uint8_t* g_cd;
static uint32_t g_entries;
static size_t* g_starts;          /* offset of each central header in g_cd */
static atomic_uint g_next;        /* the next entry to take */
static atomic_uint g_failures, g_done, g_files;
static atomic_ullong g_total;

static void* extract_entries(void* unused);

int main(int argc, char** argv) {
  int decode_only = 0;
  int threads = 1;
  int a = 1;
  if (a + 1 < argc && strcmp(argv[a], "-j") == 0) {
    threads = atoi(argv[a + 1]);
    if (threads < 1) threads = 1;
    a += 2;
  }
  if (a < argc && strcmp(argv[a], "-t") == 0) {
    decode_only = 1;
    a++;
  }
  if (argc - a != (decode_only ? 1 : 2)) {
    fprintf(stderr, "usage: ref_libdeflate [-j N] ARCHIVE TARGET_DIR | ref_libdeflate [-j N] -t ARCHIVE\n");
    return 2;
  }
  const char* archive = argv[a];
  const char* target = decode_only ? NULL : argv[a + 1];

  int fd = open(archive, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    fprintf(stderr, "ref_libdeflate: %s: %s\n", archive, strerror(errno));
    return 2;
  }
  uint64_t size = (uint64_t)st.st_size;

  /* The end record is in the last 22 + 65535 bytes. */
  size_t tail_len = size < kEndRecordSize + kMaxComment ? (size_t)size : kEndRecordSize + kMaxComment;
  uint8_t* tail = malloc(tail_len ? tail_len : 1);
  if (tail == NULL || read_at(fd, tail, tail_len, size - tail_len) != 0) {
    fprintf(stderr, "ref_libdeflate: cannot read the end of %s\n", archive);
    return 2;
  }
  const uint8_t* end = NULL;
  for (size_t i = tail_len >= kEndRecordSize ? tail_len - kEndRecordSize + 1 : 0; i-- > 0;) {
    if (get32(tail + i) == kEndSignature) {
      end = tail + i;
      break;
    }
  }
  if (end == NULL) {
    fprintf(stderr, "ref_libdeflate: no end-of-central-directory record\n");
    return 2;
  }
  uint32_t entries = get16(end + 10);
  uint32_t cd_size = get32(end + 12);
  uint32_t cd_offset = get32(end + 16);
  if (entries == 0xffff || cd_size == 0xffffffffu || cd_offset == 0xffffffffu) {
    fprintf(stderr, "ref_libdeflate: Zip64 archives are not handled\n");
    return 2;
  }
  uint8_t* cd = malloc(cd_size ? cd_size : 1);
  if (cd == NULL || read_at(fd, cd, cd_size, cd_offset) != 0) {
    fprintf(stderr, "ref_libdeflate: cannot read the central directory\n");
    return 2;
  }
  free(tail);

  /* Where each central header starts, so that threads can take any entry. */
  g_starts = malloc(((size_t)entries + 1) * sizeof *g_starts);
  size_t at = 0;
  for (uint32_t n = 0; n < entries; n++) {
    if (at + kCentralHeaderSize > cd_size || get32(cd + at) != kCentralSignature) {
      fprintf(stderr, "ref_libdeflate: bad central header %u\n", n);
      return 2;
    }
    g_starts[n] = at;
    at += kCentralHeaderSize + get16(cd + at + 28) + get16(cd + at + 30) + get16(cd + at + 32);
  }
  g_fd = fd;
  g_decode_only = decode_only;
  g_target = target;
  g_target_len = target ? strlen(target) : 0;
  g_cd = cd;
  g_entries = entries;
  pthread_t* ids = malloc((size_t)threads * sizeof *ids);
  for (int t = 1; t < threads; t++) pthread_create(&ids[t], NULL, extract_entries, NULL);
  extract_entries(NULL);
  for (int t = 1; t < threads; t++) pthread_join(ids[t], NULL);
  free(ids);
  free(g_starts);
  free(cd);
  close(fd);
  printf("entries=%u files=%u bytes=%llu\n", atomic_load(&g_done), atomic_load(&g_files),
         (unsigned long long)atomic_load(&g_total));
  return atomic_load(&g_failures) ? 1 : 0;
}

static void* extract_entries(void* unused) {
  (void)unused;
  const int fd = g_fd;
  const int decode_only = g_decode_only;
  const char* target = g_target;
  const uint8_t* cd = g_cd;
  struct libdeflate_decompressor* dec = libdeflate_alloc_decompressor();
  if (dec == NULL) exit(2);

  void* in_buf = NULL;
  size_t in_cap = 0;
  void* out_buf = NULL;
  size_t out_cap = 0;
  size_t target_len = g_target_len;
  char* path = malloc(target_len + 1 + 65536 + 1);
  uint8_t local[kLocalHeaderSize];

  unsigned failures = 0, done = 0, files = 0;
  uint64_t total = 0;
  for (uint32_t n; (n = atomic_fetch_add(&g_next, 1)) < g_entries;) {
    const uint8_t* h = cd + g_starts[n];
    uint16_t flags = get16(h + 8);
    uint16_t method = get16(h + 10);
    uint16_t dos_time = get16(h + 12);
    uint16_t dos_date = get16(h + 14);
    uint32_t crc = get32(h + 16);
    uint32_t csize = get32(h + 20);
    uint32_t usize = get32(h + 24);
    uint16_t name_len = get16(h + 28);
    uint16_t extra_len = get16(h + 30);
    uint16_t comment_len = get16(h + 32);
    uint32_t local_offset = get32(h + 42);
    char name[65536];
    memcpy(name, h + kCentralHeaderSize, name_len);
    name[name_len] = '\0';
    (void)extra_len;
    (void)comment_len;

    if (csize == 0xffffffffu || usize == 0xffffffffu || local_offset == 0xffffffffu) {
      fprintf(stderr, "ref_libdeflate: %s: Zip64 entry\n", name);
      failures++;
      continue;
    }
    if ((flags & 1) || (method != 0 && method != 8)) {
      fprintf(stderr, "ref_libdeflate: %s: method %u%s not handled\n", name, method,
              (flags & 1) ? " (encrypted)" : "");
      failures++;
      continue;
    }
    if (unsafe_name(name)) {
      fprintf(stderr, "ref_libdeflate: %s: unsafe name\n", name);
      failures++;
      continue;
    }
    int is_dir = name_len > 0 && name[name_len - 1] == '/';

    if (read_at(fd, local, kLocalHeaderSize, local_offset) != 0 || get32(local) != kLocalSignature) {
      fprintf(stderr, "ref_libdeflate: %s: bad local header\n", name);
      failures++;
      continue;
    }
    uint64_t data = (uint64_t)local_offset + kLocalHeaderSize + get16(local + 26) + get16(local + 28);

    uint8_t* out = reserve(&out_buf, &out_cap, usize ? usize : 1);
    if (method == 0) {
      if (csize != usize || read_at(fd, out, usize, data) != 0) {
        fprintf(stderr, "ref_libdeflate: %s: cannot read stored data\n", name);
        failures++;
        continue;
      }
    } else {
      uint8_t* in = reserve(&in_buf, &in_cap, csize ? csize : 1);
      if (read_at(fd, in, csize, data) != 0) {
        fprintf(stderr, "ref_libdeflate: %s: cannot read compressed data\n", name);
        failures++;
        continue;
      }
      enum libdeflate_result r = libdeflate_deflate_decompress(dec, in, csize, out, usize, NULL);
      if (r != LIBDEFLATE_SUCCESS) {
        fprintf(stderr, "ref_libdeflate: %s: inflate failed (%d)\n", name, (int)r);
        failures++;
        continue;
      }
    }
    if (libdeflate_crc32(0, out, usize) != crc) {
      fprintf(stderr, "ref_libdeflate: %s: CRC mismatch\n", name);
      failures++;
      continue;
    }
    done++;
    total += usize;
    if (decode_only) {
      if (!is_dir) files++;
      continue;
    }

    memcpy(path, target, target_len);
    path[target_len] = '/';
    memcpy(path + target_len + 1, name, name_len + 1);
    if (is_dir) {
      make_parents(path);  /* the name ends in '/', so this makes it too */
      continue;
    }
    int out_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0 && errno == ENOENT) {
      make_parents(path);
      out_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (out_fd < 0 || write_all(out_fd, out, usize) != 0) {
      fprintf(stderr, "ref_libdeflate: %s: %s\n", path, strerror(errno));
      if (out_fd >= 0) close(out_fd);
      failures++;
      continue;
    }
    set_dos_time(out_fd, dos_time, dos_date);
    if (close(out_fd) != 0) {
      fprintf(stderr, "ref_libdeflate: %s: close: %s\n", path, strerror(errno));
      failures++;
      continue;
    }
    files++;
  }

  libdeflate_free_decompressor(dec);
  free(in_buf);
  free(out_buf);
  free(path);
  atomic_fetch_add(&g_failures, failures);
  atomic_fetch_add(&g_done, done);
  atomic_fetch_add(&g_files, files);
  atomic_fetch_add(&g_total, total);
  return NULL;
}
