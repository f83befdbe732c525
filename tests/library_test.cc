// library_test.cc -- the library methods' decoders through the engine's
// input and output: the entry's bound, refills at every offset, the Window's
// flushes, the memory check and the abort flag; expected bytes are the
// libraries' inputs, and their own one-shot decoders agree.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/extract.h"
#include "engine/library.h"
#include "engine/streams.h"
#include "platform/platform.h"
#include "support/decode_harness.h"
#include "support/library_streams.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Method {
  const char* name;
  uint16_t number;
  uint16_t flags;
  std::function<Bytes(const Bytes&)> encode;
};

std::vector<Method> BuiltMethods() {
  std::vector<Method> out;
#if DEZIP_HAVE_BZIP2
  out.push_back({"bzip2", 12, 0, [](const Bytes& d) { return Bzip2Encode(d, 1); }});
#endif
#if DEZIP_HAVE_LZMA
  out.push_back({"lzma with its end marker", 14, 2, [](const Bytes& d) { return LzmaZipEncode(d, true); }});
  out.push_back({"lzma without", 14, 0, [](const Bytes& d) { return LzmaZipEncode(d, false); }});
  out.push_back({"xz", 95, 0, [](const Bytes& d) { return XzEncode(d); }});
#endif
#if DEZIP_HAVE_ZSTD
  out.push_back({"zstd", 93, 0, [](const Bytes& d) { return ZstdEncode(d); }});
#endif
  return out;
}

// The archive goes on after the entry's data: the decoder must stop at them.
Bytes WithArchiveAfter(const Bytes& packed) {
  Bytes out = packed;
  const Bytes after = {'P', 'K', 1, 2, 0x28, 0xB5, 0x2F, 0xFD, 'B', 'Z', 'h', '9', 0xFD, '7', 'z', 'X', 'Z', 0};
  for (int i = 0; i < 200; i++) out.insert(out.end(), after.begin(), after.end());
  return out;
}

DecodeOutcome Decode(const Method& m, const Bytes& input, uint64_t compressedSize, uint64_t size) {
  DecodeOptions opts;
  opts.compressedSize = compressedSize;
  opts.uncompressedSize = size;
  opts.flags = m.flags;
  opts.outputCapacity = size + (1u << 16);
  return DecodeBytes(m.number, input, opts);
}

class LibraryMethods : public testing::Test {
 protected:
  void SetUp() override {
    if (BuiltMethods().empty()) GTEST_SKIP() << "no library method is built";
  }
  void TearDown() override { EngineReset(TestEngine()); }
};

TEST_F(LibraryMethods, TheEntrysBytesOnlyAndEveryRefillOffset) {
  // Streams of many lengths, so that their end falls at every place within a
  // 2048-byte refill, followed by more of the archive (bytes that begin
  // streams of every method): exactly the input comes out.
  for (const Method& m : BuiltMethods()) {
    for (size_t n : {0, 1, 100, 2047, 2048, 5000, 40000, 70000, 300000}) {
      SCOPED_TRACE(std::string(m.name) + ", " + std::to_string(n));
      const Bytes plain = n % 3 == 0 ? PseudoText(n, static_cast<unsigned>(n)) : RandomBytes(n, static_cast<unsigned>(n));
      const Bytes packed = m.encode(plain);
      ASSERT_FALSE(packed.empty());
      DecodeOutcome out = Decode(m, WithArchiveAfter(packed), packed.size(), plain.size());
      EXPECT_EQ(out.result, 0);
      EXPECT_TRUE(out.output == plain) << out.output.size();
      EXPECT_EQ(out.crc, ReferenceCrc32(plain));
    }
  }
}

