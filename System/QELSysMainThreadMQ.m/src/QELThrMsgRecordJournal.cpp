// The thread-message state journal, ThrMsgRecord.xml. A state is
//   <STATE qName="<queue> "  nb_elem="<count>" >
//   one MESSAGE element per non-null message:
//     <MESSAGE classname="<class> " loadname="<load> " size="<n>" version="<v>" >
//     <CONTENT  mess="<two hex digits and a blank per byte>" />
//     </MESSAGE>
//   </STATE>
// Each MESSAGE element and each STATE end line is flushed at once. A
// failed read does not resynchronise: the next read starts where it stopped.
#include "QELThrMsgRecordJournal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QELDiagnostics.h"
#include "QELJournal.h"
#include "QELJournalState.h"
#include "QELThrMsgRecord.h"
#include "QELTrace.h"

namespace {

QELJournal gJournal{"ThrMsgRecord.xml", kThrMsgRecordError, "QELThrMsgRecord", &CloseThrMsgRoot};

}  // namespace

int IsThrMsgRecordActive() {
  return QELJournalActivate(gJournal);
}

int CloseThrMsgRoot(int /*unused*/) {
  return QELJournalClose(gJournal);
}

HRESULT WriteThrMessage(const char* className, const char* loadName, const unsigned char* content,
                        std::uint32_t size, unsigned short version) {
  if (!IsThrMsgRecordActive()) return 0;
  std::FILE* out = QELJournalWriter(gJournal);
  if (!out) return 0;  // a replay run, or the journal is closed
  const QELTraceScope traced("journal", "ThrMsgRecord.xml write");
  std::fprintf(out, "<MESSAGE classname=\"%s \" loadname=\"%s \" size=\"%d\" version=\"%hd\" >\n",
               className ? className : "(null)", loadName ? loadName : "(null)",
               static_cast<int>(size), static_cast<short>(version));
  QELJournalWriteContent(out, content, content ? size : 0);
  std::fputs("</MESSAGE>\n", out);
  std::fflush(out);
  return 0;
}

HRESULT WriteThrState(const char* queueName, QELThrMessage** messages, std::int32_t count) {
  if (count <= 0 || !messages || (count == 1 && !messages[0])) return E_FAIL;
  const char* name = queueName ? queueName : "(null)";
  std::FILE* out = IsThrMsgRecordActive() ? QELJournalWriter(gJournal) : nullptr;
  if (out) std::fprintf(out, "<STATE qName=\"%s \"  nb_elem=\"%d\" >\n", name, count);
  for (std::int32_t i = 0; i < count; ++i) {
    QELThrMessage* message = messages[i];
    if (!message) continue;  // counted in nb_elem, but not written
    char* buffer = nullptr;
    std::uint32_t size = 0;
    if (message->StreamToBuffer(&buffer, &size) == -1) {
      QELDiagnosticLine(2, "WriteThrState(%s): error while streaming data ", name);
      std::free(buffer);
      return E_FAIL;
    }
    unsigned short version = 0;
    const char* className = message->GetClassName();
    const char* loadName = message->GetLoadName();
    message->GetVersion(version);
    WriteThrMessage(className, loadName, reinterpret_cast<const unsigned char*>(buffer), size,
                    version);
    std::free(buffer);
  }
  if (out) {
    std::fputs("</STATE>\n", out);
    std::fflush(out);
  }
  return 0;
}

HRESULT ReadThrMessage(char* className, char* loadName, unsigned char** content, std::int32_t* size,
                       unsigned short* version) {
  std::FILE* in = QELJournalReader(gJournal);
  return in ? ReadThrMessageFrom(in, className, loadName, content, size, version) : E_FAIL;
}

HRESULT ReadThrState(char* queueName, QELThrMessage*** messages, std::int32_t* count) {
  if (!IsThrMsgRecordActive()) return 0;
  std::FILE* in = QELJournalReader(gJournal);
  if (!in) return E_FAIL;  // a capture run, or the journal is closed
  return ReadThrStateFrom(in, queueName, messages, count);
}

int WriteThrMsgState(const char* queueName, QELThrMessage** messages, std::int32_t count) {
  return WriteThrState(queueName, messages, count) < 0 ? -1 : 0;
}

int ReadThrMsgState(char* queueName, QELThrMessage*** messages, std::int32_t* count) {
  return ReadThrState(queueName, messages, count) < 0 ? -1 : 0;
}
