// host.h -- the host services the extraction engine calls, on one object per thread.
//
// Each thread that extracts hands its Engine one Host, chosen when the thread
// starts: the main thread's (MainHost: the slot table, the output files of
// output.cc, the directory steps of paths.cc, the keyboard), a worker's
// (WorkerHost, platform/ahead.h: the shared archive descriptor, new files
// only, a walk of its own, key polls that only count), or, around one entry
// the committer runs again, a replay of a worker's polls in front of the
// main host (ReplayHost). No call asks which thread it is on.
//
// A call that can fail says so in its IoStatus: the error code, as the old
// DOS services numbered them, and the host's errno behind it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/entry_path.h"
#include "platform/platform.h"

struct IoStatus {
  int Code = kIoOk;  // an IoError; kIoOk when the call succeeded
  // The host's errno behind Code; a HostCause where no errno names the
  // cause; 0 when there is none.
  int Errno = 0;
  bool Ok() const { return Code == kIoOk; }
};

// Causes of a failed call that no errno names, kept in IoStatus::Errno as
// negative numbers.
enum HostCause : int {
  kCauseDrive = -1,     // the path names a drive letter, which this host has none of
  kCauseNotAFile = -2,  // a device, pipe or socket stands under the name: it is never replaced
  kCauseLinkText = -3,  // a link entry's text is empty, longer than a path, or holds a NUL
};

class Host {
 public:
  virtual ~Host() = default;

  // ---- The archive ----
  // Opened for reading, denying others the right to write.
  virtual FileHandle OpenArchive(const char* name, IoStatus* status) = 0;
  // At most n bytes at the file's position; fewer at its end, which is no error.
  virtual size_t Read(FileHandle file, void* buffer, size_t n, IoStatus* status) = 0;
  virtual IoStatus Seek(FileHandle file, uint64_t offset) = 0;
  virtual uint64_t Length(FileHandle file, IoStatus* status) = 0;
  virtual IoStatus Close(FileHandle file) = 0;

  // ---- Outputs (CreateTruncate's rules, platform.h) ----
  // permissions: the new file's bits (0..0777, less the umask), or -1 for
  // 0666 less the umask or an earlier file's bits.
  virtual FileHandle Create(const char* path, int permissions, IoStatus* status) = 0;
  virtual size_t Write(FileHandle file, const void* buffer, size_t n, IoStatus* status) = 0;
  // The open output's modification time: `exact` where it is known and the
  // host can hold it, else the DOS stamp's. A failure changes nothing.
  virtual void SetModified(FileHandle file, FileTime exact, uint32_t dosStamp) = 0;
  // A closed output put in place under its name, or removed (the earlier
  // file of that name stays as it was).
  virtual IoStatus Commit(FileHandle file) = 0;
  virtual IoStatus Erase(FileHandle file) = 0;
  // MakeLink's rules (platform.h).
  virtual IoStatus MakeLink(const char* path, const char* text, size_t n, FileTime time, uint32_t dosStamp) = 0;

  // ---- Directory steps (each from where the last one stands) ----
  // Marks where the steps start (the current directory); false when it
  // cannot be marked, and then no step may be taken.
  virtual bool StepsBegin(IoStatus* status) = 0;
  // Into the directory of one of `path`'s steps, following no link when it
  // is Beneath.
  virtual bool StepInto(const EntryPath& path, const PathStep& step, IoStatus* status) = 0;
  // Makes the step's directory (kDirectory steps only) where the steps stand.
  virtual bool StepMake(const EntryPath& path, const PathStep& step, IoStatus* status) = 0;
  // Back to the mark; the steps are over.
  virtual void StepsEnd() = 0;
  // Makes the directories of `path`'s steps below the output root the short
  // way, where it has one: the deepest of them there is found in one call
  // and only those missing below it are made. True when all are there now;
  // false when that did not work out, and the steps, which then go as ever,
  // find the directories made so far there as they would have made them.
  virtual bool MakeStepsBelowRoot(const EntryPath&) { return false; }
  // DirectoryThere's rules (platform.h).
  virtual bool DirectoryThere(const char* path) = 0;
  // SetDirectoryTime's rules (platform.h); a failure changes nothing.
  virtual void SetDirectoryModified(const char* path, FileTime time, uint32_t dosStamp) = 0;