// A stream that needs more than the entry's range while the archive goes on
// is bad data; where the archive itself ends first, a read error.
TEST_F(LibraryMethods, DataThatEndBeforeTheStream) {
  for (const Method& m : BuiltMethods()) {
    const Bytes plain = PseudoText(50000, 3);
    const Bytes packed = m.encode(plain);
    for (size_t cut : {size_t{0}, size_t{5}, packed.size() / 2, packed.size() - 1}) {
      SCOPED_TRACE(std::string(m.name) + ", cut at " + std::to_string(cut));
      const Bytes head(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(cut));
      // Under flag bit 1, data that end once the declared size is out, with
      // no whole end marker, lack the marker they announced: bad data.
      const int want = m.number == 14 && m.flags == 2 && cut == packed.size() - 1 ? 4 : 3;
      // Told the short size, with the archive after it; and an archive that ends there.
      EXPECT_EQ(Decode(m, WithArchiveAfter(head), cut, plain.size()).result, 4);
      EXPECT_EQ(Decode(m, head, packed.size(), plain.size()).result, want);
    }
  }
}

// A memory check that counts, and refuses past `limit`.
struct CountingCheck {
  uint64_t held = 0, peak = 0, takes = 0, limit = UINT64_MAX;
  static bool Take(void* c, uint64_t bytes) {
    auto* self = static_cast<CountingCheck*>(c);
    if (self->held + bytes > self->limit) return false;
    self->held += bytes;
    self->takes++;
    if (self->held > self->peak) self->peak = self->held;
    return true;
  }
  static void Give(void* c, uint64_t bytes) { static_cast<CountingCheck*>(c)->held -= bytes; }
};

TEST_F(LibraryMethods, TheMemoryCheckSeesEveryStreamAndGetsAllBack) {
  for (const Method& m : BuiltMethods()) {
    SCOPED_TRACE(m.name);
    const Bytes plain = PseudoText(100000, 4);
    const Bytes packed = m.encode(plain);
    CountingCheck check;
    TestEngine().LibraryMemory = MemoryCheck{CountingCheck::Take, CountingCheck::Give, &check};
    // Ended well, ended short, ended on bad data: nothing stays held.
    Bytes damaged = packed;
    damaged[damaged.size() / 2] ^= 0x40;
    const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
    EXPECT_EQ(Decode(m, WithArchiveAfter(packed), packed.size(), plain.size()).result, 0);
    Decode(m, WithArchiveAfter(damaged), damaged.size(), plain.size());
    EXPECT_EQ(Decode(m, cut, packed.size(), plain.size()).result, 3);
    EXPECT_EQ(check.held, 0u);
    EXPECT_GE(check.takes, 3u);
    EXPECT_GT(check.peak, 0u);
    // Refused: a write error, and nothing written.
    check.limit = 0;
    DecodeOutcome refused = Decode(m, WithArchiveAfter(packed), packed.size(), plain.size());
    EXPECT_EQ(refused.result, 2);
    EXPECT_TRUE(refused.output.empty());
    EXPECT_EQ(check.held, 0u);
    TestEngine().LibraryMemory = MemoryCheck{};
  }
}

TEST_F(LibraryMethods, TheAbortFlagStopsBeforeAnyOutput) {
  for (const Method& m : BuiltMethods()) {
    SCOPED_TRACE(m.name);
    const Bytes plain = PseudoText(20000, 5);
    const Bytes input = WithArchiveAfter(m.encode(plain));
    DecodeOutcome out;
    out.output.resize(plain.size() + 100);
    size_t written = 0;
    FileHandle in = OpenMemoryInput(input.data(), input.size());
    FileHandle sink = OpenMemoryOutput(out.output.data(), out.output.size(), &written);
    Engine& e = TestEngine();
    AllocWindow(e);
    BeginEntryStreams(e, in, sink, input.size(), plain.size(), m.flags, -1);
    e.AbortRequested = true;
    EXPECT_EQ(RunDecoder(e, m.number), 5);
    FreeWindow(e);
    CloseFile(in);
    CloseFile(sink);
    LastIoError();
    EXPECT_EQ(written, 0u);
  }
}

