// diagnostics.h -- the lines written to standard error: why an entry or the
// archive failed, one line for each failure the user can act on.
//
// These are no transcript messages (messages.h): standard output is the same
// with them or without them. Every line goes out through the functions below,
// from the forms of this one table; the README's Diagnostics section and the
// manual page's DIAGNOSTICS list exactly these forms, as a test that prints
// them holds them (tests/tools/dezip_messages.cc).
#pragma once

#include <cstdint>
#include <string>

#include "directory/directory.h"
#include "engine/engine.h"

// Each form is the line after "dezip: ". Fields stand in angle brackets:
// <archive> the archive's name as it was given; <path> a file or directory
// dezip made or wrote, '\' shown as '/'; <name> and <other> entries' names,
// '/' between their parts; <reason> why (the host's words for the errno, or
// one of kDiagnosticReasons); <method> a method's name; <offset> and <end>
// byte offsets in the archive; <size> and <count> numbers of bytes;
// <expected> and <computed> CRC-32 values in 8 hex digits. A name or path is
// quoted, with its control bytes, bytes that are no UTF-8, backslashes and
// quotes escaped (\n, \t, \r, \xNN, \\, \').
enum DiagnosticForm : int {
  // The archive (the closing line "Error reading Zipfile!"; the first two
  // also after an entry's "Read error!" or "Error in Zip file structure!").
  kFormCannotOpen,
  kFormCannotRead,
  kFormEmptyFile,
  kFormNoEndRecord,
  // Its directory (the closing line "Error in Zip file structure!").
  kFormDirNoRoom,
  kFormDirZip64Record,
  kFormDirStartPastEnd,
  kFormDirNoHeaderAtStart,
  kFormDirNoHeader,
  kFormDirHeaderCut,
  kFormDirZip64Field,
  // An entry's output ("Write error!").
  kFormCannotCreate,
  kFormCannotWrite,
  kFormCannotPutInPlace,
  kFormCannotMakeLink,
  kFormCannotMakeDirectory,
  // An entry's bytes ("Read error!").
  kFormCutShort,
  kFormDescriptorCut,
  // ("Error in Zip file structure!")
  kFormNoLocalHeader,
  kFormLocalHeaderCut,
  kFormLocalZip64,
  kFormSizePastEnd,
  kFormOverlap,
  kFormOverlapEarlier,  // the entry that took the bytes could not be found again
  kFormInvalidData,
  kFormPastRange,
  kFormSizeExceeded,
  kFormSizeDiffers,
  // ("CRC-Error!")
  kFormCrc,
  kDiagnosticFormCount,
};

// In DiagnosticForm order.
inline constexpr const char* kDiagnosticForms[] = {
    "cannot open '<archive>': <reason>",
    "cannot read '<archive>': <reason>",
    "'<archive>' is not a ZIP file: it is empty",
    "'<archive>' is not a ZIP file: no end of central directory record found",
    "damaged central directory in '<archive>': the end record at offset <offset> leaves no room for it",
    "damaged central directory in '<archive>': the ZIP64 end record that the locator at offset <offset> "
    "points to is missing or damaged",
    "damaged central directory in '<archive>': its stated start, offset <offset>, lies beyond its end at "
    "offset <end>",
    "damaged central directory in '<archive>': no central header at offset <offset>, where it starts",
    "damaged central directory in '<archive>': no central header at offset <offset>, before its stated end "
    "at offset <end>",
    "damaged central directory in '<archive>': the central header at offset <offset> runs past its bytes, "
    "which end at offset <end>",
    "damaged central directory in '<archive>': the ZIP64 extra field of the central header at offset "
    "<offset> is too short",
    "cannot create '<path>': <reason>",
    "cannot write '<path>': <reason>",
    "cannot put '<path>' in place: <reason>",
    "cannot make the link '<path>': <reason>",
    "cannot make the directory '<path>': <reason>",
    "'<name>' is cut short: the archive ends at offset <offset>, before the entry's data end at offset <end>",
    "'<name>' is cut short: the archive ends at offset <offset>, inside its data descriptor",
    "damaged entry '<name>': no local header at offset <offset>",
    "damaged entry '<name>': the archive ends at offset <end>, inside its local header at offset <offset>",
    "damaged entry '<name>': its local ZIP64 extra field is cut short or too short",
    "damaged entry '<name>': its compressed size of <size> bytes runs past the archive's end at offset <end>",
    "damaged entry '<name>': its bytes from offset <offset> to <end> overlap those of '<other>'",
    "damaged entry '<name>': its bytes from offset <offset> to <end> overlap an earlier entry's",
    "damaged entry '<name>': invalid <method> data at offset <offset>",
    "damaged entry '<name>': its data run on past their end at offset <end>",
    "damaged entry '<name>': it decodes to more than the <size> bytes it declares",
    "damaged entry '<name>': it decodes to <count> bytes, not the <size> it declares",
    "CRC-32 error in '<name>': expected <expected>, computed <computed>",
};
static_assert(sizeof(kDiagnosticForms) / sizeof(kDiagnosticForms[0]) == kDiagnosticFormCount);

// The reasons given where the host's errno does not name the cause.
enum DiagnosticReason : int {
  kReasonArchiveItself,  // the output's name is the archive's, held open for reading
  kReasonDrive,          // HostCause kCauseDrive
  kReasonNotAFile,       // HostCause kCauseNotAFile
  kReasonLinkText,       // HostCause kCauseLinkText
  kReasonLinkOnPath,     // ELOOP where a file or directory is made: below the target no link is followed
  kDiagnosticReasonCount,
};

// In DiagnosticReason order.
inline constexpr const char* kDiagnosticReasons[] = {
    "it is the archive being extracted",
    "it names a drive letter, and this host has none",
    "a device, pipe or socket stands there",
    "the link's text is empty, longer than a path, or holds a NUL byte",
    "a symbolic link is on its path",
};
static_assert(sizeof(kDiagnosticReasons) / sizeof(kDiagnosticReasons[0]) == kDiagnosticReasonCount);

// A name or path as a diagnostic quotes it: see above.
std::string EscapedName(const std::string& text);

// After an entry's line: why it failed, for a result of 1 to 4 whose failure
// says (nothing for any other result). `name` is the entry's name as the
// directory gives it ('\' separated); `other`, for an overlap, the name of
// the entry whose bytes it shares, or null when that is not known.
void ReportEntryFailure(int result, const EntryFailure& failure, const char* archiveName, const std::string& name,
                        const std::string* other);
// After the closing line "Error reading Zipfile!" or "Error in Zip file
// structure!": why, as the directory says.
void ReportDirectoryFailure(const DirectoryFailure& failure, const char* archiveName);
// A name the host cannot take, before anything was tried: the archive's
// (kFormCannotOpen) or an output's (kFormCannotCreate).
void ReportNameTooLong(DiagnosticForm form, const std::string& name);
