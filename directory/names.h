// names.h -- an entry's host name: the one name under which it is written,
// printed and judged, decided from how its writer encoded it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Decides the host name of the central file header `header` (its name and
// extra field loaded behind its 46-byte fixed part), in this order: flag bit
// 11; a Unicode Path field (0x7075, version 1) with the raw name's CRC-32; a
// DOS-family host (0 FAT, 6 HPFS, 10 and 11 NTFS by either numbering, 14
// VFAT) and a byte of 0x80 or above: code page 437; else the raw bytes.
// The name ends at its first NUL byte; '/' is left as it stands.
void DecideHostName(const uint8_t* header, std::string* hostName);

// Appends `text` read as code page 437 to `out` as UTF-8.
void AppendCp437AsUtf8(const uint8_t* text, size_t length, std::string* out);

// The length (1 to 4) of the well-formed UTF-8 sequence at the start of the
// `length` bytes at `text`, with its code point in *codePoint; 0 when they
// do not begin with one (a stray, overlong, surrogate or cut-off sequence,
// or above U+10FFFF).
int Utf8Sequence(const char* text, size_t length, uint32_t* codePoint);

// The number of bytes that the first `characters` characters of `name` take.
// A character is a well-formed UTF-8 sequence or, where none begins, one
// byte, so a cut never falls inside a sequence.
size_t CharactersPrefix(const std::string& name, size_t characters);
