// columns.cc -- how many terminal columns a character takes.
//
// wcwidth answers only under a UTF-8 locale. dezip takes C.UTF-8 for it,
// whatever the environment says, so that a piped transcript is the same
// with or without LANG; the environment's locale serves only where C.UTF-8
// is missing and it is UTF-8 itself. The locale is used for these calls
// alone (uselocale), never made the process's.
#include <langinfo.h>
#include <locale.h>
#include <wchar.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {

locale_t g_utf8 = static_cast<locale_t>(0);
bool g_looked = false;  // g_utf8 was looked for

bool IsUtf8(locale_t loc) { return std::strcmp(nl_langinfo_l(CODESET, loc), "UTF-8") == 0; }

locale_t Utf8Locale() {
  if (g_looked) return g_utf8;
  g_looked = true;
  for (const char* name : {"C.UTF-8", ""}) {
    locale_t loc = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) continue;
    if (IsUtf8(loc)) {
      g_utf8 = loc;
      break;
    }
    freelocale(loc);
  }
  return g_utf8;
}

}  // namespace

int CodePointColumns(uint32_t codePoint) {
  // Printable ASCII takes one column under every locale: most names ask no more.
  if (codePoint >= 0x20 && codePoint < 0x7F) return 1;
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return -1;
  locale_t before = uselocale(loc);
  int columns = wcwidth(static_cast<wchar_t>(codePoint));
  uselocale(before);
  return columns;
}

void ResetColumns() {
  if (g_utf8 != static_cast<locale_t>(0)) freelocale(g_utf8);
  g_utf8 = static_cast<locale_t>(0);
  g_looked = false;
}
