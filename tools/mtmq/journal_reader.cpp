// Reading a whole journal with the library's readers: the kind of journal
// from a first pass over its lines, then each record, and how the file ends.
#include "journal_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "QELBBRecordJournal.h"
#include "QELJournal.h"
#include "QELThrMessage.h"
#include "QELThrMsgRecordJournal.h"
#include "diagnostic_capture.h"
#include "escape.h"
#include "journal_forms.h"
#include "line_scanner.h"
#include "mtmq.h"

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kEmpty:
      return "empty";
    case Kind::kBBRecord:
      return "BBRecord";
    case Kind::kThrMsgRecord:
      return "ThrMsgRecord";
    case Kind::kUnknown:
      break;
  }
  return "unknown";
}

namespace {

// At a record boundary: true when the journal ends here, with "</ROOT>" as
// its last line (closed) or with nothing more (a capture that was stopped).
bool AtEnd(std::FILE* in, const Scan& scan, bool& closed) {
  const long at = std::ftell(in);
  const long rest = scan.size - at;
  if (rest <= 0) return true;
  if (rest > 9) return false;
  char text[10] = {};
  const std::size_t got = std::fread(text, 1, static_cast<std::size_t>(rest), in);
  std::fseek(in, at, SEEK_SET);
  const std::string_view tail(text, got);
  closed = tail == "</ROOT>" || tail == "</ROOT>\n" || tail == "</ROOT>\r\n" || tail == "</ROOT>\r";
  return closed;
}

Fault MakeFault(std::FILE* in, long start, int record, const std::string& text) {
  Fault fault;
  const long stop = std::ftell(in);
  fault.recordLine = LineOf(in, start);
  fault.line = stop > start ? LineOf(in, stop - 1) : fault.recordLine;
  fault.record = record;
  fault.error = OneLine(text);
  if (fault.error.empty())
    fault.error = std::feof(in)
                      ? "the reader failed at the end of the file (the record is cut short)"
                      : "the reader failed without saying why";
  return fault;
}

// After a reader failed on the record that starts at `start`: a record cut
// short by the end of the file ends the journal as a stopped capture leaves
// it; anything else is a fault.
void EndAtFailure(std::FILE* in, const Scan& scan, long start, int record, const std::string& text,
                  Kind kind, Outcome& out) {
  if (std::ftell(in) >= scan.size || std::feof(in)) {
    std::string tail(static_cast<std::size_t>(scan.size - start), '\0');
    std::fseek(in, start, SEEK_SET);
    tail.resize(std::fread(tail.data(), 1, tail.size(), in));
    if (BeginsARecord(kind, tail)) {
      out.cutLine = LineOf(in, start - 1);
      return;
    }
  }
  out.fault = MakeFault(in, start, record, text);
}

// Text a reader printed during a call that succeeded goes on to standard
// error as it is.
void PassOn(const std::string& text) {
  if (!text.empty()) std::fputs(text.c_str(), stderr);
}

void ReadBBRecord(std::FILE* in, const Scan& scan, Outcome& out, const OnMessage& onMessage) {
  ErrorCapture capture;
  while (!AtEnd(in, scan, out.closed)) {
    const long start = std::ftell(in);
    char name[256] = {};  // the reader needs 180 bytes at most
    char* className = name;
    char* data = nullptr;
    int size = 0;
    int sync = 0;
    HRESULT result = 0;
    const std::string text =
        capture.Run([&] { result = QELReadBBMessageFrom(in, className, data, size, sync); });
    const std::unique_ptr<char[]> owned(data);  // the caller's, whatever the result
    if (result < 0) {
      EndAtFailure(in, scan, start, out.messages + 1, text, Kind::kBBRecord, out);
      return;
    }
    PassOn(text);
    Message message;
    message.number = ++out.messages;
    message.className = name;
    message.sync = sync;
    message.bytes = reinterpret_cast<const unsigned char*>(data);
    message.size = static_cast<std::size_t>(size);
    onMessage(message);
  }
}

// The reader's null-terminated array of rebuilt messages, released at the end.
struct StateMessages {
  QELThrMessage** array = nullptr;
  ~StateMessages() {
    if (!array) return;
    for (QELThrMessage** m = array; *m; ++m) (*m)->Release();
    std::free(array);
  }
};

void ReadThrMsgRecord(std::FILE* in, const Scan& scan, Outcome& out, const OnMessage& onMessage) {
  ErrorCapture capture;
  while (!AtEnd(in, scan, out.closed)) {
    const long start = std::ftell(in);
    char queue[256] = {};  // the reader needs 186 bytes at most
    StateMessages messages;
    std::int32_t count = 0;
    HRESULT result = 0;
    const std::string text =
        capture.Run([&] { result = ReadThrStateFrom(in, queue, &messages.array, &count); });
    // A state whose "</STATE>" line is missing still hands its array over:
    // its messages are complete, and the journal ends with them.
    if (result < 0 && !messages.array) {
      EndAtFailure(in, scan, start, out.states + 1, text, Kind::kThrMsgRecord, out);
      return;
    }
    if (result < 0)
      out.cutLine = LineOf(in, scan.size - 1);
    else
      PassOn(text);
    const int state = ++out.states;
    for (std::int32_t i = 0; i < count; ++i) {
      const QELThrMessage& rebuilt = *messages.array[i];
      char* raw = nullptr;
      std::uint32_t size = 0;
      const int streamed = rebuilt.StreamToBuffer(&raw, &size);
      const std::unique_ptr<char, decltype(&std::free)> bytes(raw, &std::free);
      if (streamed != 0) {
        out.cutLine = 0;
        out.fault = MakeFault(in, start, state, "");
        out.fault->error = "message " + std::to_string(i + 1) + " of the state (class " +
                           rebuilt.GetClassName() + ") cannot give its bytes back";
        --out.states;
        return;
      }
      unsigned short version = 0;
      rebuilt.GetVersion(version);
      Message message;
      message.number = ++out.messages;
      message.state = state;
      message.position = i + 1;
      message.queue = queue;
      message.className = rebuilt.GetClassName();
      message.loadName = rebuilt.GetLoadName() ? rebuilt.GetLoadName() : "";
      message.version = version;
      message.bytes = reinterpret_cast<const unsigned char*>(raw);
      message.size = size;
      onMessage(message);
    }
  }
}

// Opens a journal for reading. A FIFO or a device is opened without
// waiting for a writer and refused, as is an empty file. Gives null after
// putting the reason into `error`.
std::FILE* OpenJournal(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat info {};
  std::FILE* in = nullptr;
  if (fd >= 0 && ::fstat(fd, &info) == 0) {
    if (!S_ISREG(info.st_mode))
      error = "not a regular file";
    else if (info.st_size == 0)
      error = "not a journal (the file is empty)";
    else
      in = ::fdopen(fd, "r");
  }
  // What failed last set errno: the open, the fstat or the fdopen.
  if (!in && error.empty()) error = CannotRead(errno);
  if (!in && fd >= 0) ::close(fd);
  return in;
}

// Reads one opened journal through to its end or its first fault. Gives
// the empty text, or why the file cannot be read as a journal.
std::string ReadJournal(std::FILE* in, Outcome& out, const std::function<void(Kind)>& onKind,
                        const OnMessage& onMessage) {
  // The header is passed over as the journal's own activation does it: two
  // reads of at most 99 characters.
  char declaration[100];
  char root[100];
  const bool hasHeader = QELJournalReadLine(in, declaration, sizeof declaration) &&
                         QELJournalReadLine(in, root, sizeof root);
  const long bodyStart = std::ftell(in);
  Scan scan;
  std::rewind(in);
  if (!ScanFile(in, bodyStart, scan)) return CannotRead(errno);
  if (!hasHeader) {
    onKind(out.kind);
    out.fault = Fault{std::max(1L, LineOf(in, scan.size - 1)), 1, 0,
                      "the file ends before its two header lines"};
    return {};
  }
  std::fseek(in, bodyStart, SEEK_SET);

  // Without a complete element line, the first record line still tells a
  // journal cut short or damaged there: a ThrMsgRecord journal never starts
  // with a MESSAGE element, a BBRecord journal has no other. The readers
  // take any two lines for the header; only a journal without records is
  // judged by it.
  bool closed = false;
  const std::string_view first = scan.firstRecord;
  if (scan.hasState) {
    out.kind = Kind::kThrMsgRecord;
  } else if (scan.hasBBMessage) {
    out.kind = Kind::kBBRecord;
  } else if (AtEnd(in, scan, closed) && std::string_view(declaration).starts_with("<?xml") &&
             std::string_view(root).starts_with("<ROOT>")) {
    out.kind = Kind::kEmpty;  // no record at all: only its header says it is a journal
  } else if (first == "<" && scan.size == bodyStart + 1) {
    // Cut in the first character, with which the records of both journals start.
    out.kind = Kind::kEmpty;
    out.cutLine = LineOf(in, bodyStart - 1);
  } else if (first.starts_with("<M") || first.starts_with("<S")) {
    out.kind = first[1] == 'M' ? Kind::kBBRecord : Kind::kThrMsgRecord;
  } else {
    return "neither a BBRecord nor a ThrMsgRecord journal (no STATE or MESSAGE element after "
           "the two header lines)";
  }

  onKind(out.kind);
  if (out.kind == Kind::kThrMsgRecord)
    ReadThrMsgRecord(in, scan, out, onMessage);
  else if (out.kind == Kind::kBBRecord)
    ReadBBRecord(in, scan, out, onMessage);
  else
    out.closed = closed;
  if (out.fault) out.closed = false;
  return {};
}

}  // namespace

std::string ReadJournalFile(const std::string& path, Outcome& out,
                            const std::function<void(Kind)>& onKind, const OnMessage& onMessage) {
  std::string error;
  if (std::FILE* in = OpenJournal(path, error)) {
    error = ReadJournal(in, out, onKind, onMessage);
    std::fclose(in);
  }
  return error;
}
