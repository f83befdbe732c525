// zip_members.cc -- central-directory walk over an archive in memory, fixture
// paths and `unzip -p` for the decoder tests.
#include "support/zip_members.h"

#include <cstdio>
#include <cstdlib>

#include "directory/records.h"

namespace {
using Bytes = std::vector<uint8_t>;
}  // namespace

std::vector<ZipMember> ReadZipMembers(const Bytes& zip) {
  std::vector<ZipMember> members;
  if (zip.size() < 22) return members;
  const uint8_t* const z = zip.data();
  size_t end = zip.size() - 22;
  while (end > 0 && Get32(z + end) != 0x06054b50) end--;
  if (Get32(z + end) != 0x06054b50) return members;
  size_t at = Get32(z + end + 16);
  for (uint32_t i = 0, n = Get16(z + end + 10); i < n; i++) {
    ZipMember m;
    m.flags = Get16(z + at + 8);
    m.method = Get16(z + at + 10);
    m.crc = Get32(z + at + 16);
    m.compressedSize = Get32(z + at + 20);
    m.uncompressedSize = Get32(z + at + 24);
    uint32_t nameLen = Get16(z + at + 28);
    m.name.assign(zip.begin() + at + 46, zip.begin() + at + 46 + nameLen);
    size_t local = Get32(z + at + 42);
    size_t data = local + 30 + Get16(z + local + 26) + Get16(z + local + 28);
    m.data.assign(zip.begin() + data, zip.end());
    members.push_back(m);
    at += 46 + nameLen + Get16(z + at + 30) + Get16(z + at + 32);
  }
  return members;
}

std::string FixturePath(const std::string& name) {
  const char* dir = std::getenv("DEZIP_FIXTURES");
  return std::string(dir != nullptr ? dir : "tests/fixtures") + "/" + name;
}

Bytes ReadWholeFile(const std::string& path) {
  Bytes out;
  if (!ReadWholeFile(path, &out)) out.clear();
  return out;
}

bool ReadWholeFile(const std::string& path, Bytes* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out->clear();
  uint8_t buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->insert(out->end(), buffer, buffer + n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool WriteWholeFile(const std::string& path, const Bytes& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

Bytes UnzipPipe(const std::string& archive, const std::string& name) {
  std::string cmd = "unzip -p '" + archive + "' '" + name + "'";
  Bytes out;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  uint8_t buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.insert(out.end(), buffer, buffer + n);
  pclose(p);
  return out;
}
