// A BBRecord.xml or ThrMsgRecord.xml file read through with the library's
// own readers: which journal it is, each message, and how it ends.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

enum class Kind { kUnknown, kEmpty, kBBRecord, kThrMsgRecord };

// "BBRecord", "ThrMsgRecord", "empty" or "unknown".
const char* KindName(Kind kind);

// One message as the readers give it back.
struct Message {
  int number = 0;    // in the file, from 1
  int state = 0;     // ThrMsgRecord: the state's number, from 1
  int position = 0;  // ThrMsgRecord: the place in its state, from 1
  std::string_view queue;
  std::string_view className;
  std::string_view loadName;
  unsigned version = 0;
  int sync = 0;
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
};

struct Fault {
  long line = 0;        // where the reader stopped: the line of the last character it took
  long recordLine = 0;  // where the failing record starts
  int record = 0;       // the failing message (BBRecord) or state (ThrMsgRecord); 0: the header
  std::string error;    // the reader's text, on one line
};

struct Outcome {
  Kind kind = Kind::kUnknown;
  int messages = 0;
  int states = 0;
  bool closed = false;
  long cutLine = 0;  // cut short: the last line of the last complete record
  std::optional<Fault> fault;
};

using OnMessage = std::function<void(const Message&)>;

// Reads the journal at `path` through to its end or its first fault,
// telling `onKind` which journal it is before the first message. A FIFO or
// a device is opened without waiting for a writer and refused, as is an
// empty file. Gives the empty text, or why the file cannot be read as a
// journal.
std::string ReadJournalFile(const std::string& path, Outcome& out,
                            const std::function<void(Kind)>& onKind, const OnMessage& onMessage);
