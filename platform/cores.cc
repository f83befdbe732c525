// cores.cc -- how many cores this process may use: its affinity mask, less
// where a cgroup's CPU quota gives it the time of fewer.
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

// The whole of a small file, or "" when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "re")) {
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() < 65536) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// The fewest cores any cpu.max from the process's cgroup up to the root
// allows; 0 when none sets a quota (or there is no cgroup v2).
int CgroupCores() {
  const std::string groups = ReadSmallFile("/proc/self/cgroup");
  // The unified hierarchy's line: "0::/path".
  size_t at = groups.rfind("0::", 0) == 0 ? 0 : groups.find("\n0::");
  if (at == std::string::npos) return 0;
  at += groups[at] == '\n' ? 4 : 3;
  std::string path = groups.substr(at, groups.find('\n', at) - at);
  int fewest = 0;
  for (;;) {
    const int cores = CoresOfCpuMax(ReadSmallFile("/sys/fs/cgroup" + path + "/cpu.max").c_str());
    if (cores > 0 && (fewest == 0 || cores < fewest)) fewest = cores;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || path.size() <= 1) break;
    path.resize(slash);
  }
  return fewest;
}

}  // namespace

int CoresOfCpuMax(const char* text) {
  char* end = nullptr;
  const long long quota = std::strtoll(text, &end, 10);
  if (end == text || quota <= 0 || *end != ' ') return 0;  // "max ..." or nothing readable
  const char* rest = end + 1;
  const long long period = std::strtoll(rest, &end, 10);
  if (end == rest || period <= 0) return 0;
  const long long cores = (quota + period - 1) / period;
  return cores > 4096 ? 4096 : static_cast<int>(cores);
}

int CoresAllowed() {
  int cores = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) cores = CPU_COUNT(&set);
  const int quota = CgroupCores();
  if (quota > 0 && quota < cores) cores = quota;
  return cores;
}
