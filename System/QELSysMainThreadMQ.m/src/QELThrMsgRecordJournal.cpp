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

#include "QELJournal.h"
#include "QELThrMsgRecord.h"

namespace {

QELJournal gJournal{"ThrMsgRecord.xml", "ThrMsgRecord error : ", "QELThrMsgRecord",
                    &CloseThrMsgRoot};

void NotMatched(const char* line) {
  std::fprintf(stderr, "ThrMsgRecord error : line <%s> not matched \n", line);
}

void ReleaseAll(QELThrMessage** messages, int count) {
  for (int i = 0; i < count; ++i) messages[i]->Release();
}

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
      std::fprintf(stderr, "WriteThrState(%s): error while streaming data \n", name);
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

HRESULT ReadThrMessageFrom(std::FILE* in, char* className, char* loadName, unsigned char** content,
                           std::int32_t* size, unsigned short* version) {
  char line[200];
  if (!QELJournalReadLine(in, line, sizeof line)) return E_FAIL;
  short signedVersion = 0;
  if (std::sscanf(line,
                  "<MESSAGE classname=\"%s \" loadname=\"%s \" size=\"%d\" version=\"%hd\" >\n",
                  className, loadName, size, &signedVersion) < 4) {
    NotMatched(line);
    return E_FAIL;
  }
  *version = static_cast<unsigned short>(signedVersion);
  if (*size == 0) {
    std::fputs("ThrMsgRecord error : message size is 0 \n", stderr);
    return E_FAIL;
  }
  if (*size < 0) {
    std::fprintf(stderr, "ThrMsgRecord error : message size <%d> is negative \n", *size);
    return E_FAIL;
  }
  // The content buffer grows with the values read, up to the declared size.
  // It stays the reader's until the element is complete, so a damaged size
  // cannot make a huge allocation on its own.
  unsigned char* buffer = nullptr;
  std::size_t capacity = 0;
  const auto declared = static_cast<std::size_t>(*size);
  auto store = [&](int i, unsigned char byte) {
    const auto needed = static_cast<std::size_t>(i) + 1;
    if (needed > capacity) {
      const std::size_t grown =
          std::min(std::max({capacity * 2, needed, std::size_t{4096}}), declared);
      auto* bigger = static_cast<unsigned char*>(std::realloc(buffer, grown));
      if (!bigger) return false;
      std::memset(bigger + capacity, 0, grown - capacity);
      buffer = bigger;
      capacity = grown;
    }
    buffer[i] = byte;
    return true;
  };

  int converted = 0;
  bool sizeDiffers = false;
  const char* failure = nullptr;
  if (!QELJournalSkipContentPrefix(in))
    failure = "ThrMsgRecord error : <CONTENT mess= not matched \n";
  else if ((converted = QELJournalReadContentValues(in, *size, store)) < 0)
    failure = "ThrMsgRecord error : cannot allocate the content \n";
  else if ((sizeDiffers = converted < *size))
    failure = "ThrMsgRecord error : binary message read size differs from declared size <%d> \n";
  else if (!QELJournalSkipContentEnd(in))
    failure = "ThrMsgRecord error :  /> not matched \n";
  else if (!QELJournalReadLine(in, line, sizeof line))
    failure = "ThrMsgRecord error : failed reading <MESSAGE/> \n";
  if (!failure) {
    *content = buffer;
    return 0;
  }
  if (sizeDiffers)
    std::fprintf(stderr,
                 "ThrMsgRecord error : binary message read size differs from declared size <%d> \n",
                 *size);
  else
    std::fputs(failure, stderr);
  std::free(buffer);
  *content = nullptr;
  return E_FAIL;
}

HRESULT ReadThrState(char* queueName, QELThrMessage*** messages, std::int32_t* count) {
  if (!IsThrMsgRecordActive()) return 0;
  std::FILE* in = QELJournalReader(gJournal);
  if (!in) return E_FAIL;  // a capture run, or the journal is closed
  return ReadThrStateFrom(in, queueName, messages, count);
}

HRESULT ReadThrStateFrom(std::FILE* in, char* queueName, QELThrMessage*** messages,
                         std::int32_t* count) {
  if (!messages || !count) return E_FAIL;
  char scratch[256] = {};
  char* name = queueName ? queueName : scratch;
  char line[200];
  if (!QELJournalReadLine(in, line, sizeof line)) return E_FAIL;
  // The line holds at most 199 characters, 14 before the name: the name
  // cannot overrun a buffer of 186 bytes.
  if (std::sscanf(line, "<STATE qName=\"%s \"  nb_elem=\"%d\" >\n", name, count) < 2) {
    NotMatched(line);
    return E_FAIL;
  }
  const std::int32_t expected = *count;
  if (expected == 0) return E_FAIL;
  if (expected < 0) {
    std::fprintf(stderr, "ThrMsgRecord error : nb_elem <%d> is negative \n", expected);
    return E_FAIL;
  }

  char className[1024] = {};
  char loadName[256] = {};
  unsigned char* content = nullptr;
  std::int32_t size = 0;
  unsigned short version = 0;
  // The array grows with the messages read, up to nb_elem + 1 entries, so
  // that a damaged count cannot make a huge allocation on its own.
  std::size_t capacity = 0;
  QELThrMessage** array = nullptr;
  HRESULT result = 0;
  std::int32_t read = 0;
  for (; read < expected; ++read) {
    if (static_cast<std::size_t>(read) + 1 >= capacity) {
      const std::size_t wanted = static_cast<std::size_t>(expected) + 1;
      std::size_t grown = capacity ? capacity * 2 : 16;
      if (grown > wanted) grown = wanted;
      auto* bigger =
          static_cast<QELThrMessage**>(std::realloc(array, grown * sizeof(QELThrMessage*)));
      if (!bigger) {
        result = E_FAIL;
        break;
      }
      array = bigger;
      capacity = grown;
    }
    result = ReadThrMessageFrom(in, className, loadName, &content, &size, &version);
    if (result < 0) break;
    QELThrMessage* message = QELThrMessage_GetExternalMessageFromBuffer(
        className, loadName, reinterpret_cast<const char*>(content), size, version);
    std::free(content);
    content = nullptr;
    if (!message) {
      result = E_FAIL;
      break;
    }
    array[read] = message;
  }
  if (result < 0) {
    // The messages rebuilt so far are released with the array.
    ReleaseAll(array, read);
    std::free(array);
    *messages = nullptr;
    return result;
  }
  array[expected] = nullptr;
  *messages = array;
  if (!QELJournalReadLine(in, line, sizeof line)) {
    std::fputs("ThrMsgRecord error : failed reading </STATE> \n", stderr);
    return E_FAIL;
  }
  return 0;
}

int WriteThrMsgState(const char* queueName, QELThrMessage** messages, std::int32_t count) {
  return WriteThrState(queueName, messages, count) < 0 ? -1 : 0;
}

int ReadThrMsgState(char* queueName, QELThrMessage*** messages, std::int32_t* count) {
  return ReadThrState(queueName, messages, count) < 0 ? -1 : 0;
}
