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
  return WritePackedZipOfFiles("dezip_shrink", outPath, argv + arg, argc - arg, 1, 0,
                               [&options](const std::vector<uint8_t>& plain) { return ShrinkBytes(plain, options); });
}
