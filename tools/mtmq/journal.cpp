// mtmq journal: dumps, checks and summarises BBRecord.xml and ThrMsgRecord.xml
// files, read with the library's own readers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QELBBRecordJournal.h"
#include "QELJournal.h"
#include "QELThrMessage.h"
#include "QELThrMsgRecordJournal.h"
#include "mtmq.h"

namespace {

const char kHelp[] =
    "usage: mtmq journal dump|check|stats [--json] FILE...\n"
    "\n"
    "Reads BBRecord.xml or ThrMsgRecord.xml files with the library's own readers;\n"
    "which of the two a file is comes from its content.\n"
    "\n"
    "  dump    each message: its number, state and queue (ThrMsgRecord), class, load\n"
    "          name and version (ThrMsgRecord), sync (BBRecord) and size, then its\n"
    "          bytes as hex and text, 16 a row\n"
    "  check   \"ok\" with the counts, or the first fault: the line where the reader\n"
    "          stopped (the line of the last character it took), the record that\n"
    "          failed and the line it starts on, and the reader's own error text\n"
    "  stats   messages and total, smallest and largest size by class; states by\n"
    "          queue\n"
    "  --json  one JSON object a line: a message (dump), a file (check, stats); a\n"
    "          file that cannot be read or has a fault gets one too, with \"error\"\n"
    "\n"
    "A journal ends with \"</ROOT>\" when its capture finished, without it when the\n"
    "capture was stopped, and inside its last record when the capture was killed\n"
    "(\"cut short after state 4 (line 31)\"): all three are sound. With several\n"
    "files, each is headed by \"==> FILE <==\" (dump --json: by\n"
    "{\"file\":...,\"journal\":...}; check and stats objects name their file).\n"
    "\n"
    "Exit status: 0 when every file is sound, 1 when one has a fault, 2 on a usage\n"
    "error or a file that cannot be read or is not a journal (an empty file, a FIFO,\n"
    "a directory).\n";

enum class Action { kDump, kCheck, kStats };
enum class Kind { kUnknown, kEmpty, kBBRecord, kThrMsgRecord };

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

// ---------------------------------------------------------------------------
// Text

std::string Plural(long count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// A byte as the JSON escape of the code point of the same value.
void AppendUnicodeEscape(std::string& out, unsigned char c) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", c);
  out += escape;
}

// Length of the well-formed UTF-8 sequence that starts `text`, or 0.
std::size_t Utf8Length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  return length;
}

