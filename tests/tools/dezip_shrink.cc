// dezip_shrink.cc -- writes a ZIP archive of shrunk entries with the test
// encoder: dezip_shrink [--clear-when-full] OUT.zip FILE...
// Entry names are the FILE arguments as given. With --clear-when-full a
// partial clearing (256,2) is issued each time the code table is full.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/shrink_encoder.h"
#include "support/zip_members.h"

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
