// messages.h -- every message the walk prints about an entry or about the archive as a whole.
//
// The one place these words live: the console prints them from here, and the
// README's message tables and the manual page's MESSAGES and CLOSING LINES are
// held to exactly these lists by a test that prints them (tests/tools/dezip_messages.cc).
// Why a failure happened goes to standard error, no transcript message:
// console/diagnostics.h.
#pragma once

#include <cstddef>

// A message without a variable part is Text alone. One with a variable part
// (a method's name or number) is Text, that part, then After.
struct Message {
  const char* Text;   // the whole message, or the words before the variable part
  const char* After;  // the words after the variable part; nullptr when there is none
};

// The result written after an entry's name and verb.
enum EntryMessage : int {
  kMessageOk,
  kMessageCrcError,
  kMessageWriteError,
  kMessageNotSupported,  // a known method not decoded: its name
  kMessageUnknownMethod, // a method number above the known ones: the number
  kMessageEncrypted,
  kMessageUnsafePath,
  kMessageReadError,
  kMessageBadData,
  kMessageAborted,
  kEntryMessageCount,
};

// In EntryMessage order.
inline constexpr Message kEntryMessages[] = {
    {"Ok", nullptr},
    {"CRC-Error!", nullptr},
    {"Write error!", nullptr},
    {"Format ", " not supported!"},
    {"Unknown pack method ", "!"},
    {"File encrypted, skipped!", nullptr},
    {"Unsafe path, skipped!", nullptr},
    {"Read error!", nullptr},
    {"Error in Zip file structure!", nullptr},
    {"Aborted by user!", nullptr},
};
static_assert(sizeof(kEntryMessages) / sizeof(kEntryMessages[0]) == kEntryMessageCount);

// The line after the last entry when the walk did not end where the end
// record says the directory ends.
enum ClosingMessage : int {
  kMessageUnreadable,      // the archive or its directory cannot be read
  kMessageBadDirectory,    // the directory is damaged
  kMessageWalkStopped,     // an entry's result stopped the walk
  kClosingMessageCount,
};

// In ClosingMessage order.
inline constexpr Message kClosingMessages[] = {
    {"Error reading Zipfile!", nullptr},
    {"Error in Zip file structure!", nullptr},
    {"Unzipping aborted!", nullptr},
};
static_assert(sizeof(kClosingMessages) / sizeof(kClosingMessages[0]) == kClosingMessageCount);
