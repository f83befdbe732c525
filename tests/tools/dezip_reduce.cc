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
  std::vector<PackedMember> members;
  for (; arg < argc; arg++) {
    PackedMember m;
    m.name = argv[arg];
    m.method = static_cast<uint16_t>(options.factor + 1);
    if (!ReadWholeFile(argv[arg], &m.plain)) {
      std::fprintf(stderr, "dezip_reduce: cannot read %s\n", argv[arg]);
      return 1;
    }
    m.packed = ReduceBytes(m.plain, options);
    if (m.plain.size() > 0xFFFFFFFEu || m.packed.size() > 0xFFFFFFFEu) {
      std::fprintf(stderr, "dezip_reduce: %s is too large\n", argv[arg]);
      return 1;
    }
    members.push_back(std::move(m));
  }
  if (!WriteWholeFile(outPath, BuildPackedZip(members))) {
    std::fprintf(stderr, "dezip_reduce: cannot write %s\n", outPath);
    return 1;
  }
  return 0;
}
