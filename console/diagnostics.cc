// diagnostics.cc -- the failure records worded as diagnostics.h's forms and
// written to standard error.
#include "console/diagnostics.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "console/methods.h"
#include "directory/names.h"
#include "engine/results.h"
#include "platform/platform.h"

namespace {

// What a form's fields stand for in one line.
struct Fields {
  // archive, path, name and other are held raw and escaped only when FieldValue reads them; reason
  // and method go out as they are, so text taken from an archive doesn't belong in those two.
  std::string archive, path, name, other, reason, method;
  uint64_t offset = 0, end = 0, size = 0, count = 0;
  uint32_t expected = 0, computed = 0;
};

std::string Number(uint64_t n) { return std::to_string(n); }

// Eight lowercase hex digits with leading zeros, so 0x1A2B gives 00001a2b; the buffer holds those
// eight and the terminating zero.
std::string Crc(uint32_t crc) {
  char text[9];
  std::snprintf(text, sizeof text, "%08" PRIx32, crc);
  return text;
}

// The value of the field `key`; false for a key no field has.
bool FieldValue(const Fields& f, const std::string& key, std::string* out) {
  if (key == "archive") *out = EscapedName(f.archive);
  else if (key == "path") *out = EscapedName(f.path);
  else if (key == "name") *out = EscapedName(f.name);
  else if (key == "other") *out = EscapedName(f.other);
  else if (key == "reason") *out = f.reason;
  else if (key == "method") *out = f.method;
  else if (key == "offset") *out = Number(f.offset);
  else if (key == "end") *out = Number(f.end);
  else if (key == "size") *out = Number(f.size);
  else if (key == "count") *out = Number(f.count);
  else if (key == "expected") *out = Crc(f.expected);
  else if (key == "computed") *out = Crc(f.computed);
  else return false;
  return true;
}

// The form with its fields filled in, as one line on standard error.
void Write(DiagnosticForm form, const Fields& f) {
  std::string line = "dezip: ";
  for (const char* at = kDiagnosticForms[form]; *at != '\0';) {
    // A '<' opens a field only when a '>' follows and the text between them is a key FieldValue
    // knows. Otherwise the '<' is copied like other characters and the scan goes on just after it,
    // so with size 12 "<size>" becomes 12, while "<x>" goes out unchanged.
    const char* close = *at == '<' ? std::strchr(at, '>') : nullptr;
    std::string value;
    if (close != nullptr && FieldValue(f, std::string(at + 1, close), &value)) {
      line += value;
      at = close + 1;
    } else {
      line += *at++;
    }
  }
  line += '\n';
  DiagnosticWrite(line.data(), line.size());
}

std::string HostWords(int errnum) {
  char text[256];
  ErrnoText(errnum, text, sizeof text);
  return text;
}

// Why a host call failed. `making`: it made or wrote a file, link or
// directory, where a link met on the way is what ELOOP means (below the
// target none is followed).
std::string ReasonOf(const IoStatus& status, bool making) {
  // Tested before the general case below, because ELOOP is itself a positive errno and would get
  // the host's own words there.
  if (status.Errno == ELOOP && making) return kDiagnosticReasons[kReasonLinkOnPath];
  if (status.Errno > 0) return HostWords(status.Errno);
  // Errno also carries the kCause values, which are reached only when they are not positive; zero
  // falls through to the code.
  switch (status.Errno) {
    case kCauseDrive: return kDiagnosticReasons[kReasonDrive];
    case kCauseNotAFile: return kDiagnosticReasons[kReasonNotAFile];
    case kCauseLinkText: return kDiagnosticReasons[kReasonLinkText];
    default: break;
  }
  // No errno behind the code: the errno that says the same.
  switch (status.Code) {
    case kIoSharing: return kDiagnosticReasons[kReasonArchiveItself];
    case kIoInvalidDrive: return kDiagnosticReasons[kReasonDrive];
    case kIoFileNotFound:
    case kIoPathNotFound: return HostWords(ENOENT);
    case kIoTooManyOpen: return HostWords(EMFILE);
    case kIoAccessDenied: return HostWords(EACCES);
    case kIoOutOfMemory: return HostWords(ENOMEM);
    // Also taken when no host call failed, since the callers ask for a reason whatever the kind.
    // The words then show only if the chosen form has a reason field.
    default: return HostWords(EIO);
  }
}

// A path as the host took it: '\' is its separator too.
std::string HostForm(const std::string& path) {
  // Must come before EscapedName, which doubles backslashes: a\b is shown as a/b this way, and as
  // a\\b without it. Archive names skip this step and keep their backslashes, doubled.
  std::string out = path;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// Matches on the number alone, whether or not this build decodes the method.
const char* MethodName(uint16_t method) {
  for (const MethodWords& m : kMethodWords)
    if (m.Number == method) return m.Name;
  return "unknown";
}

}  // namespace

// Whole UTF-8 characters above U+009F are copied, and control bytes, DEL and stray high bytes
// become escapes, so a newline in a name cannot split the diagnostic line. Backslash is escaped
// too, which keeps a literal \n in a name distinct from a real newline.
std::string EscapedName(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  const size_t n = text.size();
  for (size_t at = 0; at < n;) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      uint32_t cp = 0;
      const int length = Utf8Sequence(text.data() + at, n - at, &cp);
      // A character, unless it is a C1 control.
      if (length > 0 && cp > 0x9F) {
        out.append(text, at, static_cast<size_t>(length));
        at += static_cast<size_t>(length);
        continue;
      }
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    // Only one byte is consumed here, even when a valid C1 sequence was refused above; its second
    // byte gets its own turn, so C2 85 comes out as \xc2\x85.
    at++;
  }
  return out;
}

