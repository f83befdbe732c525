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
  // An end record without an archive comment takes 22 bytes; a shorter input cannot hold one, and
  // the unsigned subtraction below would wrap around.
  if (zip.size() < 22) return members;
  const uint8_t* const z = zip.data();
  // The search starts at the last place a record fits and walks back, so a trailing archive
  // comment is passed over. The loop stops at 0 without testing it, hence the second signature
  // check.
  size_t end = zip.size() - 22;
  while (end > 0 && Get32(z + end) != 0x06054b50) end--;
  if (Get32(z + end) != 0x06054b50) return members;
  size_t at = Get32(z + end + 16);
  for (uint32_t i = 0, n = Get16(z + end + 10); i < n; i++) {
    ZipMember m;
    m.flags = Get16(z + at + 8);
    m.method = Get16(z + at + 10);
    // CRC and sizes are taken from the central record, because a local header may leave them to a
    // data descriptor.
    m.crc = Get32(z + at + 16);
    m.compressedSize = Get32(z + at + 20);
    m.uncompressedSize = Get32(z + at + 24);
    uint32_t nameLen = Get16(z + at + 28);
    m.name.assign(zip.begin() + at + 46, zip.begin() + at + 46 + nameLen);
    size_t local = Get32(z + at + 42);
    // The local header has its own name and extra lengths, and its extra field may differ from the
    // central one. With local = 0, a name of 5 bytes and no extra field, the data starts at 35.
    size_t data = local + 30 + Get16(z + local + 26) + Get16(z + local + 28);
    m.data.assign(zip.begin() + data, zip.end());
    members.push_back(m);
    // Steps over the 46 fixed bytes, the name, the extra field and the comment to the next central
    // header.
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
  // A read error can leave part of the file in out; clearing it makes every failure look the same.
  // An empty file gives that result too, so use the bool overload to tell them apart.
  if (!ReadWholeFile(path, &out)) out.clear();
  return out;
}

bool ReadWholeFile(const std::string& path, Bytes* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  // Comes after the open, so a file that cannot be opened leaves *out as it was.
  out->clear();
  uint8_t buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->insert(out->end(), buffer, buffer + n);
  // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart,
  // and it needs the stream still open.
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool WriteWholeFile(const std::string& path, const Bytes& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // Buffered bytes may reach the disk only here, so closing can fail too. fclose stands first in
  // the condition so that it also runs after a short write.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

namespace {

void Put16(Bytes& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// Low half first: 0x04034B50 goes out as 50 4B 03 04.
void Put32(Bytes& v, uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}

// Seconds count in steps of two: 24576 + 1088 + 28 = 0x645C. The fixed stamp keeps archives of
// equal input identical.
constexpr uint32_t kDosTime = (12 << 11) | (34 << 5) | (56 / 2);     // 12:34:56
constexpr uint32_t kDosDate = ((2020 - 1980) << 9) | (6 << 5) | 15;  // 2020-06-15

// The fields a local header and a central header share, from the version needed on.
void PutCommon(Bytes& zip, const PackedMember& m, uint32_t crc) {
  Put16(zip, 20);  // version needed: 2.0
  Put16(zip, m.flags);
  Put16(zip, m.method);
  Put16(zip, kDosTime);
  Put16(zip, kDosDate);
  Put32(zip, crc);
  Put32(zip, static_cast<uint32_t>(m.packed.size()));
  Put32(zip, static_cast<uint32_t>(m.plain.size()));
  Put16(zip, static_cast<uint32_t>(m.name.size()));
  Put16(zip, 0);  // extra field
}

}  // namespace

uint32_t TableCrc32(const uint8_t* data, size_t size) {
  // Built once, on the first call.
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // Starts from all ones and is inverted at the end, so empty input gives 0.
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < size; i++) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

Bytes BuildPackedZip(const std::vector<PackedMember>& members) {
  Bytes zip;
  // Both run parallel to members: filled in the first pass, read by index when the central headers
  // are written.
  std::vector<uint32_t> offsets, crcs;
  for (const PackedMember& m : members) {
    crcs.push_back(TableCrc32(m.plain.data(), m.plain.size()));
    offsets.push_back(static_cast<uint32_t>(zip.size()));
    Put32(zip, 0x04034B50);
    PutCommon(zip, m, crcs.back());
    zip.insert(zip.end(), m.name.begin(), m.name.end());
    zip.insert(zip.end(), m.packed.begin(), m.packed.end());
  }
  const uint32_t cdStart = static_cast<uint32_t>(zip.size());
  for (size_t i = 0; i < members.size(); i++) {
    Put32(zip, 0x02014B50);
    Put16(zip, 20);  // made by: MS-DOS, 2.0
    PutCommon(zip, members[i], crcs[i]);
    Put16(zip, 0);  // comment
    Put16(zip, 0);  // disk
    Put16(zip, 0);  // internal attributes
    Put32(zip, 0);  // external attributes
    Put32(zip, offsets[i]);
    zip.insert(zip.end(), members[i].name.begin(), members[i].name.end());
  }
  // Measured before the end record is appended, which must not count towards the directory.
  const uint32_t cdSize = static_cast<uint32_t>(zip.size()) - cdStart;
  Put32(zip, 0x06054B50);
  Put16(zip, 0);
  Put16(zip, 0);
  Put16(zip, static_cast<uint32_t>(members.size()));
  Put16(zip, static_cast<uint32_t>(members.size()));
  Put32(zip, cdSize);
  Put32(zip, cdStart);
  // No archive comment, so ReadZipMembers finds this record at its first position.
  Put16(zip, 0);
  return zip;
}

int WritePackedZipOfFiles(const char* tool, const char* outPath, char* const* files, int count, uint16_t method,
                          uint16_t flags, const std::function<Bytes(const Bytes&)>& pack) {
  std::vector<PackedMember> members;
  for (int i = 0; i < count; i++) {
    PackedMember m;
    m.name = files[i];
    m.method = method;
    m.flags = flags;
    if (!ReadWholeFile(files[i], &m.plain)) {
      std::fprintf(stderr, "%s: cannot read %s\n", tool, files[i]);
      return 1;
    }
    m.packed = pack(m.plain);
    // 0xFFFFFFFF would read as a ZIP64 marker.
    if (m.plain.size() > 0xFFFFFFFEu || m.packed.size() > 0xFFFFFFFEu) {
      std::fprintf(stderr, "%s: %s is too large\n", tool, files[i]);
      return 1;
    }
    members.push_back(std::move(m));
  }
  // Reached only once every file has been read and packed; an earlier failure leaves outPath
  // untouched.
  if (!WriteWholeFile(outPath, BuildPackedZip(members))) {
    std::fprintf(stderr, "%s: cannot write %s\n", tool, outPath);
    return 1;
  }
  return 0;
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
