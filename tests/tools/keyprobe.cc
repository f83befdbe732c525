// keyprobe.cc -- drives the platform console and keyboard as dezip does, for
// the terminal and pipe tests: reads the answers with ConsoleReadLine (or as
// dezip's target question, with --ask), prints them, then walks the keyboard
// printing every key code until it sees 'q'.
//
// keyprobe [--answers N] [--break-on] [--no-keys] [--temp PATH] [--ask]
//   --answers N  lines to read first (default 1)
//   --break-on   keep Ctrl-C acting during the key walk (dezip turns it off)
//   --no-keys    stop after the answers
//   --temp PATH  create PATH through CreateTruncate and write to it before the
//                walk, leaving the temporary file open for a signal to find
//   --idle-ms N  end the walk after N ms without a key (default 10000)
//   --chars N    characters kept of each answer (default 80)
//   --ask        read the answers as dezip's target question (ConsoleAsk)
// The key 'f' during the walk is a fatal error (RuntimeError 101).
// Output lines: "answer [<text>]", "ready", "key <code>" or "key 0 <scan>", "done".
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

void Line(const std::string& text) {
  ConsoleWriteBytes(text.data(), text.size());
  ConsoleWriteLine();
}

}  // namespace

int main(int argc, char** argv) {
  PlatformStartup();
  int answers = 1;
  bool breakOn = false;
  bool keys = true;
  const char* temp = nullptr;
  int idleMs = 10000;
  int chars = 80;
  bool ask = false;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--answers") == 0 && i + 1 < argc) answers = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--break-on") == 0) breakOn = true;
    else if (std::strcmp(argv[i], "--no-keys") == 0) keys = false;
    else if (std::strcmp(argv[i], "--temp") == 0 && i + 1 < argc) temp = argv[++i];
    else if (std::strcmp(argv[i], "--idle-ms") == 0 && i + 1 < argc) idleMs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--chars") == 0 && i + 1 < argc) chars = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--ask") == 0) ask = true;
    else return 2;
  }

  for (int i = 0; i < answers; i++) {
    std::vector<char> answer(static_cast<size_t>(chars) + 1);
    if (ask) {
      ConsoleAsk("? ", Question::kTarget, answer.data(), chars);
    } else {
      ConsoleWrite("? ");
      ConsoleReadLine(answer.data(), chars);
    }
    std::string text = "answer [";
    text.append(answer.data());
    text.push_back(']');
    Line(text);
  }
  if (!keys) return 0;

  if (temp != nullptr) {
    FileHandle h = CreateTruncate(temp);
    CheckFatal("CreateTruncate");
    WriteBlock(h, "partial", 7);
    CheckFatal("WriteBlock");
  }
  if (!breakOn) SetBreakCheck(false);
  KeyboardWalkMode(true);
  Line("ready");
  // Idle time ends the walk, so a lost 'q' cannot hang a test.
  for (int idle = 0; idle < idleMs / 10;) {
    if (!KeyAvailable()) {
      poll(nullptr, 0, 10);
      idle++;
      continue;
    }
    idle = 0;
    int code = ReadKeyCode();
    std::string text = "key ";
    text.append(std::to_string(code));
    if (code == 0) {
      text.push_back(' ');
      text.append(std::to_string(ReadKeyCode()));
    }
    Line(text);
    if (code == 'q') break;
    if (code == 'f') RuntimeError(kIoWriteFault, "keyprobe");
  }
  KeyboardWalkMode(false);
  Line("done");
  return 0;
}
