// The journal readers' element lines: the names and numbers a match takes
// out of a line, and the reports of lines that do not match.
#include "QELJournalLineScan.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "QELDiagnostics.h"
#include "QELJournalCursor.h"

void QELJournalCopyName(char* to, std::size_t capacity, const char* from) {
  const std::size_t n = std::min(std::strlen(from), capacity - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

const char* QELJournalLineScan::NameEnd(const char* in, const char* stop) {
  // Eight characters at a time while they are all in the line; a lane's
  // test borrows or carries into no other lane, so the first lane found is
  // the first blank.
  constexpr std::uint64_t kOnes = 0x0101010101010101U;
  constexpr std::uint64_t kHigh = kOnes * 0x80;
  constexpr std::uint64_t kLow = kOnes * 0x7f;
  for (; stop - in >= 8; in += 8) {
    const std::uint64_t x = QELJournalLanes(in);
    const std::uint64_t ascii = ~x & kHigh;
    const std::uint64_t low = x & kLow;
    const std::uint64_t notSpace = (low ^ kOnes * ' ') + kLow;  // high bit: not ' '
    const std::uint64_t control = (low + kOnes * (0x80 - '\t')) & ~(low + kOnes * (0x7f - '\r'));
    const std::uint64_t blanks = (~notSpace | control) & ascii;
    if (blanks != 0) return in + std::countr_zero(blanks) / 8;
  }
  while (in < stop && !IsBlank(*in)) ++in;
  return in;
}

bool QELJournalLineScan::Differs(const char* text, std::size_t length) {
  std::size_t same = 0;
  while (same < length && _in[same] == text[same]) ++same;
  return _in[same] == '\0' ? InputFailure() : false;
}

std::string_view QELJournalNumber::Text(const char* line) const {
  if (!Converted()) return {};
  // The blanks that "%d" passed over before the number.
  int first = begin;
  while (first < end && QELJournalLineScan::IsBlank(line[first])) ++first;
  return {line + first, static_cast<std::size_t>(end - first)};
}

void QELJournalReportOutOfRange(const char* errorPrefix, const char* what, const char* line,
                                const QELJournalNumber& number) {
  const std::string_view text = number.Text(line);
  QELDiagnosticLine(2, "%s%s <%.*s> is out of range ", errorPrefix, what,
                    static_cast<int>(text.size()), text.data());
}

void QELJournalReportNotMatched(const char* errorPrefix, const char* line) {
  QELDiagnosticLine(2, "%sline <%s> not matched ", errorPrefix, line);
}
