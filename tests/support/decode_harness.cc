// decode_harness.cc -- runs one decoder over in-memory input and output files.
#include "support/decode_harness.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "engine/extract.h"
#include "engine/streams.h"
#include "platform/platform.h"

// Runs a decoder on one process-wide engine, with memory buffers standing in for the input and
// output files. DecodeInto allocates the window, sets up the entry's streams, applies the caller's
// prepare hook, decodes, and releases everything again; DecodeBytes wraps it with a buffer of its
// own. Since the engine is shared, its settings carry over from run to run. The remaining
// functions supply reproducible inputs and a separate CRC to compare with.
Engine& TestEngine() {
  static Engine* engine = [] {  // kept to the end of the process, as the tests run
    Engine* e = new Engine;
    e->Host = &MainHost();
    return e;
  }();
  return *engine;
}

DecodeRun DecodeInto(uint16_t method, const uint8_t* input, size_t size, const DecodeOptions& options,
                     uint8_t* out) {
  DecodeRun run;
  FileHandle in = OpenMemoryInput(input, size);
  FileHandle sink = OpenMemoryOutput(out, options.outputCapacity, &run.written);
  // 0xFFFFFFFF stands for the input's own length, so that exact value cannot be passed as a size.
  uint64_t csize = options.compressedSize == 0xFFFFFFFF ? size : options.compressedSize;
  Engine& e = TestEngine();
  AllocWindow(e);
  BeginEntryStreams(e, in, sink, csize, options.uncompressedSize, options.flags, options.abortKey);
  if (options.prepare) options.prepare();
  run.result = RunDecoder(e, method);
  run.crc = ~e.RunningCrc;
  FreeWindow(e);
  CloseFile(in);
  CloseFile(sink);
  LastIoError();
  // Checked before anyone reads the buffer by this count, as DecodeBytes does when copying its
  // output.
  if (run.written > options.outputCapacity) {
    std::fprintf(stderr, "the decoder wrote past the output's capacity\n");
    std::abort();
  }
  return run;
}

DecodeOutcome DecodeBytes(uint16_t method, const std::vector<uint8_t>& input,
                          const DecodeOptions& options) {
  // Left uninitialised: only the pages the decoder writes are ever touched,
  // so a roomy capacity costs nothing per call.
  std::unique_ptr<uint8_t[]> sinkBytes(new uint8_t[options.outputCapacity]);
  const DecodeRun run = DecodeInto(method, input.data(), input.size(), options, sinkBytes.get());
  DecodeOutcome out;
  out.result = run.result;
  out.crc = run.crc;
  out.output.assign(sinkBytes.get(), sinkBytes.get() + run.written);
  return out;
}

uint32_t ReferenceCrc32(const std::vector<uint8_t>& data) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : data) {
    crc ^= b;
    // 0 - (crc & 1) is all ones or all zeros, so the polynomial is applied only when the bit
    // shifted out is 1.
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
    // The raw generator output is used because the standard fixes its sequence for a seed, unlike
    // that of the library's distributions. The last word is cut at size.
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
