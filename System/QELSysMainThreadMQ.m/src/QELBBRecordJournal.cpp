// The backbone message journal, BBRecord.xml. A message is three lines:
//   <MESSAGE classname="<name> " sync="<sync>" size="<size>" >
//   <CONTENT  mess="<two hex digits and a blank per byte>" />
//   </MESSAGE>
// The reader does not resynchronise after a failure: the next read starts
// where the failed one stopped.
#include "QELBBRecordCmd.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "QELBBRecordJournal.h"
#include "QELJournal.h"
#include "QELJournalState.h"
#include "QELTrace.h"

namespace {

QELJournal gJournal{"BBRecord.xml", kBBRecordError, nullptr, &CloseRoot};

}  // namespace

namespace {

// The longest class name whose message line is put together by hand; a
// longer one is written too, through fprintf. Not a bound of the file
// format.
constexpr std::size_t kHandMadeNameBytes = 200;
// The hand-made message line: its fixed text (20, 9, 8 and 4 characters),
// the name and two numbers of at most 11 characters each fit.
constexpr std::size_t kMessageLineBytes = 320;
static_assert(kMessageLineBytes >= 20 + kHandMadeNameBytes + 9 + 11 + 8 + 11 + 4);

// The message line, as "<MESSAGE classname=\"%s \" sync=\"%d\" size=\"%d\" >\n"
// would print it, put together by hand: for small messages the formatted
// write was a third of the writer's time.
void WriteMessageLine(std::FILE* out, const char* className, int sync, int size) {
  char line[kMessageLineBytes];
  const std::size_t nameLength = std::strlen(className);
  if (nameLength > kHandMadeNameBytes) {
    std::fprintf(out, "<MESSAGE classname=\"%s \" sync=\"%d\" size=\"%d\" >\n", className, sync,
                 size);
    return;
  }
  char* at = line;
  char* const end = line + sizeof line;
  auto put = [&at, end](const char* text, std::size_t n) {
    if (n > static_cast<std::size_t>(end - at)) return;  // cannot happen: the line has room
    std::memcpy(at, text, n);
    at += n;
  };
  put("<MESSAGE classname=\"", 20);
  put(className, nameLength);
  put(" \" sync=\"", 9);
  at = std::to_chars(at, end, sync).ptr;
  put("\" size=\"", 8);
  at = std::to_chars(at, end, size).ptr;
  put("\" >\n", 4);
  std::fwrite(line, 1, static_cast<std::size_t>(at - line), out);
}

}  // namespace

int QELBBRecordCmd::IsBBRecordActive() {
  return QELJournalActivate(gJournal);
}

int CloseRoot(int /*unused*/) {
  return QELJournalClose(gJournal);
}

// The framework declares the name and data as plain char*; they are only read.
// NOLINTNEXTLINE(readability-non-const-parameter)
HRESULT QELBBRecordCmd::WriteBBMessage(char* className, char* data, int size, int sync) {
  if (!IsBBRecordActive()) return 0;
  std::FILE* out = QELJournalWriter(gJournal);
  if (!out) return 0;  // a replay run, or the journal is closed
  const QELTraceScope traced("journal", "BBRecord.xml write");
  WriteMessageLine(out, className ? className : "(null)", sync, size);
  // A negative size writes no bytes.
  QELJournalWriteContent(out, reinterpret_cast<const unsigned char*>(data),
                         size > 0 && data ? static_cast<std::uint32_t>(size) : 0);
  std::fputs("</MESSAGE>\n", out);
  std::fflush(out);
  return 0;
}

HRESULT QELBBRecordCmd::ReadBBMessage(char*& className, char*& data, int& size, int& sync) {
  if (!IsBBRecordActive()) return 0;
  std::FILE* in = QELJournalReader(gJournal);
  if (!in) return E_FAIL;  // a capture run, or the journal is closed
  return QELReadBBMessageFrom(in, className, data, size, sync);
}

HRESULT SaveMessageData(char* className, char* data, int size, int sync) {
  return QELBBRecordCmd::WriteBBMessage(className, data, size, sync);
}

HRESULT ReadMessageData(char** className, char** data, int* size, int* sync) {
  if (!className || !data || !size || !sync) return E_FAIL;
  return QELBBRecordCmd::ReadBBMessage(*className, *data, *size, *sync);
}
