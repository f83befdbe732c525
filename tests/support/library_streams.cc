// library_streams.cc -- the libraries' own encoders and one-shot decoders.
#include "support/library_streams.h"

#include <cstring>

#if DEZIP_HAVE_BZIP2
#include <bzlib.h>
#endif
#if DEZIP_HAVE_LZMA
#include <lzma.h>
#endif
#if DEZIP_HAVE_ZSTD
#include <zstd.h>
#endif

#if DEZIP_HAVE_BZIP2
StreamBytes Bzip2Encode(const StreamBytes& data, int blockSize100k) {
  // Room for the worst growth libbzip2 documents, one percent and 600 bytes. The call takes `size`
  // as the capacity and puts the stream's length there.
  unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
  StreamBytes out(size);
  char none = 0;  // the library refuses a null source, also of no bytes
  const int r = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                         data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                         static_cast<unsigned>(data.size()), blockSize100k, 0, 0);
  // An empty result means failure: even no input bytes make a stream that is not empty.
  out.resize(r == BZ_OK ? size : 0);
  return out;
}

ReferenceDecode Bzip2Reference(const uint8_t* data, size_t size, size_t capacity) {
  ReferenceDecode d;
  d.output.resize(capacity);
  unsigned got = static_cast<unsigned>(capacity);
  const int r = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(d.output.data()), &got,
                                           const_cast<char*>(reinterpret_cast<const char*>(data)),
                                           static_cast<unsigned>(size), 0, 0);
  d.ok = r == BZ_OK;
  d.output.resize(d.ok ? got : 0);
  return d;
}
#endif

#if DEZIP_HAVE_LZMA
StreamBytes LzmaZipEncode(const StreamBytes& data, bool endMarker, uint32_t preset) {
  lzma_options_lzma options;
  // Returns true when the preset is not supported, unlike the calls below, where success is
  // LZMA_OK.
  if (lzma_lzma_preset(&options, preset)) return {};
  options.ext_flags = endMarker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  // The properties as LZMA1 writes them: lc/lp/pb, then the dictionary size.
  uint8_t properties[5];
  // Shares `options` with the encoding filter, so the header states the lc, lp, pb and dictionary
  // size the stream is made with.
  lzma_filter plain = {LZMA_FILTER_LZMA1, &options};
  if (lzma_properties_encode(&plain, properties) != LZMA_OK) return {};
  // The LZMA SDK's version 10.2, then 5 property bytes.
  const uint8_t header[4] = {10, 2, 5, 0};
  const size_t head = sizeof header + sizeof properties;
  StreamBytes out(head + data.size() + data.size() / 2 + 1024);
  std::memcpy(out.data(), header, sizeof header);
  std::memcpy(out.data() + sizeof header, properties, sizeof properties);
  size_t pos = head;
  if (lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &pos, out.size()) != LZMA_OK)
    return {};
  out.resize(pos);
  return out;
}

ReferenceDecode LzmaZipReference(const uint8_t* data, size_t size, bool markerRequired, uint64_t declared,
                                 uint64_t dictionaryCap, size_t capacity) {
  ReferenceDecode d;
  // Nine bytes are the four-byte header and five property bytes. 225 is 9 * 5 * 5, one past the
  // largest packed lc/lp/pb; 93, for example, unpacks below to lc 3, lp 0 and pb 2.
  if (size < 9 || (data[2] | data[3] << 8) != 5 || data[4] >= 225) return d;
  lzma_options_lzma options;
  std::memset(&options, 0, sizeof options);
  options.dict_size = data[5] | data[6] << 8 | data[7] << 16 | static_cast<uint32_t>(data[8]) << 24;
  // Tests the size as stated, before small ones are raised to 4096, liblzma's minimum.
  if (options.dict_size > dictionaryCap) return d;
  if (options.dict_size < 4096) options.dict_size = 4096;
  options.lc = data[4] % 9;
  options.lp = data[4] / 9 % 5;
  options.pb = data[4] / 45;
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  // UINT64_MAX means the size is unknown, so only the marker can end the stream; `declared` is
  // then not compared with anything here. With a known size the flag above still lets a marker
  // follow.
  lzma_set_ext_size(options, markerRequired ? UINT64_MAX : declared);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  d.output.resize(capacity);
  size_t in = 9, out = 0;
  // `in` is not held against `size` afterwards, so bytes after the stream's end do not clear ok.
  d.ok = lzma_raw_buffer_decode(filters, nullptr, data, &in, size, d.output.data(), &out, capacity) == LZMA_OK;
  d.output.resize(d.ok ? out : 0);
  return d;
}