TEST_F(LibraryMethods, TheLibrariesOwnDecodersAgree) {
  // The one-shot decoders of the libraries read the same streams as the
  // engine's streamed ones, bound for bound.
  const Bytes plain = PseudoText(123456, 6);
#if DEZIP_HAVE_BZIP2
  {
    const Bytes s = Bzip2Encode(plain);
    const ReferenceDecode r = Bzip2Reference(s.data(), s.size(), plain.size());
    EXPECT_TRUE(r.ok && r.output == plain);
  }
#endif
#if DEZIP_HAVE_LZMA
  for (bool marker : {true, false}) {
    const Bytes s = LzmaZipEncode(plain, marker);
    const ReferenceDecode r =
        LzmaZipReference(s.data(), s.size(), marker, plain.size(), kLibraryDictionaryCap, plain.size());
    EXPECT_TRUE(r.ok && r.output == plain);
    // The marker announced where there is none: refused.
    if (!marker) {
      EXPECT_FALSE(LzmaZipReference(s.data(), s.size(), true, plain.size(), kLibraryDictionaryCap,
                                    plain.size() + 100).ok);
    }
  }
  {
    const Bytes s = XzEncode(plain);
    const ReferenceDecode r = XzReference(s.data(), s.size(), kLibraryDictionaryCap, plain.size());
    EXPECT_TRUE(r.ok && r.output == plain);
  }
#endif
#if DEZIP_HAVE_ZSTD
  {
    Bytes s = ZstdEncode(plain);
    const Bytes second = ZstdEncode(plain, 19);
    s.insert(s.end(), second.begin(), second.end());
    const ReferenceDecode r = ZstdReference(s.data(), s.size(), 28, 2 * plain.size());
    Bytes twice = plain;
    twice.insert(twice.end(), plain.begin(), plain.end());
    EXPECT_TRUE(r.ok && r.output == twice);
  }
#endif
}

#if DEZIP_HAVE_ZSTD
TEST_F(LibraryMethods, ZstandardFramesAreReadAsTheirFormatSays) {
  // Hand-built frames: magic number, descriptor 0x20 (one segment, a 1-byte
  // content size), the content size, then blocks (3-byte headers: last bit,
  // type, size). libzstd itself checks a frame's content size only where it
  // has the frame whole in one call; the engine checks it always.
  const Bytes magic = {0x28, 0xB5, 0x2F, 0xFD};
  auto frame = [&](uint8_t contentSize, const Bytes& blocks) {
    Bytes f = magic;
    f.push_back(0x20);
    f.push_back(contentSize);
    f.insert(f.end(), blocks.begin(), blocks.end());
    return f;
  };
  const Bytes rawAbc = {0x19, 0x00, 0x00, 'a', 'b', 'c'};  // last, raw, 3 bytes
  const Bytes skippable = {0x5A, 0x2A, 0x4D, 0x18, 2, 0, 0, 0, 'x', 'y'};
  struct Case {
    const char* name;
    Bytes data;
    int result;
    const char* output;
  } cases[] = {
      {"a frame of its stated size", frame(3, rawAbc), 0, "abc"},
      {"a content size of 42 for 3 bytes", frame(42, rawAbc), 4, ""},
      {"a skippable frame, then a frame",
       [&] {
         Bytes d = skippable;
         const Bytes f = frame(3, rawAbc);
         d.insert(d.end(), f.begin(), f.end());
         return d;
       }(),
       0, "abc"},
      {"a skippable frame alone", skippable, 0, ""},
      {"an early version's magic number", {0x25, 0xB5, 0x2F, 0xFD, 0x08, 0, 0, 0}, 4, ""},
      {"a frame cut in its header", Bytes(magic.begin(), magic.end()), 4, ""},
  };
  const Method zstd{"zstd", 93, 0, nullptr};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeOutcome out = Decode(zstd, WithArchiveAfter(c.data), c.data.size(), 100);
    EXPECT_EQ(out.result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(std::string(out.output.begin(), out.output.end()), c.output);
    }
  }
}
#endif

}  // namespace
