// The CONTENT element of both journals: its line written, and the end of
// its read and the reports of where a read stopped.
#include "QELJournal.h"

#include "QELDiagnostics.h"

namespace {

// The bytes formatted before each write of the content line, and the
// characters that each takes in the file format: two hex digits and a
// blank.
constexpr std::size_t kContentChunkBytes = 8192;
constexpr std::size_t kCharactersPerByte = 3;

}  // namespace

void QELJournalWriteContent(std::FILE* stream, const unsigned char* data, std::uint32_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::fputs("<CONTENT  mess=\"", stream);
  // Format a chunk at a time instead of one formatted write per byte.
  char chunk[kCharactersPerByte * kContentChunkBytes];
  std::uint32_t done = 0;
  while (done < size) {
    std::size_t n = 0;
    for (; done < size && n < sizeof chunk; ++done) {
      chunk[n++] = kHex[data[done] >> 4];
      chunk[n++] = kHex[data[done] & 0xf];
      chunk[n++] = ' ';
    }
    std::fwrite(chunk, 1, n, stream);
  }
  std::fputs("\" />\n", stream);
}

bool QELJournalSizeReadable(const char* errorPrefix, int size) {
  if (size == 0)
    QELDiagnosticLine(2, "%smessage size is 0 ", errorPrefix);
  else if (size < 0)
    QELDiagnosticLine(2, "%smessage size <%d> is negative ", errorPrefix, size);
  return size > 0;
}

QELJournalContent QELJournalReadContentEnd(QELJournalCursor& cursor) {
  if (!cursor.SkipContentEnd()) return QELJournalContent::kNoEnd;
  char line[kJournalLineBytes];
  return cursor.ReadLine(line, sizeof line) ? QELJournalContent::kRead
                                            : QELJournalContent::kNoEndLine;
}

void QELJournalReportContent(const char* errorPrefix, QELJournalContent stop, int size) {
  switch (stop) {
    case QELJournalContent::kNoPrefix:
      QELDiagnosticLine(2, "%s<CONTENT mess= not matched ", errorPrefix);
      break;
    case QELJournalContent::kShort:
      QELDiagnosticLine(2, "%sbinary message read size differs from declared size <%d> ",
                        errorPrefix, size);
      break;
    case QELJournalContent::kNoEnd:
      QELDiagnosticLine(2, "%s /> not matched ", errorPrefix);
      break;
    case QELJournalContent::kNoEndLine:
      QELDiagnosticLine(2, "%sfailed reading <MESSAGE/> ", errorPrefix);
      break;
    case QELJournalContent::kNoMemory:
    case QELJournalContent::kRead:
      break;
  }
}
