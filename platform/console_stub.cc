// console_stub.cc -- placeholder console and remaining services until the platform lands.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/platform_internal.h"

void PlatformStartup() {}
void ConsoleWrite(const char* text) { std::fputs(text, stdout); }
void ConsoleWriteBytes(const char* text, size_t n) { std::fwrite(text, 1, n, stdout); }
// Text from the two writers above may wait in stdout's buffer until this flush.
void ConsoleWriteLine() { std::fputc('\n', stdout); std::fflush(stdout); }
// `out` needs room for max + 1 bytes. End of input leaves it empty, just as a blank line does.
void ConsoleReadLine(char* out, int max) {
  out[0] = '\0';
  char line[4096];
  if (!std::fgets(line, sizeof line, stdin)) return;
  line[std::strcspn(line, "\r\n")] = '\0';
  std::strncpy(out, line, max);
  out[max] = '\0';
}
bool ConsoleIsTerminal() { return false; }
void SetBreakCheck(bool) {}
void KeyboardWalkMode(bool) {}
bool KeyAvailable() { return false; }
int ReadKeyCode() { return 0; }
void RestoreTerminal() {}

// Does not return. _Exit runs no exit handlers and may leave stdout unflushed, so the temps are
// removed and the message flushed by hand first.
void RuntimeError(int code, const char* where) {
  std::fflush(stdout);
  RemoveRegisteredTemps();
  std::printf("Runtime error %d at %s.\n", code, where);
  std::fflush(stdout);
  std::_Exit(code);
}

// Returns only when the code is 0.
void CheckFatal(const char* where) {
  int code = LastIoError();
  if (code != 0) RuntimeError(code, where);
}

void PlatformReset() {
  CloseAllSlots();
  LastIoError();
}
