// The backbone journal's reader on a stream: one MESSAGE element.
#include "QELBBRecordJournal.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <new>
#include <optional>

#include "QELJournal.h"

namespace {

constexpr QELJournalLinePattern kMessageLine =
    "<MESSAGE classname=\"%s \" sync=\"%n%*d%n\" size=\"%n%*d%n\" >\n";

HRESULT OutOfRange(const char* what, const char* line, const QELJournalNumber& number) {
  QELJournalReportOutOfRange("BBRecord error : ", what, line, number);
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
  char line[200];
  if (!cursor.ReadLine(line, sizeof line)) return E_FAIL;

  // The caller's buffer holds 180 bytes: a name of a message that can be
  // read has fewer than 179 characters.
  char name[sizeof line];
  QELJournalNumber syncNumber;
  QELJournalNumber sizeNumber;
  const int names = QELJournalScanLine<kMessageLine>(
      line, {name}, {&syncNumber.begin, &syncNumber.end, &sizeNumber.begin, &sizeNumber.end});
  if (names >= 1) QELJournalCopyName(className, 180, name);
  const std::optional<int> syncValue = syncNumber.Value<int>(line);
  const std::optional<int> sizeValue = sizeNumber.Value<int>(line);
  if (syncValue) sync = *syncValue;
  if (sizeValue) size = *sizeValue;
  // The line matches when its last number converts; a number that does not
  // fit its field is damage.
  if (!sizeNumber.Converted()) {
    std::fprintf(stderr, "BBRecord error : line <%s> not matched \n", line);
    return E_FAIL;
  }
  if (!syncValue) return OutOfRange("sync", line, syncNumber);
  if (!sizeValue) return OutOfRange("message size", line, sizeNumber);
  if (size == 0) {
    std::fputs("BBRecord error : message size is 0 \n", stderr);
    return E_FAIL;
  }
  if (size < 0) {
    std::fprintf(stderr, "BBRecord error : message size <%d> is negative \n", size);
    return E_FAIL;
  }
  // The data buffer grows with the values read, and becomes the caller's
  // once it holds all of them; a read that stops short gives none.
  data = nullptr;
  if (!cursor.SkipContentPrefix()) {
    std::fputs("BBRecord error : <CONTENT mess= not matched \n", stderr);
    return E_FAIL;
  }
  char* buffer = nullptr;
  const int converted = QELJournalReadContent(cursor, size, buffer, &MoveToLargerArray);
  if (converted < size) {
    delete[] buffer;
    if (converted < 0)
      std::fprintf(stderr, "BBRecord error : cannot allocate <%d> bytes \n", size);
    else
      std::fprintf(stderr,
                   "BBRecord error : binary message read size differs from declared size <%d> \n",
                   size);
    return E_FAIL;
  }
  data = buffer;  // the caller's from now on
  if (!cursor.SkipContentEnd()) {
    std::fputs("BBRecord error :  /> not matched \n", stderr);
    return E_FAIL;
  }
  if (!cursor.ReadLine(line, sizeof line)) {
    std::fputs("BBRecord error : failed reading <MESSAGE/> \n", stderr);
    return E_FAIL;
  }
  return 0;
}
