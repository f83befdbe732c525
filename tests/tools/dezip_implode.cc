// dezip_implode.cc -- writes a ZIP archive of imploded entries with the test
// encoder: dezip_implode VARIANT OUT.zip FILE..., VARIANT 4k2, 4k3, 8k2 or 8k3.
// Entry names are the FILE arguments as given.
#include <cstdio>
#include <string>
#include <vector>

#include "support/implode_encoder.h"
#include "support/zip_members.h"

int main(int argc, char** argv) {
  ImplodeVariant variant;
  if (argc < 4 || !ParseImplodeVariant(argv[1], &variant)) {
    std::fprintf(stderr, "usage: dezip_implode 4k2|4k3|8k2|8k3 OUT.zip FILE...\n");
    return 2;
  }
  std::vector<ImplodeZipEntry> entries;
  for (int i = 3; i < argc; i++) {
    ImplodeZipEntry e;
    e.name = argv[i];
    if (!ReadWholeFile(argv[i], &e.plain)) {
      std::fprintf(stderr, "dezip_implode: cannot read %s\n", argv[i]);
      return 1;
    }
    if (e.plain.size() > 0xFFFFFFFFu) {
      std::fprintf(stderr, "dezip_implode: %s is too large\n", argv[i]);
      return 1;
    }
    e.packed = ImplodeBytes(e.plain, variant);
    e.flags = ImplodeFlags(variant);
    entries.push_back(std::move(e));
  }
  if (!WriteWholeFile(argv[2], BuildImplodeZip(entries))) {
    std::fprintf(stderr, "dezip_implode: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