// A JSON string. Names in a journal are bytes, not necessarily UTF-8: a byte
// that is not part of a well-formed sequence is written as \u00XX, so that
// the output always parses.
// The two-character escape of a line feed, carriage return or tab; null
// for any other character.
const char* ShortEscape(unsigned char c) {
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

// The reader's error text on one line: trimmed, with the control characters
// it quotes from the journal (the newline of the line it could not match)
// written as escapes.
std::string OneLine(std::string_view text) {
  const char* blank = " \t\r\n";
  const std::size_t first = text.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(blank) - first + 1);
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (const char* escape = ShortEscape(c)) {
      out += escape;
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reading a journal

// What a pass over the whole file learns before the readers start. It keeps
// nothing per line, so that its memory does not grow with the file.
struct Scan {
  long size = 0;
  bool hasState = false;      // a "<STATE " line after the header
  bool hasBBMessage = false;  // a "<MESSAGE classname=... sync=" line after it
  std::string firstRecord;    // the start of the first line after the header
};

// The 1-based line that holds the byte at `offset`, counted afresh: only a
// fault or a cut needs it, once per file. The stream's position is kept.
long LineOf(std::FILE* in, long offset) {
  const long at = std::ftell(in);
  std::rewind(in);
  long line = 1;
  std::vector<char> chunk(1 << 16);
  for (long done = 0; done < offset;) {
    const auto want =
        static_cast<std::size_t>(std::min<long>(offset - done, static_cast<long>(chunk.size())));
    const std::size_t got = std::fread(chunk.data(), 1, want, in);
    if (got == 0) break;
    line += std::count(chunk.data(), chunk.data() + got, '\n');
    done += static_cast<long>(got);
  }
  std::fseek(in, at, SEEK_SET);
  return line;
}

// Reads the whole file once for the element lines that tell the two
// journals apart (only the lines that start at or after `bodyStart`, the
// end of the header). False on a read error.
bool ScanFile(std::FILE* in, long bodyStart, Scan& scan) {
  // The marks sit within the first 200 characters of a line: the readers
  // take no more.
  constexpr std::size_t kPrefix = 256;
  std::string prefix;
  long lineStart = 0;
  long offset = 0;
  const auto classify = [&] {
    if (lineStart < bodyStart) return;
    const std::string_view line = prefix;
    if (lineStart == bodyStart) scan.firstRecord = prefix;
    if (line.starts_with("<STATE ")) {
      scan.hasState = true;
    } else if (line.starts_with("<MESSAGE classname=\"") &&
               line.find("\" sync=\"") != std::string_view::npos) {
      scan.hasBBMessage = true;
    }
  };
  std::vector<char> chunk(1 << 16);
  std::size_t got = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), in)) > 0) {
    std::size_t i = 0;
    while (i < got) {
      const void* newline = std::memchr(chunk.data() + i, '\n', got - i);
      const std::size_t end =
          newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - chunk.data())
                  : got;
      if (prefix.size() < kPrefix)
        prefix.append(chunk.data() + i, std::min(end - i, kPrefix - prefix.size()));
      if (!newline) break;
      classify();
      prefix.clear();
      lineStart = offset + static_cast<long>(end) + 1;
      i = end + 1;
    }
    offset += static_cast<long>(got);
  }
  if (std::ferror(in)) return false;
  if (offset > lineStart) classify();  // a last line without its newline
  scan.size = offset;
  return true;
}

// Runs a reader's call with file descriptor 2 on a temporary file, so that
// the reader's error text can be reported with the fault it belongs to.
class ErrorCapture {
 public:
  ErrorCapture() : _file(std::tmpfile()) {
    if (_file) _saved = ::dup(STDERR_FILENO);
  }
  ~ErrorCapture() {
    if (_saved >= 0) ::close(_saved);
    if (_file) std::fclose(_file);
  }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  // Gives what `call` printed on standard error. Without a temporary file
  // the text goes where standard error goes, and nothing is given.
  template <typename Call>
  std::string Run(Call call) {
    const int fd = _file ? ::fileno(_file) : -1;
    std::fflush(stderr);
    // The file stays empty while the readers succeed, as they print nothing
    // then: it is emptied only after a call that printed.
    if (_saved < 0 || (_used && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)) ||
        ::dup2(fd, STDERR_FILENO) < 0) {
      call();
      return {};
    }
    call();
    std::fflush(stderr);
    ::dup2(_saved, STDERR_FILENO);
    // Descriptor 2 shared the file's offset: it tells how much was printed.
    const off_t printed = ::lseek(fd, 0, SEEK_CUR);
    _used = printed != 0;
    std::string text;
    if (printed <= 0 || ::lseek(fd, 0, SEEK_SET) != 0) return text;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

 private:
  std::FILE* _file;
  int _saved = -1;
  bool _used = false;  // the file holds text from an earlier call
};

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

// Whether `line` has the form of `pattern`, in which %s stands for a run of
// non-blank characters, %d for a decimal number, %u for one that is not 0
// and %h for any number of bytes written as two hex digits and a blank.
// With `prefix`, a line that stops anywhere along the form also has it.
bool HasForm(std::string_view pattern, std::string_view line, bool prefix) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  for (std::size_t j = 0; j < pattern.size(); ++j) {
    if (i == line.size()) return prefix;
    if (pattern[j] != '%') {
      if (line[i++] != pattern[j]) return false;
      continue;
    }
    const char conversion = pattern[++j];
    const std::size_t first = i;
    if (conversion == 's') {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i == first) return false;
    } else if (conversion == 'h') {
      while (i < line.size() && hex(line[i])) {
        for (int k = 0; k < 2; ++k, ++i)
          if (i == line.size() || !hex(line[i])) return prefix && i == line.size();
        if (i == line.size()) return prefix;
        if (line[i++] != ' ') return false;
      }
    } else {
      if (conversion == 'd' && line[i] == '-') ++i;
      const std::size_t digits = i;
      while (i < line.size() && digit(line[i])) ++i;
      // Ten digits at most: the fields are 32-bit numbers.
      if (i - digits > 10) return false;
      if (i == line.size()) return prefix;
      if (i == digits) return false;
      if (conversion == 'u' &&
          line.substr(digits, i - digits).find_first_not_of('0') == std::string_view::npos)
        return false;
    }
  }
  return i == line.size();
}