  // ---- Keys ----
  virtual bool KeyAvailable() = 0;
  // An ordinary key's code 1..255; an extended key 0, then its scan code.
  virtual int ReadKeyCode() = 0;
  // Ctrl-C came during the walk.
  virtual bool Interrupted() = 0;

  // ---- Progress ----
  // How far the entry's input has come: `done` of the `total` bytes of its
  // range, at each refill that polls and each block of a stored copy. No
  // key is looked at.
  virtual void Progress(uint64_t done, uint64_t total) = 0;

  // A failure that must not happen (closing or removing a file the run
  // made, a seek to an entry's data): the main host ends the run with the
  // fatal report; a worker hands the entry to the committer.
  virtual void Fatal(int code, const char* where) = 0;
};

// The main thread's host: the platform's ordinary calls.
Host& MainHost();

// The last failure's code and errno on this thread (LastIoError's), reset
// by the read.
IoStatus TakeIoStatus();

// Another host (the main one) with `skip` key polls that see no key and
// then one that sees `code` (an extended key as 256 + its scan code), or with
// `code` -1 polls that read the keyboard from there on: the committer's
// replay of the polls a worker's decode made.
class ReplayHost : public Host {
 public:
  ReplayHost(Host& inner, uint32_t skip, int code) : inner_(&inner), skip_(skip), code_(code) {}
  // True while the planned key has not been polled yet.
  bool KeyPending() const { return code_ >= 0; }
  // The polls made through this host so far.
  uint32_t Polls() const { return polls_; }

  FileHandle OpenArchive(const char* name, IoStatus* s) override { return inner_->OpenArchive(name, s); }
  size_t Read(FileHandle f, void* b, size_t n, IoStatus* s) override { return inner_->Read(f, b, n, s); }
  IoStatus Seek(FileHandle f, uint64_t offset) override { return inner_->Seek(f, offset); }
  uint64_t Length(FileHandle f, IoStatus* s) override { return inner_->Length(f, s); }
  IoStatus Close(FileHandle f) override { return inner_->Close(f); }
  FileHandle Create(const char* p, int permissions, IoStatus* s) override { return inner_->Create(p, permissions, s); }
  size_t Write(FileHandle f, const void* b, size_t n, IoStatus* s) override { return inner_->Write(f, b, n, s); }
  void SetModified(FileHandle f, FileTime t, uint32_t dos) override { inner_->SetModified(f, t, dos); }
  IoStatus Commit(FileHandle f) override { return inner_->Commit(f); }
  IoStatus Erase(FileHandle f) override { return inner_->Erase(f); }
  IoStatus MakeLink(const char* p, const char* text, size_t n, FileTime t, uint32_t dos) override {
    return inner_->MakeLink(p, text, n, t, dos);
  }
  bool StepsBegin(IoStatus* s) override { return inner_->StepsBegin(s); }
  bool StepInto(const EntryPath& p, const PathStep& step, IoStatus* s) override {
    return inner_->StepInto(p, step, s);
  }
  bool StepMake(const EntryPath& p, const PathStep& step, IoStatus* s) override {
    return inner_->StepMake(p, step, s);
  }
  void StepsEnd() override { inner_->StepsEnd(); }
  bool MakeStepsBelowRoot(const EntryPath& p) override { return inner_->MakeStepsBelowRoot(p); }
  bool DirectoryThere(const char* p) override { return inner_->DirectoryThere(p); }
  void SetDirectoryModified(const char* p, FileTime t, uint32_t dos) override { inner_->SetDirectoryModified(p, t, dos); }
  bool Interrupted() override { return inner_->Interrupted(); }
  void Progress(uint64_t done, uint64_t total) override { inner_->Progress(done, total); }
  void Fatal(int code, const char* where) override { inner_->Fatal(code, where); }

  bool KeyAvailable() override;
  int ReadKeyCode() override;

 private:
  Host* inner_;
  uint32_t skip_;
  int code_;       // the planned key, -1 once it was read or when there is none
  int scan_ = -1;  // the second half of an extended planned key
  uint32_t polls_ = 0;
};
