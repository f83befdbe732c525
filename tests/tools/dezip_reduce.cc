// dezip_reduce.cc -- writes a ZIP archive of reduced entries with the test
// encoder: dezip_reduce [--reach-before-start] FACTOR OUT.zip FILE..., FACTOR
// 1 to 4 (methods 2 to 5). Entry names are the FILE arguments as given.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/reduce_encoder.h"
#include "support/zip_members.h"

int main(int argc, char** argv) {
  ReduceOptions options;
  int arg = 1;
  if (arg < argc && std::strcmp(argv[arg], "--reach-before-start") == 0) {
    options.reachBeforeStart = true;
    arg++;
  }
  if (argc - arg < 3 || std::strlen(argv[arg]) != 1 || argv[arg][0] < '1' || argv[arg][0] > '4') {
    std::fprintf(stderr, "usage: dezip_reduce [--reach-before-start] 1|2|3|4 OUT.zip FILE...\n");
    return 2;
  }
  options.factor = argv[arg++][0] - '0';
  const char* outPath = argv[arg++];
  return WritePackedZipOfFiles("dezip_reduce", outPath, argv + arg, argc - arg, static_cast<uint16_t>(options.factor + 1),
                               0, [&options](const std::vector<uint8_t>& plain) { return ReduceBytes(plain, options); });
}
