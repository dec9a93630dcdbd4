// The thread-message journal's reader on a stream: one STATE element and
// its MESSAGE elements.
#include "QELThrMsgRecordJournal.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "QELDiagnostics.h"
#include "QELJournal.h"
#include "QELJournalCursor.h"
#include "QELJournalLineScan.h"

namespace {

constexpr QELJournalLinePattern kStateLine = "<STATE qName=\"%s \"  nb_elem=\"%n%*d%n\" >\n";
constexpr QELJournalLinePattern kMessageLine =
    "<MESSAGE classname=\"%s \" loadname=\"%s \" size=\"%n%*d%n\" version=\"%n%*d%n\" >\n";
// The caller's queue name buffer: what a line leaves after the state
// line's prefix of 14 characters (`<STATE qName="`, the file format's),
// with the terminator.
constexpr std::size_t kQueueNameBytes = kJournalLineBytes - 14;
static_assert(kQueueNameBytes == 186, "the buffer that QELThrMsgRecord.h says suffices");
// The names of a state's messages, scanned straight into these: each has
// room for any name that a line holds.
constexpr std::size_t kClassNameBytes = 1024;
constexpr std::size_t kLoadNameBytes = 256;
static_assert(kClassNameBytes >= kJournalLineBytes && kLoadNameBytes >= kJournalLineBytes);

HRESULT OutOfRange(const char* what, const char* line, const QELJournalNumber& number) {
  QELJournalReportOutOfRange(kThrMsgRecordError, what, line, number);
  return E_FAIL;
}

void ReleaseAll(QELThrMessage** messages, int count) {
  for (int i = 0; i < count; ++i) messages[i]->Release();
}

// The names are written through the line scan's list of fields, which the
// check does not follow.
// NOLINTNEXTLINE(readability-non-const-parameter)
HRESULT ReadThrMessage(QELJournalCursor& cursor, char* className, char* loadName,
                       unsigned char** content, std::int32_t* size, unsigned short* version) {
  char line[kJournalLineBytes];
  if (!cursor.ReadLine(line, sizeof line)) return E_FAIL;
  QELJournalNumber sizeNumber;
  QELJournalNumber versionNumber;
  QELJournalScanLine<kMessageLine>(
      line, {className, loadName},
      {&sizeNumber.begin, &sizeNumber.end, &versionNumber.begin, &versionNumber.end});
  const std::optional<std::int32_t> sizeValue = sizeNumber.Value<std::int32_t>(line);
  if (sizeValue) *size = *sizeValue;
  // The line matches when its last number converts; a number that does not
  // fit its field is damage. The version is written as a signed 16-bit
  // number.
  if (!versionNumber.Converted()) {
    QELJournalReportNotMatched(kThrMsgRecordError, line);
    return E_FAIL;
  }
  if (!sizeValue) return OutOfRange("message size", line, sizeNumber);
  const std::optional<short> versionValue = versionNumber.Value<short>(line);
  if (!versionValue) return OutOfRange("version", line, versionNumber);
  *version = static_cast<unsigned short>(*versionValue);
  if (!QELJournalSizeReadable(kThrMsgRecordError, *size)) return E_FAIL;
  // The content buffer stays the reader's until the element is complete.
  unsigned char* buffer = nullptr;
  const auto resize = [](unsigned char* p, std::size_t /*kept*/, std::size_t capacity) {
    return static_cast<unsigned char*>(std::realloc(p, capacity));
  };
  const QELJournalContent stop =
      QELJournalReadContentElement(cursor, kThrMsgRecordError, *size, buffer, resize);
  if (stop == QELJournalContent::kRead) {
    *content = buffer;
    return 0;
  }
  if (stop == QELJournalContent::kNoMemory)
    QELDiagnosticLine(2, "%scannot allocate the content ", kThrMsgRecordError);
  std::free(buffer);
  *content = nullptr;
  return E_FAIL;
}

}  // namespace

HRESULT ReadThrMessageFrom(std::FILE* in, char* className, char* loadName, unsigned char** content,
                           std::int32_t* size, unsigned short* version) {
  QELJournalCursor cursor(in);
  return ReadThrMessage(cursor, className, loadName, content, size, version);
}

HRESULT ReadThrStateFrom(std::FILE* in, char* queueName, QELThrMessage*** messages,
                         std::int32_t* count) {
  if (!messages || !count) return E_FAIL;
  // The whole element, its messages too, is read through one cursor.
  QELJournalCursor cursor(in);
  char line[kJournalLineBytes];
  if (!cursor.ReadLine(line, sizeof line)) return E_FAIL;
  // The caller's buffer holds kQueueNameBytes: a queue name of a state that
  // can be read has fewer than 185 characters.
  char name[sizeof line];
  QELJournalNumber countNumber;
  const int names =
      QELJournalScanLine<kStateLine>(line, {name}, {&countNumber.begin, &countNumber.end});
  if (queueName && names >= 1) QELJournalCopyName(queueName, kQueueNameBytes, name);
  if (!countNumber.Converted()) {
    QELJournalReportNotMatched(kThrMsgRecordError, line);
    return E_FAIL;
  }
  const std::optional<std::int32_t> countValue = countNumber.Value<std::int32_t>(line);
  if (!countValue) return OutOfRange("nb_elem", line, countNumber);
  *count = *countValue;
  const std::int32_t expected = *count;
  if (expected == 0) return E_FAIL;
  if (expected < 0) {
    QELDiagnosticLine(2, "%snb_elem <%d> is negative ", kThrMsgRecordError, expected);
    return E_FAIL;
  }

  char className[kClassNameBytes];  // both names are written by a read that succeeds
  char loadName[kLoadNameBytes];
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
      // An array of pointers: sizeof(QELThrMessage*) is its element's size.
      // NOLINTNEXTLINE(bugprone-sizeof-expression)
      const std::size_t bytes = grown * sizeof(QELThrMessage*);
      auto* bigger = static_cast<QELThrMessage**>(std::realloc(array, bytes));
      if (!bigger) {
        result = E_FAIL;
        break;
      }
      array = bigger;
      capacity = grown;
    }
    result = ReadThrMessage(cursor, className, loadName, &content, &size, &version);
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
  if (!cursor.ReadLine(line, sizeof line)) {
    QELDiagnosticLine(2, "%sfailed reading </STATE> ", kThrMsgRecordError);
    return E_FAIL;
  }
  return 0;
}