void ReportEntryFailure(int result, const EntryFailure& failure, const char* archiveName, const std::string& name,
                        const std::string* other) {
  // Other results, such as an encrypted or aborted entry, write nothing here, whatever the failure
  // record holds.
  if (result != kExtractCrcError && result != kExtractWriteError && result != kExtractReadError &&
      result != kExtractBadData)
    return;
  Fields f;
  f.archive = archiveName;
  f.path = HostForm(failure.Path);
  f.name = HostForm(name);
  f.offset = failure.Offset;
  f.end = failure.End;
  f.size = failure.Size;
  f.count = failure.Count;
  f.expected = failure.Expected;
  f.computed = failure.Computed;
  // Relies on the order of FailureKind: a kind placed between these two has ELOOP worded as a link
  // on the path.
  const bool making = failure.Kind >= FailureKind::kCreate && failure.Kind <= FailureKind::kMakeDirectory;
  f.reason = ReasonOf(failure.Status, making);
  switch (failure.Kind) {
    case FailureKind::kNone: return;
    // ReportDirectoryFailure uses the same form with no path set; clearing it here gives both the
    // same line for the same archive and reason.
    case FailureKind::kOpenArchive: f.path.clear(); return Write(kFormCannotOpen, f);
    case FailureKind::kReadArchive: return Write(kFormCannotRead, f);
    case FailureKind::kCreate: return Write(kFormCannotCreate, f);
    case FailureKind::kWrite: return Write(kFormCannotWrite, f);
    case FailureKind::kPutInPlace: return Write(kFormCannotPutInPlace, f);
    case FailureKind::kMakeLink: return Write(kFormCannotMakeLink, f);
    case FailureKind::kMakeDirectory: return Write(kFormCannotMakeDirectory, f);
    case FailureKind::kArchiveEnded: return Write(kFormCutShort, f);
    case FailureKind::kDescriptorCut: return Write(kFormDescriptorCut, f);
    case FailureKind::kNoLocalHeader: return Write(kFormNoLocalHeader, f);
    case FailureKind::kLocalHeaderCut: return Write(kFormLocalHeaderCut, f);
    case FailureKind::kLocalZip64: return Write(kFormLocalZip64, f);
    case FailureKind::kSizePastEnd: return Write(kFormSizePastEnd, f);
    case FailureKind::kOverlap:
      // A null other means the caller could not name the entry that took the bytes first, so the
      // form without that name is used.
      if (other == nullptr) return Write(kFormOverlapEarlier, f);
      f.other = HostForm(*other);
      return Write(kFormOverlap, f);
    case FailureKind::kInvalidData:
      f.method = MethodName(failure.Method);
      return Write(kFormInvalidData, f);
    case FailureKind::kPastRange: return Write(kFormPastRange, f);
    case FailureKind::kSizeExceeded: return Write(kFormSizeExceeded, f);
    case FailureKind::kSizeDiffers: return Write(kFormSizeDiffers, f);
    case FailureKind::kCrc: return Write(kFormCrc, f);
  }
}

void ReportDirectoryFailure(const DirectoryFailure& failure, const char* archiveName) {
  Fields f;
  f.archive = archiveName;
  f.offset = failure.Offset;
  f.end = failure.End;
  // The archive is only read, so ELOOP keeps the host's words here.
  f.reason = ReasonOf(failure.Status, false);
  switch (failure.Problem) {
    case DirectoryProblem::kNone: return;
    case DirectoryProblem::kOpen: return Write(kFormCannotOpen, f);
    case DirectoryProblem::kRead: return Write(kFormCannotRead, f);
    case DirectoryProblem::kEmpty: return Write(kFormEmptyFile, f);
    case DirectoryProblem::kNoEndRecord: return Write(kFormNoEndRecord, f);
    case DirectoryProblem::kNoRoom: return Write(kFormDirNoRoom, f);
    case DirectoryProblem::kZip64Record: return Write(kFormDirZip64Record, f);
    case DirectoryProblem::kStartPastEnd: return Write(kFormDirStartPastEnd, f);
    case DirectoryProblem::kNoHeaderAtStart: return Write(kFormDirNoHeaderAtStart, f);
    case DirectoryProblem::kNoHeader: return Write(kFormDirNoHeader, f);
    case DirectoryProblem::kHeaderCut: return Write(kFormDirHeaderCut, f);
    case DirectoryProblem::kZip64Field: return Write(kFormDirZip64Field, f);
  }
}

// For names refused by length before any host call, so the reason is fixed rather than taken from
// a status. The name fills both archive and path, as one caller passes the archive's name with
// kFormCannotOpen and another an entry's path with kFormCannotCreate.
void ReportNameTooLong(DiagnosticForm form, const std::string& name) {
  Fields f;
  f.archive = name;
  f.path = HostForm(name);
  f.reason = HostWords(ENAMETOOLONG);
  Write(form, f);
}
