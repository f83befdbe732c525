// console_stub.cc -- placeholder console and remaining services until the platform lands.
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

void PlatformStartup() {}
void ConsoleWrite(const char* text) { std::fputs(text, stdout); }
void ConsoleWriteBytes(const char* text, size_t n) { std::fwrite(text, 1, n, stdout); }
void ConsoleWriteLine() { std::fputc('\n', stdout); std::fflush(stdout); }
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
FileHandle CreateTruncate(const char*) { return kNoFile; }
void EraseFile(FileHandle) {}
bool CommitFile(FileHandle) { return false; }
bool SetFileDateTime(FileHandle, uint32_t) { return false; }
int CurrentDir() { return -1; }
void ReturnToDir(int) {}
bool ChangeDir(const char*) { return false; }
bool MakeDir(const char*) { return false; }
