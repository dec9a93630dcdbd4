// The backbone journal's reader on a stream: one MESSAGE element.
#include "QELBBRecordJournal.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <new>
#include <optional>

#include "QELDiagnostics.h"
#include "QELJournal.h"
#include "QELJournalCursor.h"
#include "QELJournalLineScan.h"

namespace {

constexpr QELJournalLinePattern kMessageLine =
    "<MESSAGE classname=\"%s \" sync=\"%n%*d%n\" size=\"%n%*d%n\" >\n";
// The caller's name buffer: what a line leaves after the message line's
// prefix of 20 characters (`<MESSAGE classname="`, the file format's), with
// the terminator.
constexpr std::size_t kClassNameBytes = kJournalLineBytes - 20;
static_assert(kClassNameBytes == 180, "the buffer that QELBBRecordCmd.h says suffices");

HRESULT OutOfRange(const char* what, const char* line, const QELJournalNumber& number) {
  QELJournalReportOutOfRange(kBBRecordError, what, line, number);
  return E_FAIL;
}

// The caller releases the data buffer with delete[]: it grows as an array.
char* MoveToLargerArray(char* array, std::size_t kept, std::size_t capacity) {
  char* larger = new (std::nothrow) char[capacity];
  if (!larger) return nullptr;
  std::copy_n(array, kept, larger);
  delete[] array;
  return larger;
}

}  // namespace

HRESULT QELReadBBMessageFrom(std::FILE* in, char*& className, char*& data, int& size, int& sync) {
  if (!className) return E_FAIL;
  // The whole element is read through one cursor.
  QELJournalCursor cursor(in);
  char line[kJournalLineBytes];
  if (!cursor.ReadLine(line, sizeof line)) return E_FAIL;

  // The caller's buffer holds kClassNameBytes: a name of a message that can
  // be read has fewer than 179 characters.
  char name[sizeof line];
  QELJournalNumber syncNumber;
  QELJournalNumber sizeNumber;
  const int names = QELJournalScanLine<kMessageLine>(
      line, {name}, {&syncNumber.begin, &syncNumber.end, &sizeNumber.begin, &sizeNumber.end});
  if (names >= 1) QELJournalCopyName(className, kClassNameBytes, name);
  const std::optional<int> syncValue = syncNumber.Value<int>(line);
  const std::optional<int> sizeValue = sizeNumber.Value<int>(line);
  if (syncValue) sync = *syncValue;
  if (sizeValue) size = *sizeValue;
  // The line matches when its last number converts; a number that does not
  // fit its field is damage.
  if (!sizeNumber.Converted()) {
    QELJournalReportNotMatched(kBBRecordError, line);
    return E_FAIL;
  }
  if (!syncValue) return OutOfRange("sync", line, syncNumber);
  if (!sizeValue) return OutOfRange("message size", line, sizeNumber);
  if (!QELJournalSizeReadable(kBBRecordError, size)) return E_FAIL;
  // The data buffer grows with the values read, and becomes the caller's
  // once it holds all of them; a read that stops short gives none.
  char* buffer = nullptr;
  const QELJournalContent stop =
      QELJournalReadContentElement(cursor, kBBRecordError, size, buffer, &MoveToLargerArray);
  if (stop == QELJournalContent::kNoMemory)
    QELDiagnosticLine(2, "%scannot allocate <%d> bytes ", kBBRecordError, size);
  if (stop >= QELJournalContent::kNoEnd) {
    data = buffer;  // the caller's, also when the element's end is missing
  } else {
    delete[] buffer;
    data = nullptr;
  }
  return stop == QELJournalContent::kRead ? 0 : E_FAIL;
}
