// dezip_deflate64.cc -- writes a ZIP archive of Deflate64 entries with the
// test encoder: dezip_deflate64 BLOCKS OUT.zip FILE..., BLOCKS dynamic, fixed,
// stored or mixed. Entry names are the FILE arguments as given.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/deflate64_encoder.h"
#include "support/zip_members.h"

int main(int argc, char** argv) {
  Deflate64Options options;
  const std::string blocks = argc > 1 ? argv[1] : "";
  if (blocks == "dynamic") {
    options.blocks = Deflate64Blocks::kDynamic;
  } else if (blocks == "fixed") {
    options.blocks = Deflate64Blocks::kFixed;
  } else if (blocks == "stored") {
    options.blocks = Deflate64Blocks::kStored;
  } else if (blocks == "mixed") {
    options.blocks = Deflate64Blocks::kMixed;
  } else {
    argc = 0;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: dezip_deflate64 dynamic|fixed|stored|mixed OUT.zip FILE...\n");
    return 2;
  }
  std::vector<Deflate64ZipEntry> entries;
  for (int i = 3; i < argc; i++) {
    Deflate64ZipEntry e;
    e.name = argv[i];
    if (!ReadWholeFile(argv[i], &e.plain)) {
      std::fprintf(stderr, "dezip_deflate64: cannot read %s\n", argv[i]);
      return 1;
    }
    if (e.plain.size() > 0xFFFFFFFFu) {
      std::fprintf(stderr, "dezip_deflate64: %s is too large\n", argv[i]);
      return 1;
    }
    e.packed = Deflate64Bytes(e.plain, options);
    entries.push_back(std::move(e));
  }
  if (!WriteWholeFile(argv[2], BuildDeflate64Zip(entries))) {
    std::fprintf(stderr, "dezip_deflate64: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
