// The backbone journal's reader on a stream: one MESSAGE element.
#include <cstdio>
#include <new>

#include "QELBBRecordJournal.h"
#include "QELJournal.h"

HRESULT QELReadBBMessageFrom(std::FILE* in, char*& className, char*& data, int& size, int& sync) {
  char line[200];
  if (!className || !QELJournalReadLine(in, line, sizeof line)) return E_FAIL;

  // The caller's buffer holds 180 bytes: a name of a message that can be
  // read has fewer than 179 characters.
  char name[sizeof line] = {};
  const int matched = std::sscanf(line, "<MESSAGE classname=\"%s \" sync=\"%d\" size=\"%d\" >\n",
                                  name, &sync, &size);
  if (matched >= 1) QELJournalCopyName(className, 180, name);
  if (matched < 3) {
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