// The lines of the records of each journal, and which may follow which.
enum class Form { kBBMessage, kThrMessage, kState, kContent, kMessageEnd, kStateEnd, kNone };

const char* Pattern(Form form) {
  switch (form) {
    case Form::kBBMessage:
      return "<MESSAGE classname=\"%s \" sync=\"%d\" size=\"%u\" >";
    case Form::kThrMessage:
      return "<MESSAGE classname=\"%s \" loadname=\"%s \" size=\"%u\" version=\"%d\" >";
    case Form::kState:
      return "<STATE qName=\"%s \"  nb_elem=\"%u\" >";
    case Form::kContent:
      return "<CONTENT  mess=\"%h\" />";
    case Form::kMessageEnd:
      return "</MESSAGE>";
    case Form::kStateEnd:
      return "</STATE>";
    case Form::kNone:
      break;
  }
  return "";
}

// The forms the line after one of `form` may have; the second is kNone
// when only one may follow.
std::pair<Form, Form> Next(Kind kind, Form form) {
  switch (form) {
    case Form::kBBMessage:
    case Form::kThrMessage:
      return {Form::kContent, Form::kNone};
    case Form::kContent:
      return {Form::kMessageEnd, Form::kNone};
    case Form::kState:
      return {Form::kThrMessage, Form::kStateEnd};
    case Form::kMessageEnd:
      return kind == Kind::kThrMsgRecord ? std::pair{Form::kThrMessage, Form::kStateEnd}
                                         : std::pair{Form::kNone, Form::kNone};
    default:
      return {Form::kNone, Form::kNone};
  }
}

// Whether `tail`, the text from the start of a record to the end of the
// file, is the beginning of a record as the writer puts it down: what a
// capture that was killed while writing it leaves behind.
bool BeginsARecord(Kind kind, std::string_view tail) {
  std::pair<Form, Form> allowed{kind == Kind::kThrMsgRecord ? Form::kState : Form::kBBMessage,
                                Form::kNone};
  while (!tail.empty()) {
    const std::size_t end = tail.find('\n');
    const bool whole = end != std::string_view::npos;
    std::string_view line = tail.substr(0, end);
    tail = whole ? tail.substr(end + 1) : std::string_view{};
    if (whole && line.ends_with('\r')) line.remove_suffix(1);
    Form form = Form::kNone;
    for (const Form candidate : {allowed.first, allowed.second})
      if (candidate != Form::kNone && HasForm(Pattern(candidate), line, !whole)) form = candidate;
    if (form == Form::kNone) return false;
    allowed = Next(kind, form);
  }
  return true;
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

using OnMessage = std::function<void(const Message&)>;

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
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    error = std::string("cannot open: ") + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error = "not a regular file";
  } else if (info.st_size == 0) {
    error = "not a journal (the file is empty)";
  } else if (std::FILE* in = ::fdopen(fd, "r")) {
    return in;
  } else {
    error = std::string("cannot open: ") + std::strerror(errno);
  }
  if (fd >= 0) ::close(fd);
  return nullptr;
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
  if (!ScanFile(in, bodyStart, scan)) return std::string("cannot read: ") + std::strerror(errno);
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
  } else if (first.starts_with("<M")) {
    out.kind = Kind::kBBRecord;
  } else if (first.starts_with("<S")) {
    out.kind = Kind::kThrMsgRecord;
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

// ---------------------------------------------------------------------------
// Output

// "line 8: message 3 (from line 7): <the reader's text>"
std::string FaultText(Kind kind, const Fault& fault) {
  std::string text = "line " + std::to_string(fault.line) + ": ";
  if (fault.record > 0) {
    text += (kind == Kind::kThrMsgRecord ? "state " : "message ") + std::to_string(fault.record);
    if (fault.recordLine != fault.line)
      text += " (from line " + std::to_string(fault.recordLine) + ")";
    text += ": ";
  }
  return text + fault.error;
}

// The fault's fields of a JSON object, from the comma that precedes them.
std::string FaultJson(Kind kind, const Fault& fault) {
  std::string text = ",\"line\":" + std::to_string(fault.line);
  if (fault.record > 0)
    text += ",\"record_line\":" + std::to_string(fault.recordLine) + "," +
            (kind == Kind::kThrMsgRecord ? "\"state\":" : "\"message\":") +
            std::to_string(fault.record);
  return text + ",\"error\":" + JsonString(fault.error);
}

void PrintHexRows(const unsigned char* bytes, std::size_t size) {
  for (std::size_t row = 0; row < size; row += 16) {
    std::printf("%08zx  ", row);
    std::string text;
    for (std::size_t i = 0; i < 16; ++i) {
      if (row + i < size) {
        const unsigned char c = bytes[row + i];
        std::printf("%02x ", c);
        text += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
      } else {
        std::fputs("   ", stdout);
      }
      if (i == 7) std::fputc(' ', stdout);
    }
    std::printf(" |%s|\n", text.c_str());
  }
}

std::string Hex(const unsigned char* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xf];
  }
  return text;
}

