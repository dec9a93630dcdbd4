// The backbone message journal, BBRecord.xml. A message is three lines:
//   <MESSAGE classname="<name> " sync="<sync>" size="<size>" >
//   <CONTENT  mess="<two hex digits and a blank per byte>" />
//   </MESSAGE>
// The reader does not resynchronise after a failure: the next read starts
// where the failed one stopped.
#include <cstdio>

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

HRESULT SaveMessageData(char* className, char* data, int size, int sync) {
  return QELBBRecordCmd::WriteBBMessage(className, data, size, sync);
}

HRESULT ReadMessageData(char** className, char** data, int* size, int* sync) {
  if (!className || !data || !size || !sync) return E_FAIL;
  return QELBBRecordCmd::ReadBBMessage(*className, *data, *size, *sync);
}
