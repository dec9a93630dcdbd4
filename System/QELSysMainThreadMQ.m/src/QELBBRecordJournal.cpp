// The backbone message journal, BBRecord.xml. A message is three lines:
//   <MESSAGE classname="<name> " sync="<sync>" size="<size>" >
//   <CONTENT  mess="<two hex digits and a blank per byte>" />
//   </MESSAGE>
// The reader does not resynchronise after a failure: the next read starts
// where the failed one stopped.
#include <cstdio>
#include <new>

#include "QELBBRecordCmd.h"
#include "QELBBRecordJournal.h"
#include "QELJournal.h"

namespace {

QELJournal gJournal{"BBRecord.xml", "BBRecord error : ", nullptr, &CloseRoot};

}  // namespace

int QELBBRecordCmd::IsBBRecordActive() {
  return QELJournalActivate(gJournal);
}

int CloseRoot(int /*unused*/) {
  return QELJournalClose(gJournal);
}

HRESULT QELBBRecordCmd::WriteBBMessage(char* className, char* data, int size, int sync) {
  if (!IsBBRecordActive()) return 0;
  std::FILE* out = QELJournalWriter(gJournal);
  if (!out) return 0;  // a replay run, or the journal is closed
  std::fprintf(out, "<MESSAGE classname=\"%s \" sync=\"%d\" size=\"%d\" >\n",
               className ? className : "(null)", sync, size);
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

HRESULT QELReadBBMessageFrom(std::FILE* in, char*& className, char*& data, int& size, int& sync) {
  char line[200];
  if (!className || !QELJournalReadLine(in, line, sizeof line)) return E_FAIL;

  // The line holds at most 199 characters, 20 of them before the name, so
  // a name buffer of 180 bytes cannot be overrun.
  if (std::sscanf(line, "<MESSAGE classname=\"%s \" sync=\"%d\" size=\"%d\" >\n", className, &sync,
                  &size) < 3) {
    std::fprintf(stderr, "BBRecord error : line <%s> not matched \n", line);
    return E_FAIL;
  }
  if (size == 0) {
    std::fputs("BBRecord error : message size is 0 \n", stderr);
    return E_FAIL;
  }
  if (size < 0) {
    std::fprintf(stderr, "BBRecord error : message size <%d> is negative \n", size);
    return E_FAIL;
  }
  char* buffer = new (std::nothrow) char[static_cast<std::size_t>(size)]();
  if (!buffer) {
    std::fprintf(stderr, "BBRecord error : cannot allocate <%d> bytes \n", size);
    return E_FAIL;
  }
  data = buffer;  // the caller's from now on

  if (!QELJournalSkipContentPrefix(in)) {
    std::fputs("BBRecord error : <CONTENT mess= not matched \n", stderr);
    return E_FAIL;
  }
  const int converted = QELJournalReadContentValues(in, size, [buffer](int i, unsigned char byte) {
    buffer[i] = static_cast<char>(byte);
    return true;
  });
  if (converted < size) {
    std::fprintf(stderr,
                 "BBRecord error : binary message read size differs from declared size <%d> \n",
                 size);
    return E_FAIL;
  }
  if (!QELJournalSkipContentEnd(in)) {
    std::fputs("BBRecord error :  /> not matched \n", stderr);
    return E_FAIL;
  }
  if (!QELJournalReadLine(in, line, sizeof line)) {
    std::fputs("BBRecord error : failed reading <MESSAGE/> \n", stderr);
    return E_FAIL;
  }
  return 0;
}

HRESULT SaveMessageData(char* className, char* data, int size, int sync) {
  return QELBBRecordCmd::WriteBBMessage(className, data, size, sync);
}

HRESULT ReadMessageData(char** className, char** data, int* size, int* sync) {
  if (!className || !data || !size || !sync) return E_FAIL;
  return QELBBRecordCmd::ReadBBMessage(*className, *data, *size, *sync);
}
