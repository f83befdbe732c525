// dezip_implode.cc -- writes a ZIP archive of imploded entries with the test
// encoder: dezip_implode VARIANT OUT.zip FILE..., VARIANT 4k2, 4k3, 8k2 or 8k3.
// Entry names are the FILE arguments as given.
#include <cstdio>
#include <string>
#include <vector>

#include "support/implode_encoder.h"

namespace {

bool ReadWholeFile(const char* path, std::vector<uint8_t>* out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  out->clear();
  uint8_t buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->insert(out->end(), buffer, buffer + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool WriteWholeFile(const char* path, const std::vector<uint8_t>& data) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

}  // namespace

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
