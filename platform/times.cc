// times.cc -- DOS time stamps: the local time zone, a stamp as a host time,
// and a file's modification time set from one.
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {

int DaysInMonth(int month, int year) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

void TakeTimeZone() {
  // Unset, TZ makes the C library stat the zone file at every conversion to
  // look for a change; named, the zone is read once. The same file either way.
  if (std::getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 0);
  tzset();
}

bool DosStampTime(uint32_t dosStamp, time_t* when) {
  int seconds = static_cast<int>(dosStamp & 31) * 2;
  int minute = static_cast<int>((dosStamp >> 5) & 63);
  int hour = static_cast<int>((dosStamp >> 11) & 31);
  int day = static_cast<int>((dosStamp >> 16) & 31);
  int month = static_cast<int>((dosStamp >> 21) & 15);
  int year = 1980 + static_cast<int>(dosStamp >> 25);
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(month, year) || hour > 23 ||
      minute > 59 || seconds > 58)
    return false;
  struct tm local {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = seconds;
  local.tm_isdst = -1;
  *when = mktime(&local);
  return *when != static_cast<time_t>(-1);
}

bool SetFileDateTime(FileHandle file, uint32_t dosStamp) {
  FileSlot* s = SlotOf(file);
  if (s == nullptr || (s->kind != SlotKind::HostRead && s->kind != SlotKind::HostCreated))
    return false;
  time_t when;
  if (!DosStampTime(dosStamp, &when)) return false;
  struct timespec times[2];
  times[0].tv_sec = when;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  // The caller ignores a failure, so it leaves LastIoError alone.
  if (s->fd >= 0) return futimens(s->fd, times) == 0;
  if (s->kind == SlotKind::HostCreated) return utimensat(s->dirFd, s->temp.c_str(), times, 0) == 0;
  return false;
}
