// names.cc -- the host name of an entry, and the UTF-8 reading that the
// 79-character cut and the console's display share.
#include "directory/names.h"

#include <cstring>

#include "directory/records.h"
#include "engine/streams.h"

namespace {

constexpr uint16_t kFlagUtf8 = 0x0800;        // general-purpose flag bit 11
constexpr uint16_t kUnicodePathTag = 0x7075;  // Info-ZIP Unicode Path extra field
constexpr uint8_t kUnicodePathVersion = 1;
constexpr uint32_t kCentralFixed = 46;

// The upper half of code page 437 (bytes 0x80 to 0xFF) as Unicode code
// points, from the Unicode Consortium's mapping MAPPINGS/VENDORS/MICSFT/PC/
// CP437.TXT; the lower half is ASCII.
const uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Hosts whose archivers wrote names in the DOS code page: FAT, HPFS, NTFS
// (10 in the application note's numbering, 11 in Info-ZIP's), VFAT.
bool DosFamilyHost(uint8_t host) {
  return host == 0 || host == 6 || host == 10 || host == 11 || host == 14;
}

size_t UpToNul(const uint8_t* text, size_t length) {
  const void* nul = std::memchr(text, '\0', length);
  return nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - text) : length;
}

void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {  // the table holds nothing above U+FFFF
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool WellFormedUtf8(const char* text, size_t length) {
  uint32_t cp;
  for (size_t at = 0; at < length;) {
    int n = Utf8Sequence(text + at, length - at, &cp);
    if (n == 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// The UTF-8 name of a Unicode Path field that belongs to `raw`; false when
// there is none, it is not version 1, its CRC-32 is not the raw name's (the
// name was changed by a tool that did not know the field), or it holds no
// well-formed UTF-8 name.
bool UnicodePathName(const uint8_t* extra, uint16_t extraLength, const uint8_t* raw,
                     uint16_t rawLength, std::string* out) {
  const uint8_t* data;
  uint16_t size;
  if (!FindExtraBlock(extra, extraLength, kUnicodePathTag, &data, &size)) return false;
  if (size < 5 || data[0] != kUnicodePathVersion) return false;
  if (Get32(data + 1) != ~Crc32Careful(0xFFFFFFFF, raw, rawLength)) return false;
  const char* name = reinterpret_cast<const char*>(data + 5);
  size_t length = UpToNul(data + 5, size - 5u);
  if (length == 0 || !WellFormedUtf8(name, length)) return false;
  out->assign(name, length);
  return true;
}

}  // namespace

void DecideHostName(const uint8_t* header, std::string* hostName) {
  uint8_t host = header[5];
  uint16_t flags = Get16(header + 8);
  uint16_t rawLength = Get16(header + 28);
  const uint8_t* raw = header + kCentralFixed;
  const uint8_t* extra = raw + rawLength;
  size_t untilNul = UpToNul(raw, rawLength);

  if (!(flags & kFlagUtf8)) {
    if (UnicodePathName(extra, Get16(header + 30), raw, rawLength, hostName)) return;
    if (DosFamilyHost(host)) {
      bool high = false;
      for (size_t i = 0; i < untilNul; i++) high |= raw[i] >= 0x80;
      if (high) {
        hostName->clear();
        AppendCp437AsUtf8(raw, untilNul, hostName);
        return;
      }
    }
  }
  // Flag bit 11, or a host that wrote its own bytes.
  hostName->assign(reinterpret_cast<const char*>(raw), untilNul);
}

void AppendCp437AsUtf8(const uint8_t* text, size_t length, std::string* out) {
  for (size_t i = 0; i < length; i++)
    AppendUtf8(text[i] < 0x80 ? text[i] : kCp437High[text[i] - 0x80], out);
}

int Utf8Sequence(const char* text, size_t length, uint32_t* codePoint) {
  if (length == 0) return 0;
  auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) {
    *codePoint = b0;
    return 1;
  }
  int n;
  uint32_t cp, least;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, least = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, least = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, least = 0x10000;
  } else {
    return 0;  // a continuation byte, C0, C1 or F5 to FF
  }
  if (length < static_cast<size_t>(n)) return 0;
  for (int i = 1; i < n; i++) {
    auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *codePoint = cp;
  return n;
}

size_t CharactersPrefix(const std::string& name, size_t characters) {
  size_t at = 0;
  uint32_t cp;
  for (size_t count = 0; count < characters && at < name.size(); count++) {
    int n = Utf8Sequence(name.data() + at, name.size() - at, &cp);
    at += n > 0 ? static_cast<size_t>(n) : 1;
  }
  return at;
}