void DumpMessage(const Message& m, bool json) {
  const std::string className(m.className), queue(m.queue), loadName(m.loadName);
  if (json) {
    std::string line = "{\"message\":" + std::to_string(m.number);
    if (m.state > 0)
      line += ",\"state\":" + std::to_string(m.state) + ",\"queue\":" + JsonString(queue);
    line += ",\"class\":" + JsonString(className);
    if (m.state > 0)
      line += ",\"load\":" + JsonString(loadName) + ",\"version\":" + std::to_string(m.version);
    else
      line += ",\"sync\":" + std::to_string(m.sync);
    line += ",\"size\":" + std::to_string(m.size) + ",\"data\":\"" + Hex(m.bytes, m.size) + "\"}";
    std::puts(line.c_str());
    return;
  }
  if (m.number > 1) std::fputc('\n', stdout);
  if (m.state > 0)
    std::printf("message %d: state=%d queue=%s class=%s load=%s version=%u size=%zu\n", m.number,
                m.state, queue.c_str(), className.c_str(), loadName.c_str(), m.version, m.size);
  else
    std::printf("message %d: class=%s sync=%d size=%zu\n", m.number, className.c_str(), m.sync,
                m.size);
  PrintHexRows(m.bytes, m.size);
}

struct ClassStats {
  long messages = 0;
  unsigned long long total = 0;
  std::size_t min = 0;
  std::size_t max = 0;
};

struct QueueStats {
  long states = 0;
  long messages = 0;
};

struct Stats {
  std::map<std::string, ClassStats> classes;
  std::map<std::string, QueueStats> queues;
  unsigned long long bytes = 0;

  void Add(const Message& m) {
    ClassStats& c = classes[std::string(m.className)];
    c.min = c.messages == 0 ? m.size : std::min(c.min, m.size);
    c.max = std::max(c.max, m.size);
    ++c.messages;
    c.total += m.size;
    bytes += m.size;
    if (m.state == 0) return;
    QueueStats& q = queues[std::string(m.queue)];
    if (m.position == 1) ++q.states;
    ++q.messages;
  }
};

// Rows of cells: the first column left-aligned, the others right-aligned.
void PrintTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::string pad(widths[i] - row[i].size(), ' ');
      line += i == 0 ? row[i] + pad : "  " + pad + row[i];
    }
    std::puts(line.c_str());
  }
}

// How the journal ends: "closed", "not closed" (a capture that was stopped
// after a whole record) or "cut short after state 4 (line 31)" (one that
// stopped inside a record).
std::string Closing(const Outcome& out) {
  if (out.closed) return "closed";
  if (out.cutLine == 0) return "not closed";
  std::string after = "the header";
  if (out.kind == Kind::kThrMsgRecord && out.states > 0)
    after = "state " + std::to_string(out.states);
  else if (out.kind == Kind::kBBRecord && out.messages > 0)
    after = "message " + std::to_string(out.messages);
  return "cut short after " + after + " (line " + std::to_string(out.cutLine) + ")";
}

