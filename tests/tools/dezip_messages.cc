// dezip_messages.cc -- prints the console's message table (console/messages.h), or with
// --diagnostics its table of diagnostics (console/diagnostics.h), for the tests that hold
// the README and the manual page to them.
//
// Messages: one line per message, its group ("entry" or "closing"), a tab and its text; a
// message with a variable part has a second tab and the words after that part.
// Diagnostics: one line per form ("form", a tab, the line as standard error shows it, its
// fields in angle brackets) and per reason of dezip's own ("reason", a tab, its words).
#include <cstdio>
#include <cstring>

#include "console/diagnostics.h"
#include "console/messages.h"

namespace {

void Print(const char* group, const Message* messages, int count) {
  for (int i = 0; i < count; i++) {
    std::printf("%s\t%s", group, messages[i].Text);
    if (messages[i].After != nullptr) std::printf("\t%s", messages[i].After);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--diagnostics") == 0) {
    for (const char* form : kDiagnosticForms) std::printf("form\tdezip: %s\n", form);
    for (const char* reason : kDiagnosticReasons) std::printf("reason\t%s\n", reason);
  } else {
    Print("entry", kEntryMessages, kEntryMessageCount);
    Print("closing", kClosingMessages, kClosingMessageCount);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
