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
  return WritePackedZipOfFiles("dezip_implode", argv[2], argv + 3, argc - 3, 6, ImplodeFlags(variant),
                               [variant](const std::vector<uint8_t>& plain) { return ImplodeBytes(plain, variant); });
}
