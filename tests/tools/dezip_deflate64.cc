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
  return WritePackedZipOfFiles("dezip_deflate64", argv[2], argv + 3, argc - 3, 9, 0,
                               [&options](const std::vector<uint8_t>& plain) { return Deflate64Bytes(plain, options); });
}
