// library_streams.h -- streams of the library methods made by the libraries'
// own encoders, and their own one-shot decoders: the tests' and fuzzers'
// second opinion on what dezip's decoders give. Each pair exists where its
// library is built (DEZIP_HAVE_BZIP2, DEZIP_HAVE_LZMA, DEZIP_HAVE_ZSTD).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using StreamBytes = std::vector<uint8_t>;

// What a reference decoder made of a stream: ok with its bytes, or not.
struct ReferenceDecode {
  bool ok = false;
  StreamBytes output;
};

#if DEZIP_HAVE_BZIP2
StreamBytes Bzip2Encode(const StreamBytes& data, int blockSize100k = 9);
// One bzip2 stream from the start of `data`; the bytes after it are not looked at.
ReferenceDecode Bzip2Reference(const uint8_t* data, size_t size, size_t capacity);
#endif

#if DEZIP_HAVE_LZMA
// An entry's data of method 14: the ZIP LZMA header, the properties, then a
// raw LZMA stream with or without its end marker.
StreamBytes LzmaZipEncode(const StreamBytes& data, bool endMarker, uint32_t preset = 6);
// The same reading as method 14's: `markerRequired` for flag bit 1,
// `declared` the uncompressed size (UINT64_MAX: none), dictionaries past
// `dictionaryCap` refused.
ReferenceDecode LzmaZipReference(const uint8_t* data, size_t size, bool markerRequired, uint64_t declared,
                                 uint64_t dictionaryCap, size_t capacity);
StreamBytes XzEncode(const StreamBytes& data, uint32_t preset = 6);
// One .xz stream from the start of `data`, with a memory limit.
ReferenceDecode XzReference(const uint8_t* data, size_t size, uint64_t memoryLimit, size_t capacity);
#endif

#if DEZIP_HAVE_ZSTD
StreamBytes ZstdEncode(const StreamBytes& data, int level = 3);
// Every frame of `data` (skippable ones too), windows past 2^windowLogMax
// refused, fed to the streaming decoder `piece` bytes a call. With pieces
// shorter than any frame the library never has a frame whole in one call,
// as dezip's decoder, which hands each frame's header over on its own: libzstd
// reads some damaged frames differently then (a size 0 RLE block, a content
// size its header misstates), and the reference checks the content size
// itself (ZSTD_getFrameContentSize), as dezip does.
ReferenceDecode ZstdReference(const uint8_t* data, size_t size, int windowLogMax, size_t capacity,
                              size_t piece = 7);
#endif