// The end's fields of a JSON object, from the comma that precedes them.
std::string ClosingJson(const Outcome& out) {
  std::string text = std::string(",\"closed\":") + (out.closed ? "true" : "false");
  if (out.cutLine > 0) text += ",\"cut_after_line\":" + std::to_string(out.cutLine);
  return text;
}

// The head of a file's JSON object: its name, journal and soundness.
std::string JsonHead(const std::string& path, const Outcome& out) {
  return "{\"file\":" + JsonString(path) + ",\"journal\":\"" + KindName(out.kind) +
         "\",\"ok\":" + (out.fault ? "false" : "true");
}

void PrintStats(const std::string& path, const Outcome& out, const Stats& stats, bool json) {
  const bool thr = out.kind == Kind::kThrMsgRecord;
  if (json) {
    std::string line = JsonHead(path, out);
    if (thr) line += ",\"states\":" + std::to_string(out.states);
    line += ",\"messages\":" + std::to_string(out.messages) +
            ",\"bytes\":" + std::to_string(stats.bytes) +
            (out.fault ? FaultJson(out.kind, *out.fault) : ClosingJson(out)) + ",\"classes\":[";
    const char* comma = "";
    for (const auto& [name, c] : stats.classes) {
      line += comma + std::string("{\"class\":") + JsonString(name) +
              ",\"messages\":" + std::to_string(c.messages) +
              ",\"total\":" + std::to_string(c.total) + ",\"min\":" + std::to_string(c.min) +
              ",\"max\":" + std::to_string(c.max) + "}";
      comma = ",";
    }
    line += "]";
    if (thr) {
      line += ",\"queues\":[";
      comma = "";
      for (const auto& [name, q] : stats.queues) {
        line += comma + std::string("{\"queue\":") + JsonString(name) +
                ",\"states\":" + std::to_string(q.states) +
                ",\"messages\":" + std::to_string(q.messages) + "}";
        comma = ",";
      }
      line += "]";
    }
    std::puts((line + "}").c_str());
    return;
  }
  std::string summary = std::string(KindName(out.kind)) + " journal: ";
  if (thr) summary += Plural(out.states, "state") + ", ";
  summary +=
      Plural(out.messages, "message") + ", " + Plural(static_cast<long>(stats.bytes), "byte");
  if (!out.fault) summary += ", " + Closing(out);
  std::puts(summary.c_str());
  if (!stats.classes.empty()) {
    std::vector<std::vector<std::string>> rows{{"class", "messages", "total", "min", "max"}};
    for (const auto& [name, c] : stats.classes)
      rows.push_back({name, std::to_string(c.messages), std::to_string(c.total),
                      std::to_string(c.min), std::to_string(c.max)});
    PrintTable(rows);
  }
  if (!stats.queues.empty()) {
    std::vector<std::vector<std::string>> rows{{"queue", "states", "messages"}};
    for (const auto& [name, q] : stats.queues)
      rows.push_back({name, std::to_string(q.states), std::to_string(q.messages)});
    PrintTable(rows);
  }
}

void PrintCheck(const std::string& path, const Outcome& out, bool json) {
  const bool thr = out.kind == Kind::kThrMsgRecord;
  if (json) {
    std::string line = JsonHead(path, out);
    if (thr) line += ",\"states\":" + std::to_string(out.states);
    line += ",\"messages\":" + std::to_string(out.messages) +
            (out.fault ? FaultJson(out.kind, *out.fault) : ClosingJson(out));
    std::puts((line + "}").c_str());
    return;
  }
  if (out.fault) {
    std::printf("fault: %s\n", FaultText(out.kind, *out.fault).c_str());
    return;
  }
  std::string line = "ok: " + std::string(KindName(out.kind)) + " journal, ";
  if (thr) line += Plural(out.states, "state") + ", ";
  std::puts((line + Plural(out.messages, "message") + ", " + Closing(out)).c_str());
}

