// fuzz_names.h -- a second reading of entry names for the fuzz targets, made
// from the C library (mbrtowc, wcwidth, iconv's IBM437) rather than from the
// program's own tables: the host name of a central header, its characters and
// the columns a piped entry line gives it.
#pragma once

#include <iconv.h>
#include <locale.h>
#include <wchar.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"

inline locale_t FuzzUtf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) FuzzFail("no C.UTF-8 locale");
  return loc;
}

// The length of the character at s[0..n): a well-formed UTF-8 sequence, or
// 1 (with *valid false) where none begins.
inline size_t FuzzCharAt(const char* s, size_t n, wchar_t* wc, bool* valid) {
  locale_t before = uselocale(FuzzUtf8Locale());
  mbstate_t st{};
  size_t r = mbrtowc(wc, s, n, &st);
  uselocale(before);
  *valid = r != 0 && r <= 4 && static_cast<uint32_t>(*wc) <= 0x10FFFF;
  return *valid ? r : 1;
}

inline bool FuzzWellFormed(const std::string& s) {
  wchar_t wc;
  bool valid = true;
  for (size_t at = 0; at < s.size() && valid;) at += FuzzCharAt(s.data() + at, s.size() - at, &wc, &valid);
  return valid;
}

// Columns of a name on the entry line: wcwidth, and 1 where it gives none.
inline size_t FuzzColumns(const std::string& s) {
  size_t columns = 0;
  wchar_t wc;
  bool valid;
  for (size_t at = 0; at < s.size();) {
    at += FuzzCharAt(s.data() + at, s.size() - at, &wc, &valid);
    int w = -1;
    if (valid) {
      locale_t before = uselocale(FuzzUtf8Locale());
      w = wcwidth(wc);
      uselocale(before);
    }
    columns += w < 0 ? 1 : static_cast<size_t>(w);
  }
  return columns;
}

inline uint32_t FuzzCrc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

inline std::string FuzzFromCp437(const std::string& raw) {
  static iconv_t cd = iconv_open("UTF-8", "IBM437");
  if (cd == reinterpret_cast<iconv_t>(-1)) FuzzFail("no IBM437 in iconv");
  std::string out(raw.size() * 3, '\0');
  char* in = const_cast<char*>(raw.data());
  size_t inLeft = raw.size();
  char* o = out.data();
  size_t outLeft = out.size();
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1)) FuzzFail("iconv IBM437");
  out.resize(out.size() - outLeft);
  return out;
}

// The host name of the central header at h (whole, with its name and extra
// field), '/' left as it stands.
inline std::string FuzzHostName(const uint8_t* h) {
  auto get16 = [](const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); };
  uint16_t nameLength = get16(h + 28), extraLength = get16(h + 30);
  const uint8_t* raw = h + 46;
  std::string cut(reinterpret_cast<const char*>(raw), nameLength);
  cut = cut.substr(0, cut.find('\0'));
  if (get16(h + 8) & 0x0800) return cut;
  const uint8_t* x = raw + nameLength;
  for (size_t at = 0; at + 4 <= extraLength;) {
    uint16_t tag = get16(x + at), size = get16(x + at + 2);
    if (at + 4 + size > extraLength) break;
    if (tag == 0x7075) {
      const uint8_t* d = x + at + 4;
      uint32_t crc = size >= 5 ? static_cast<uint32_t>(d[1] | (d[2] << 8) | (d[3] << 16)) |
                                     (static_cast<uint32_t>(d[4]) << 24)
                               : 0;
      if (size >= 5 && d[0] == 1 && crc == FuzzCrc32(raw, nameLength)) {
        std::string u(reinterpret_cast<const char*>(d + 5), size - 5u);
        u = u.substr(0, u.find('\0'));
        if (!u.empty() && FuzzWellFormed(u)) return u;
      }
      break;
    }
    at += 4 + size;
  }
  uint8_t host = h[5];
  bool dos = host == 0 || host == 6 || host == 10 || host == 11 || host == 14;
  bool high = false;
  for (char c : cut) high |= static_cast<unsigned char>(c) >= 0x80;
  return dos && high ? FuzzFromCp437(cut) : cut;
}
