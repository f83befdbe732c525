// zip_members.h -- reads the entries of a plain ZIP archive through its
// central directory, and asks Info-ZIP for an entry's bytes: the decoder
// tests' view of real archives, independent of dezip's own reader.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ZipMember {
  std::string name;
  uint16_t flags = 0, method = 0;
  uint32_t crc = 0, compressedSize = 0, uncompressedSize = 0;
  std::vector<uint8_t> data;  // everything after the local header, to the end of the archive
};

// Entries in central-directory order; empty when no end record is found.
std::vector<ZipMember> ReadZipMembers(const std::vector<uint8_t>& zip);

// The path of a fixture archive ($DEZIP_FIXTURES, else tests/fixtures).
std::string FixturePath(const std::string& name);
// The whole file; empty when it cannot be read.
std::vector<uint8_t> ReadWholeFile(const std::string& path);
// The whole file into *out; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out);
// `data` as the whole file; false when it cannot be written.
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& data);
// One entry of an archive BuildPackedZip writes, its data already compressed.
struct PackedMember {
  std::string name;             // stored as given
  uint16_t method = 0;
  uint16_t flags = 0;
  std::vector<uint8_t> plain;   // the uncompressed content (for the CRC-32 and the size)
  std::vector<uint8_t> packed;  // the entry's data
};
// A ZIP archive of those entries, MS-DOS made, no data descriptors, sizes
// below 4 GiB.
std::vector<uint8_t> BuildPackedZip(const std::vector<PackedMember>& members);
// What the test encoders' command-line tools do: reads files[0..count)
// (entry names as given), packs each with `pack`, and writes the archive of
// `method` and general-purpose `flags` entries to outPath. 0, or 1 after a
// line on standard error that names `tool`.
int WritePackedZipOfFiles(const char* tool, const char* outPath, char* const* files, int count, uint16_t method,
                          uint16_t flags,
                          const std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>& pack);
// The standard ZIP CRC-32, by table.
uint32_t TableCrc32(const uint8_t* data, size_t size);

// `unzip -p archive name`: the independent expectation for one entry.
std::vector<uint8_t> UnzipPipe(const std::string& archive, const std::string& name);
