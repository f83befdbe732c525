// main_host.cc -- the main thread's host: the platform's ordinary calls, with
// the error each one leaves, and the replay of a worker's key polls.
#include "platform/host.h"

#include "platform/platform.h"

#include <string>

namespace {

// Hands host requests to the platform's free functions and, where an operation can fail, takes the
// error right after the call, so that it is not mistaken for a later one's. Directory steps are
// bracketed: StepsBegin marks the current directory, StepInto and StepMake work relative to
// wherever the steps have led, and StepsEnd goes back. ReplayHost, further down, answers key polls
// from its own counters first and turns to the inner host once they are used up.
class MainThreadHost final : public Host {
 public:
  FileHandle OpenArchive(const char* name, IoStatus* status) override {
    const FileHandle h = OpenExisting(name, kOpenReadDenyWrite);
    *status = TakeIoStatus();
    return h;
  }
  size_t Read(FileHandle file, void* buffer, size_t n, IoStatus* status) override {
    const size_t got = ReadBlock(file, buffer, n);
    *status = TakeIoStatus();
    return got;
  }
  IoStatus Seek(FileHandle file, uint64_t offset) override {
    SeekAbsolute(file, offset);
    return TakeIoStatus();
  }
  uint64_t Length(FileHandle file, IoStatus* status) override {
    const uint64_t length = FileLength(file);
    *status = TakeIoStatus();
    return length;
  }
  IoStatus Close(FileHandle file) override {
    CloseFile(file);
    return TakeIoStatus();
  }
  FileHandle Create(const char* path, int permissions, IoStatus* status) override {
    // Zero is a real permission value, so only a negative one means none were given;
    // CreateTruncate then keeps an earlier file's bits.
    const FileHandle h = permissions >= 0 ? CreateTruncateMode(path, static_cast<uint32_t>(permissions))
                                          : CreateTruncate(path);
    *status = TakeIoStatus();
    return h;
  }
  size_t Write(FileHandle file, const void* buffer, size_t n, IoStatus* status) override {
    const size_t written = WriteBlock(file, buffer, n);
    *status = TakeIoStatus();
    return written;
  }
  void SetModified(FileHandle file, FileTime exact, uint32_t dosStamp) override {
    // The DOS stamp is the fallback both for an unknown exact time and for one the host refuses.
    if (!exact.known || !SetFileTime(file, exact)) SetFileDateTime(file, dosStamp);
    // Taken and dropped: a time that could not be set must not surface as the next call's error.
    TakeIoStatus();
  }
  IoStatus Commit(FileHandle file) override {
    CommitFile(file);
    return TakeIoStatus();
  }
  IoStatus Erase(FileHandle file) override {
    EraseFile(file);
    return TakeIoStatus();
  }
  IoStatus MakeLink(const char* path, const char* text, size_t n, FileTime time, uint32_t dosStamp) override {
    ::MakeLink(path, text, n, time, dosStamp);
    return TakeIoStatus();
  }
  bool StepsBegin(IoStatus* status) override {
    mark_ = CurrentDir();
    *status = TakeIoStatus();
    return status->Ok();
  }
  bool StepInto(const EntryPath& path, const PathStep& step, IoStatus* status) override {
    const std::string component = path.Component(step);
    const bool entered = step.Beneath ? ChangeDirBelow(component.c_str()) : ChangeDir(component.c_str());
    *status = TakeIoStatus();
    return entered && status->Ok();
  }
  bool StepMake(const EntryPath& path, const PathStep& step, IoStatus* status) override {
    const bool made = MakeDir(path.Component(step).c_str());
    *status = TakeIoStatus();
    return made && status->Ok();
  }
  // Call only after StepsBegin succeeded: with mark_ at -1 ReturnToDir reports an error, which is
  // fatal here. Going on in the wrong directory would misplace every later relative path.
  void StepsEnd() override {
    ReturnToDir(mark_);
    CheckFatal("ReturnToDir");
    // ReturnToDir has closed the descriptor, so the old number must not be used again.
    mark_ = -1;
  }
  bool MakeStepsBelowRoot(const EntryPath& path) override { return MakeDirectoriesBelowRoot(path); }
  bool DirectoryThere(const char* path) override { return ::DirectoryThere(path); }
  void SetDirectoryModified(const char* path, FileTime time, uint32_t dosStamp) override {
    SetDirectoryTime(path, time, dosStamp);
    TakeIoStatus();
  }
  bool KeyAvailable() override { return ::KeyAvailable(); }
  int ReadKeyCode() override { return ::ReadKeyCode(); }
  bool Interrupted() override { return InterruptRequested(); }
  void Progress(uint64_t done, uint64_t total) override { ShowProgress(done, total); }
  void Fatal(int code, const char* where) override { RuntimeError(code, where); }

 private:
  int mark_ = -1;  // the current directory the steps return to
};

}  // namespace

Host& MainHost() {
  static MainThreadHost host;
  return host;
}

bool ReplayHost::KeyAvailable() {
  polls_++;
  // The second half of an extended key is ready at once and uses up no skipped poll.
  if (scan_ >= 0) return true;
  // With skip_ at 2 and a key in code_, two polls give false and the third gives true.
  if (skip_ > 0) {
    skip_--;
    return false;
  }
  return code_ >= 0 || inner_->KeyAvailable();
}

int ReplayHost::ReadKeyCode() {
  if (scan_ >= 0) {
    const int scan = scan_;
    scan_ = -1;
    return scan;
  }
  if (code_ < 0) return inner_->ReadKeyCode();
  const int key = code_;
  code_ = -1;
  // Extended keys are stored as 256 plus the scan code: 328 gives 0 now and leaves 72 for the next
  // read.
  if (key >= 256) {
    scan_ = key - 256;
    return 0;
  }
  return key;
}
