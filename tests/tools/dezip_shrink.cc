// dezip_shrink.cc -- writes a ZIP archive of shrunk entries with the test
// encoder: dezip_shrink [--clear-when-full] OUT.zip FILE...
// Entry names are the FILE arguments as given. With --clear-when-full a
// partial clearing (256,2) is issued each time the code table is full.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/shrink_encoder.h"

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
  ShrinkOptions options;
  int arg = 1;
  if (arg < argc && std::strcmp(argv[arg], "--clear-when-full") == 0) {
    options.clearWhenFull = true;
    arg++;
  }
  if (argc - arg < 2) {
    std::fprintf(stderr, "usage: dezip_shrink [--clear-when-full] OUT.zip FILE...\n");
    return 2;
  }
  const char* outPath = argv[arg++];
  std::vector<ShrinkZipEntry> entries;
  for (; arg < argc; arg++) {
    ShrinkZipEntry e;
    e.name = argv[arg];
    if (!ReadWholeFile(argv[arg], &e.plain)) {
      std::fprintf(stderr, "dezip_shrink: cannot read %s\n", argv[arg]);
      return 1;
    }
    if (e.plain.size() > 0xFFFFFFFFu) {
      std::fprintf(stderr, "dezip_shrink: %s is too large\n", argv[arg]);
      return 1;
    }
    e.packed = ShrinkBytes(e.plain, options);
    entries.push_back(std::move(e));
  }
  if (!WriteWholeFile(outPath, BuildShrinkZip(entries))) {
    std::fprintf(stderr, "dezip_shrink: cannot write %s\n", outPath);
    return 1;
  }
  return 0;
}