// One file: its header when there are several, what the action prints, and
// the file's status. With --json a file that cannot be read still gets its
// object, beside the line on standard error.
int ProcessFile(Action action, bool json, const std::string& path, bool several, bool first) {
  Outcome out;
  Stats stats;
  const auto onKind = [&](Kind kind) {
    if (!several) return;
    if (json) {
      if (action == Action::kDump)
        std::printf("{\"file\":%s,\"journal\":\"%s\"}\n", JsonString(path).c_str(), KindName(kind));
      return;
    }
    std::printf("%s==> %s <==\n", first ? "" : "\n", path.c_str());
  };
  const auto onMessage = [&](const Message& m) {
    if (action == Action::kDump) DumpMessage(m, json);
    if (action == Action::kStats) stats.Add(m);
  };
  std::string error;
  if (std::FILE* in = OpenJournal(path, error)) {
    error = ReadJournal(in, out, onKind, onMessage);
    std::fclose(in);
  }
  if (!error.empty()) {
    if (json)
      std::printf("{\"file\":%s,\"ok\":false,\"error\":%s}\n", JsonString(path).c_str(),
                  JsonString(error).c_str());
    std::fflush(stdout);
    return Fail(path + ": " + error);
  }

  if (action == Action::kCheck) PrintCheck(path, out, json);
  if (action == Action::kStats) PrintStats(path, out, stats, json);
  if (!out.fault) return 0;
  if (action == Action::kDump && json)
    std::printf("%s%s}\n", JsonHead(path, out).c_str(), FaultJson(out.kind, *out.fault).c_str());
  if (action != Action::kCheck) {
    // The output so far stays; the fault goes beside it.
    std::fflush(stdout);
    std::fprintf(stderr, "mtmq: %s: %s\n", path.c_str(), FaultText(out.kind, *out.fault).c_str());
  }
  return 1;
}

}  // namespace

int JournalCommand(const Args& args) {
  std::optional<Action> action;
  bool json = false;
  bool optionsEnd = false;
  std::vector<std::string> files;
  for (const std::string& arg : args) {
    if (!optionsEnd && (arg == "--help" || arg == "-h")) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (!optionsEnd && arg == "--json") {
      json = true;
    } else if (!optionsEnd && arg == "--") {
      optionsEnd = true;
    } else if (!optionsEnd && arg.size() > 1 && arg[0] == '-') {
      return Fail("journal: unknown option '" + arg + "' (see mtmq journal --help)");
    } else if (action) {
      files.push_back(arg);
    } else if (arg == "dump") {
      action = Action::kDump;
    } else if (arg == "check") {
      action = Action::kCheck;
    } else if (arg == "stats") {
      action = Action::kStats;
    } else {
      return Fail("journal: unknown action '" + arg + "': dump, check or stats");
    }
  }
  if (!action) return Fail("journal: no action: dump, check or stats (see mtmq journal --help)");
  if (files.empty()) return Fail("journal: no FILE given");

  int status = 0;
  for (std::size_t i = 0; i < files.size(); ++i)
    status = std::max(status, ProcessFile(*action, json, files[i], files.size() > 1, i == 0));
  return status;
}

JournalReport CheckJournal(const std::string& path) {
  JournalReport report;
  Outcome out;
  std::string error;
  if (std::FILE* in = OpenJournal(path, error)) {
    error = ReadJournal(
        in, out, [](Kind) {}, [](const Message&) {});
    std::fclose(in);
  }
  if (!error.empty())
    report.problem = path + ": " + error;
  else if (out.fault)
    report.problem = path + ": " + FaultText(out.kind, *out.fault);
  report.messages = out.messages;
  report.states = out.states;
  report.closed = out.closed;
  report.cutShort = out.cutLine > 0;
  return report;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (const char* escape = ShortEscape(c)) {
      out += escape;
    } else if (c < 0x20 || c == 0x7f) {
      AppendUnicodeEscape(out, c);
    } else if (c >= 0x80) {
      const std::size_t length = Utf8Length(text.substr(i));
      if (length == 0) {
        AppendUnicodeEscape(out, c);
      } else {
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}
