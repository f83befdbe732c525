// decode_harness.cc -- runs one decoder over in-memory input and output files.
#include "support/decode_harness.h"

#include <memory>
#include <random>

#include "engine/extract.h"
#include "engine/streams.h"
#include "platform/platform.h"

DecodeOutcome DecodeBytes(uint16_t method, const std::vector<uint8_t>& input,
                          const DecodeOptions& options) {
  DecodeOutcome out;
  // Left uninitialised: only the pages the decoder writes are ever touched,
  // so a roomy capacity costs nothing per call.
  std::unique_ptr<uint8_t[]> sinkBytes(new uint8_t[options.outputCapacity]);
  size_t written = 0;
  FileHandle in = OpenMemoryInput(input.data(), input.size());
  FileHandle sink = OpenMemoryOutput(sinkBytes.get(), options.outputCapacity, &written);
  uint64_t csize = options.compressedSize == 0xFFFFFFFF ? input.size() : options.compressedSize;
  AllocWindow();
  BeginEntryStreams(in, sink, csize, options.uncompressedSize, options.flags, options.abortKey);
  out.result = RunDecoder(method);
  out.crc = ~RunningCrc;
  FreeWindow();
  CloseFile(in);
  CloseFile(sink);
  LastIoError();
  out.output.assign(sinkBytes.get(), sinkBytes.get() + written);
  return out;
}

uint32_t ReferenceCrc32(const std::vector<uint8_t>& data) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : data) {
    crc ^= b;
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

std::vector<uint8_t> PseudoText(size_t size, unsigned seed) {
  static const char* const kWords[] = {"the ", "decoder ", "format ", "sends ", "codes ",
                                       "and ", "strings\n", "over ", "a ", "dictionary, "};
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(size);
  while (out.size() < size) {
    const char* w = kWords[rng() % 10];
    while (*w != 0 && out.size() < size) out.push_back(static_cast<uint8_t>(*w++));
  }
  return out;
}

std::vector<uint8_t> RandomBytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}
