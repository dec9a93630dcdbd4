// The journal readers' cursor: lines and content values read straight from
// a stream's own buffer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "QELGlibcStream.h"

// The eight characters at `p` as the lanes of a word, the first in the
// lowest, for the readers' tests of eight characters at once.
inline std::uint64_t QELJournalLanes(const void* p) {
  std::uint64_t x = 0;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  return x;
}

// Reads one line into a buffer of `capacity` bytes, cleared first; a line
// that ends with CR LF reads as one that ends with LF. False when nothing
// can be read. A reader that goes on reading the element uses the
// cursor's ReadLine instead.
bool QELJournalReadLine(std::FILE* stream, char* line, int capacity);

// Reads the lines and content of an element straight from the stream's own
// buffer (QELGlibcStream), so that every read leaves the stream exactly
// where reading character by character would: there is nothing to give
// back when the cursor goes, and it costs nothing to make. While a cursor
// reads, nothing else reads its stream; main thread only, like every
// journal read.
class QELJournalCursor {
 public:
  explicit QELJournalCursor(std::FILE* stream) : _stream(stream) {}
  // As QELJournalReadLine.
  bool ReadLine(char* line, int capacity);
  // Passes over the content prefix: a run of at least one of '<', letters,
  // blank, '=' and '"', ending after the first '"'. False when not even
  // one such character comes next.
  bool SkipContentPrefix();
  // Reads one value with "%02x ". Gives 1 when it converts, 0 when it does
  // not but consumed input, -1 when it consumed nothing (then every later
  // read fails the same way).
  int ReadValue(unsigned char* value);
  // Reads up to `most` values in their plain form, two hexadecimal digits
  // and the blanks after them, as ReadValue would, into `values`; stops at
  // the first value of another form. Gives how many it read.
  int ReadPlainValues(unsigned char* values, int most);
  // Passes over a run of at least one of '"', blank, '/', '>' and the line
  // end (carriage return included, for journals written on Windows), as
  // fscanf's "%*[\" />\r\n]" does. False when not even one comes next.
  bool SkipContentEnd();

  // The next character, left in the stream; EOF at the end, where it sets
  // the stream's end-of-file indicator as a read there does.
  int Peek() {
    return _stream.Next() < _stream.End() ? static_cast<unsigned char>(*_stream.Next())
                                          : _stream.Refill();
  }
  // Consumes the character that Peek gave, which was not EOF.
  void Advance() { _stream.TakeUpTo(_stream.Next() + 1); }
  // Passes over blanks; gives how many.
  int SkipBlanks();
  // The stream's end-of-file indicator reads as clear from here on, as it
  // does once a stream is put back in place after its content is read.
  void ForgetEnd() { _stream.ForgetEnd(); }

 private:
  enum class Take { kStop, kTake, kLast };
  // Passes over characters while `take(c)` says so, across fills: kStop
  // leaves c in the stream, kTake takes it and goes on, kLast takes it and
  // stops. Gives how many it took.
  template <typename Taker>
  int PassOver(Taker take);

  QELGlibcStream _stream;
};
