// dezip_messages.cc -- prints the console's message table (console/messages.h) for the
// test that holds the README's and the manual page's message lists to it.
//
// One line per message: its group ("entry" or "closing"), a tab and its text; a message
// with a variable part has a second tab and the words after that part.
#include <cstdio>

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

int main() {
  Print("entry", kEntryMessages, kEntryMessageCount);
  Print("closing", kClosingMessages, kClosingMessageCount);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