StreamBytes XzEncode(const StreamBytes& data, uint32_t preset) {
  StreamBytes out(lzma_stream_buffer_bound(data.size()));
  size_t pos = 0;
  if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(), out.data(), &pos,
                              out.size()) != LZMA_OK)
    return {};
  out.resize(pos);
  return out;
}

ReferenceDecode XzReference(const uint8_t* data, size_t size, uint64_t memoryLimit, size_t capacity) {
  ReferenceDecode d;
  d.output.resize(capacity);
  size_t in = 0, out = 0;
  // The library takes the limit by pointer and may write the memory it needed there, which changes
  // just this function's copy.
  d.ok = lzma_stream_buffer_decode(&memoryLimit, 0, nullptr, data, &in, size, d.output.data(), &out, capacity) ==
         LZMA_OK;
  d.output.resize(d.ok ? out : 0);
  return d;
}
#endif

#if DEZIP_HAVE_ZSTD
StreamBytes ZstdEncode(const StreamBytes& data, int level) {
  StreamBytes out(ZSTD_compressBound(data.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  // n is a length or an error code in the same type, so it must be tested before it serves as a
  // size.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

ReferenceDecode ZstdReference(const uint8_t* data, size_t size, int windowLogMax, size_t capacity, size_t piece) {
  ReferenceDecode d;
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, windowLogMax);
  d.output.resize(capacity);
  ZSTD_outBuffer out = {d.output.data(), capacity, 0};
  // The streaming decoder runs frame after frame over the input, `piece`
  // bytes a call; it ends well when the last call finished a frame with
  // nothing left over. Each frame starts with the magic number of the
  // format's present form or of a skippable frame (libzstd would read its
  // early versions' too), and holds the content size its header states.
  auto frameStart = [&](size_t at) {
    if (size - at < 4) return true;  // the library finds it short
    const uint8_t* p = data + at;
    const uint32_t magic = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    return magic == 0xFD2FB528u || (magic & 0xFFFFFFF0u) == 0x184D2A50u;
  };
  // last starts nonzero so that empty input does not count as a finished frame.
  size_t pos = 0, last = 1, frameOut = 0;
  unsigned long long stated = ZSTD_CONTENTSIZE_UNKNOWN;
  bool atStart = true, failed = false;
  while (pos < size && !failed) {
    if (atStart) {
      if (!frameStart(pos)) {
        failed = true;
        break;
      }
      stated = ZSTD_getFrameContentSize(data + pos, size - pos);
      frameOut = 0;
    }
    ZSTD_inBuffer in = {data + pos, size - pos < piece ? size - pos : piece, 0};
    const size_t made = out.pos;
    last = ZSTD_decompressStream(context, &out, &in);
    // A call stops at the end of a frame, so pos moves by what was taken: if a frame ends 3 bytes
    // into a 7-byte piece, the next call starts on the following frame.
    pos += in.pos;
    frameOut += out.pos - made;
    atStart = last == 0;
    // A call that neither reads nor writes, typically for want of output room, would repeat
    // forever. The two marks for an unknown or unreadable content size are the highest values, so
    // the comparison skips them.
    failed = ZSTD_isError(last) || (in.pos == 0 && out.pos == made) ||
             (atStart && stated < ZSTD_CONTENTSIZE_ERROR && frameOut != stated);
  }
  // The output of the last frame may still wait to be flushed.
  while (!failed && last != 0 && out.pos < out.size) {
    // With no input left the call can only flush; when a truncated frame yields nothing more, it
    // fails here.
    ZSTD_inBuffer none = {data + size, 0, 0};
    const size_t made = out.pos;
    last = ZSTD_decompressStream(context, &out, &none);
    frameOut += out.pos - made;
    if (ZSTD_isError(last) || out.pos == made) failed = true;
    if (last == 0 && stated < ZSTD_CONTENTSIZE_ERROR && frameOut != stated) failed = true;
  }
  d.ok = !failed && last == 0;
  d.output.resize(d.ok ? out.pos : 0);
  // Failures set a flag instead of returning, so each path from the loops frees the context.
  ZSTD_freeDCtx(context);
  return d;
}
#endif
